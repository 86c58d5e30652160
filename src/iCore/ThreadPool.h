#pragma once

// ThreadPool: the worker pool of a message thread. Task messages run on up to
// m_maxThreads worker threads (ThreadPoolThread) instead of on the message
// thread; each worker runs its tasks one at a time through its own
// MsgProcessor, so error hooks given with SetErrorHook apply. Workers are made
// only when a task finds none idle, and live until the pool is destroyed. A
// task that finds every worker busy and the limit reached waits in the queue,
// first in first out, for the first worker that finishes.
//
// Hand-over: one mutex (m_mutex) guards the queue, the workers' idle flags and
// their handed-over tasks. A worker marks itself idle only under it and only
// after it found the queue empty, so a task is either handed straight to an
// idle worker or queued for a worker that will look at the queue before it
// sleeps: no task waits while a worker sleeps. Tasks run with no pool lock held.
//
// Ownership: the pool owns queued tasks; a worker owns the task it runs (its
// processor deletes it). Destroying the pool deletes every task that has not
// started, unrun, then waits without limit for the running ones to finish.
// Tasks run on worker threads, not on the thread of the object they are
// addressed to, and hold a counted reference to it while they live.
//
// Threads: Schedule, RemoveTasksFor and SetErrorHook from any thread; the
// pool is destroyed by its owner when no other thread uses it any more. A
// task scheduled while the pool is being destroyed is deleted unrun.
//
// Fatal: a null task ("pTask"); a task that throws an exception that no error
// hook accepts ends the process, as on a message thread.

#include <condition_variable>
#include <memory>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgProcessor.h"
#include "iCore/MsgQueue.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    class ThreadPoolThread;

    class ThreadPool : public IMsgTaskPool
    {
    public:
        ThreadPool(int maxThreads, Platform::Thread::Priority priority);
        ~ThreadPool() override;

        ThreadPool(const ThreadPool&) = delete;
        ThreadPool& operator=(const ThreadPool&) = delete;

        // Takes the task.
        void Schedule(MsgBase* pTask);
        // Deletes the queued tasks addressed to obj; the others keep their
        // order. Tasks already handed to a worker are not touched. With
        // nothing of obj queued it costs the lock and no walk
        // (MsgQueue::TakeFor).
        void RemoveTasksFor(MsgObjectBase* obj) override;
        // Added to the processor of every worker, present and future; an
        // empty reference only stops later workers from getting the last one.
        void SetErrorHook(Utils::SafeRef<IMsgProcessorErrorHook> hook);

        // IMsgTaskPool
        void PutTask(MsgBase* pMsg) override { Schedule(pMsg); }

        // Workers made so far.
        int WorkerCount() const;

    private:
        friend class ThreadPoolThread;

        // Under m_mutex: hands queued tasks, oldest first, to idle or new
        // workers until one cannot be placed.
        void TryPeekTask();
        bool PlaceTaskToThread(MsgBase* pTask);

        mutable Platform::Mutex m_mutex;
        MsgQueue m_tasks; // owned; guarded by m_mutex
        std::vector<std::unique_ptr<ThreadPoolThread>> m_threads; // in creation order; guarded by m_mutex
        const int m_maxThreads;
        const Platform::Thread::Priority m_priority;
        Utils::SafeRef<IMsgProcessorErrorHook> m_errorHook; // for later workers; guarded by m_mutex
        bool m_stopping = false; // guarded by m_mutex
    };

    // One worker. Everything but m_processor is guarded by the pool's mutex;
    // m_processor belongs to the worker's own thread.
    class ThreadPoolThread : public Platform::Thread
    {
    public:
        // Not started; the pool starts it with the task it was made for.
        ThreadPoolThread(ThreadPool& pool, MsgBase* pTask, const Utils::SafeRef<IMsgProcessorErrorHook>& hook);
        // Waits without limit for the thread; stop it first (RequestStop).
        ~ThreadPoolThread() override;

        ThreadPoolThread(const ThreadPoolThread&) = delete;
        ThreadPoolThread& operator=(const ThreadPoolThread&) = delete;

        // The following under the pool's mutex.

        // True when the worker was idle and now has the task.
        bool TryPutTask(MsgBase* pTask);
        // Taken in by the worker's processor before its next task.
        void SetErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook);
        // The worker ends after its running task; a handed-over task that has
        // not started goes back to the caller, who deletes it. Null when none.
        MsgBase* RequestStop();

    protected:
        void run() override;

    private:
        // Waits for the next task; null when the worker is to stop. Hooks given
        // meanwhile are moved to hooks.
        MsgBase* NextTask(std::vector<Utils::SafeRef<IMsgProcessorErrorHook>>& hooks);

        ThreadPool& m_pool;
        std::condition_variable m_wakeup; // with the pool's mutex
        MsgBase* m_pTask;                 // handed over, not started; owned
        bool m_idle = false;
        bool m_stopRequested = false;
        std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_newHooks;
        MsgProcessor m_processor; // the worker's thread only
    };
}
