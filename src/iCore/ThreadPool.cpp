/*
 * Passes tasks from callers to worker threads under one mutex. Schedule queues a task and then
 * places tasks from the front: with an idle worker, with a new one, or not at all, in which case a
 * worker fetches it through NextTask after its current task. The workers' run loop takes a task
 * under the lock and processes it outside. Shutdown gathers the unstarted tasks under the lock,
 * deletes them outside it and then joins the workers.
 */
#include "iCore/ThreadPool.h"

#include <mutex>

#include "ESS/Assert.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    namespace
    {
        // Outside the pool's lock: a task's destructor may schedule again.
        void DeleteAll(MsgQueue& queue)
        {
            while (!queue.empty())
                delete queue.pop_front();
        }
    }

    ThreadPool::ThreadPool(int maxThreads, Platform::Thread::Priority priority)
        : m_maxThreads(maxThreads), m_priority(priority)
    {
        ESS_ASSERT(maxThreads > 0);
    }

    ThreadPool::~ThreadPool()
    {
        MsgQueue unstarted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            unstarted.swap(m_tasks);
            for (auto& worker : m_threads)
            {
                // A task handed over but not yet picked up is no longer in m_tasks, so it has to
                // be collected from its worker.
                if (MsgBase* pTask = worker->RequestStop())
                    unstarted.push_back(pTask);
            }
        }
        DeleteAll(unstarted);
        // Nothing adds workers once stopping is set; each waits for its thread.
        std::vector<std::unique_ptr<ThreadPoolThread>> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        // Joined without the lock, because NextTask needs it to see the stop request.
        for (auto& worker : threads)
            worker.reset();
        m_errorHook = Utils::SafeRef<IMsgProcessorErrorHook>();
    }

    void ThreadPool::Schedule(MsgBase* pTask)
    {
        ESS_ASSERT(pTask);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_stopping)
            {
                // Queued even when a worker is idle, so that the new task cannot overtake older
                // ones.
                m_tasks.push_back(pTask);
                TryPeekTask();
                return;
            }
        }
        delete pTask;
    }

    void ThreadPool::TryPeekTask()
    {
        // A task leaves the queue only once a worker has it. The first refusal ends the loop, as
        // the tasks behind it would find no worker either.
        while (!m_tasks.empty() && PlaceTaskToThread(m_tasks.front()))
            m_tasks.pop_front();
    }

    bool ThreadPool::PlaceTaskToThread(MsgBase* pTask)
    {
        for (auto& worker : m_threads)
        {
            if (worker->TryPutTask(pTask))
                return true;
        }
        // With a limit of 2 and both workers busy the task stays queued; with only one worker made
        // so far, a second is created for it.
        if (static_cast<int>(m_threads.size()) >= m_maxThreads)
            return false;
        m_threads.emplace_back(new ThreadPoolThread(*this, pTask, m_errorHook));
        // It waits for this lock before it looks at its task.
        m_threads.back()->Start(m_priority);
        return true;
    }

    void ThreadPool::RemoveTasksFor(MsgObjectBase* obj)
    {
        MsgQueue removed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.TakeFor(obj, [&removed](MsgBase* p) { removed.push_back(p); });
        }
        DeleteAll(removed);
    }

    void ThreadPool::SetErrorHook(Utils::SafeRef<IMsgProcessorErrorHook> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Present workers get the hook through their own list; later ones receive m_errorHook in
        // their constructor.
        for (auto& worker : m_threads)
            worker->SetErrorHook(hook);
        m_errorHook = hook;
    }

    int ThreadPool::WorkerCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_threads.size());
    }

    ThreadPoolThread::ThreadPoolThread(ThreadPool& pool, MsgBase* pTask,
                                       const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
        : Platform::Thread("ThreadPoolThread", 0), m_pool(pool), m_pTask(pTask)
    {
        ESS_ASSERT(pTask != 0);
        SetErrorHook(hook);
    }

    ThreadPoolThread::~ThreadPoolThread()
    {
        // run() uses the members below.
        Wait();
    }

    bool ThreadPoolThread::TryPutTask(MsgBase* pTask)
    {
        ESS_ASSERT(pTask != 0);
        if (!m_idle || m_pTask != nullptr || m_stopRequested)
            return false;
        m_pTask = pTask;
        // Cleared here and not on wake-up, so a second task cannot be given to a worker that has
        // been notified but has not run yet.
        m_idle = false;
        m_wakeup.notify_one();
        return true;
    }

    void ThreadPoolThread::SetErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
    {
        if (!hook.IsEmpty())
            m_newHooks.push_back(hook);
    }

    MsgBase* ThreadPoolThread::RequestStop()
    {
        m_stopRequested = true;
        MsgBase* pTask = m_pTask;
        // Emptying the slot passes ownership to the caller and leaves the worker to find only the
        // stop request.
        m_pTask = nullptr;
        m_wakeup.notify_one();
        return pTask;
    }

    MsgBase* ThreadPoolThread::NextTask(std::vector<Utils::SafeRef<IMsgProcessorErrorHook>>& hooks)
    {
        std::unique_lock<std::mutex> lock(m_pool.m_mutex);
        MsgBase* pTask = nullptr;
        for (;;)
        {
            if (m_pTask != nullptr)
            {
                pTask = m_pTask;
                m_pTask = nullptr;
                break;
            }
            if (m_stopRequested)
                break;
            if (!m_pool.m_tasks.empty())
            {
                pTask = m_pool.m_tasks.pop_front();
                break;
            }
            m_idle = true;
            // Releases the pool's mutex while sleeping. A wake-up without cause finds no task and
            // no stop request, and the loop waits again.
            m_wakeup.wait(lock);
        }
        m_idle = false;
        // Taken along under the lock so that run() can add them to the processor without it.
        hooks.swap(m_newHooks);
        return pTask;
    }

    void ThreadPoolThread::run()
    {
        for (;;)
        {
            std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> hooks;
            MsgBase* pTask = NextTask(hooks);
            for (const auto& hook : hooks)
                m_processor.AddErrorHook(hook);
            if (pTask == nullptr)
                return;
            m_processor.DoProcessMsg(pTask);
        }
    }
}
