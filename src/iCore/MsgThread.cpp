/*
 * Runs a message loop on one OS thread and takes it from start through posting to an orderly stop.
 * Run starts the thread and returns once run() has published the thread id, the running state and
 * the tasker; MsgLoop then alternates between running local messages and merging input under
 * m_queueMutex. Posts go through TryPutMsg, which queues a message or hands it back, so callers
 * can drop their locks before deleting a refused one. Breaks, dump requests and posts share
 * m_queueMutex and one waiting flag to wake the loop. When the loop ends, LoopBody drains the
 * lists and queues in a fixed order, and the destructor joins the thread before members go.
 */
#include "iCore/MsgThread.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionHooks.h"
#include "ESS/Raise.h"
#include "Platform/OsTryCatch.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"

namespace iCore
{
    namespace
    {
        const int c_maxPoolWorkers = 3;
        const int c_inputCheckAfter = 4; // messages of an inner run before input may cut in

        // Rounded up to even without overflowing int.
        void FormatDump(std::string& out, const std::vector<const char*>& names, int msgLimit)
        {
            const size_t count = names.size();
            // An odd limit gains one so that head and tail get equal halves: 3 becomes 4, giving
            // two names from each end.
            const size_t limit = static_cast<size_t>(msgLimit) + static_cast<size_t>(msgLimit % 2);
            const size_t half = limit / 2;
            out += "Total messages in quick queue " + std::to_string(count) + "\n";
            out += "List, from head to tail:\n";
            for (size_t i = 0; i < count; ++i)
            {
                // With 10 names and a limit of 4, entries 0 and 1 are printed, then at i = 2 the
                // gap mark; i becomes 7, the loop's increment makes it 8, and 8 and 9 follow.
                // Since limit < count, the jump cannot go backwards.
                if (limit < count && i == half)
                {
                    out += "(...)\n";
                    i = count - half - 1;
                    continue;
                }
                out += std::to_string(i) + ": " + names[i] + "\n";
            }
        }

        void RunDelayedOnThread(MsgThread* pThread, const boost::function<void()>& fn, int delayMs)
        {
            MsgThreadFnDelayed(*pThread, fn, delayMs);
        }

        // The run function of the thread's contexts.
        void ContextRun(MsgThread* pThread, const boost::function<void()>& fn, int delayMs)
        {
            ESS_ASSERT(fn);
            if (delayMs < 1)
            {
                MsgThreadFn(*pThread, fn);
                return;
            }
            // The delayed runner is a message object: it is made on the thread.
            MsgThreadFn(*pThread, boost::function<void()>(boost::bind(&RunDelayedOnThread, pThread, fn, delayMs)));
        }
    }

    // A dump asked for off the thread; lives on the asker's stack.
    struct MsgThread::DumpRequest
    {
        explicit DumpRequest(int limit) : m_limit(limit) {}

        const int m_limit;
        std::string m_text; // written by the loop before m_served
        bool m_served = false; // guarded by m_queueMutex
    };

    // Takes ownership of pInvoke, which is deleted after it runs or, if the task is dropped unrun,
    // by the destructor.
    MsgThread::VirtualInvokeTask::VirtualInvokeTask(Utils::IVirtualInvoke* pInvoke) : m_invoke(pInvoke)
    {
        ESS_ASSERT(pInvoke != 0);
    }

    MsgThread::VirtualInvokeTask::~VirtualInvokeTask()
    {
        delete m_invoke;
    }

    void MsgThread::VirtualInvokeTask::Execute()
    {
        // A task runs once: the pointer is null after the first run, so a second call fails here.
        ESS_ASSERT(m_invoke != 0);
        m_invoke->Execute();
        // Deleted right after the call, not when the last reference to the task goes. If Execute
        // throws, m_invoke is still set and the destructor deletes it.
        delete m_invoke;
        m_invoke = nullptr;
    }

    MsgThread::MsgCleanerQueue::~MsgCleanerQueue()
    {
        for (int i = 0; i < m_count; ++i)
            delete m_inPlace[i];
        for (MsgBase* p : m_overflow)
            delete p;
    }

    // Takes ownership of p. The first 16 messages need no allocation; a 17th goes to m_overflow,
    // and the destructor frees both parts in the order of adding.
    void MsgThread::MsgCleanerQueue::Add(MsgBase* p)
    {
        ESS_ASSERT(p);
        if (m_count < c_inPlace)
            m_inPlace[m_count++] = p;
        else
            m_overflow.push_back(p);
    }

    // The constructing thread is recorded as owner, and the destructor insists on the same one.
    MsgThread::MsgThread(const std::string& name, Platform::Thread::Priority priority, bool start,
                         MsgThreadModel model, unsigned int stackSize)
        : Platform::Thread(name, stackSize),
          m_ownerThreadId(Platform::Thread::GetCurrentThreadID()),
          m_priority(priority),
          m_strict(model == 0)
    {
        // Without installed services the timer manager, the timer link and the pool stay null,
        // which the clean-up methods below allow for and PutTask does not.
        if (IMsgThreadServices* pServices = GetMsgThreadServices())
        {
            m_timerLink = pServices->AttachTimerThread(m_activity);
            m_timerManager = m_timerLink ? m_timerLink->Manager() : nullptr;
            m_pool = pServices->CreateTaskPool(*this, c_maxPoolWorkers, priority);
        }
        // Asked after AttachTimerThread, which is handed the activity record. An unwatched thread
        // leaves the processor without one.
        if (m_activity.Watched())
            m_processor.SetActivity(&m_activity);
        // Starting comes last because the new thread uses the members set above.
        if (start)
            Run();
    }

    MsgThread::~MsgThread()
    {
        ESS_ASSERT(m_ownerThreadId == Platform::Thread::GetCurrentThreadID());
        BreakAndWait();
        // The body may still be leaving run() after the loop ended: join before
        // any member goes.
        if (m_state.load(std::memory_order_acquire) != StIdle)
            Platform::Thread::Wait();
        m_startEvent.reset();
        // After a run, LoopBody has already drained both lists, so these calls find only late
        // entries, such as a deferred deletion added by another deletion during the stop sequence.
        // They run on the owner's thread.
        RunAsyncDelList();
        DeleteDestroyList();
    }

    // Starts the thread once per object: no code sets the state back to StIdle. On return other
    // threads can post at once, because run() signals the event only after the state and the
    // tasker are in place.
    void MsgThread::Run()
    {
        ESS_ASSERT(m_state == StIdle);
        m_startEvent = boost::make_shared<Utils::ThreadSyncEvent>(true);
        Start(m_priority);
        m_startEvent->Wait(Utils::ThreadSyncEvent::c_waitForever);
        // Checks for "not idle" instead of "running", since a short-lived loop may already have
        // finished by now.
        ESS_ASSERT(m_state != StIdle);
    }

    void MsgThread::run()
    {
        // The id is stored before the state, so a thread that sees StRunning also sees the right
        // id in InCurrentThreadContext.
        m_runThreadId.store(Platform::Thread::GetCurrentThreadID(), std::memory_order_release);
        m_state.store(StRunning, std::memory_order_release);
        {
            boost::shared_ptr<AsyncTasker> tasker = boost::make_shared<AsyncTasker>(*this);
            std::lock_guard<std::mutex> lock(m_taskerMutex);
            m_asyncTasker = tasker;
        }
        // Releases the caller of Run. Any earlier, its first RunAsyncTask could find no tasker.
        Utils::ThreadSyncEvent::Ready(m_startEvent);

        auto body = [this]() { LoopBody(); };
        Utils::ExecuterWrapper<decltype(body)> executor(body);
        std::unique_ptr<Utils::ExceptionInfo> info = Platform::OsTryCatch(executor, Platform::otcAlways);
        if (info)
            ESS::HaltOnUnexpected(*info, L"MsgThread::run");
        // LoopBody has stored this on its normal path; the store here covers a body that was left
        // through an exception.
        m_state.store(StFinished, std::memory_order_release);
    }

    void MsgThread::LoopBody()
    {
        MsgThreadTracker tracker(*this);
        MsgLoop();

        // Both lists are drained while the state is still StRunning, because destroy list calls
        // made by dying objects assert it and their posts are still accepted.
        RunAsyncDelList();
        DeleteDestroyList();
        if (m_timerLink)
            m_timerLink->ThreadStopped(*this);
        // Must precede the freeing of the queues. A poster checks the state under m_queueMutex, so
        // its message is either in the input queue before FreeAllMessagesInQueue merges it or is
        // refused; the other order could strand a message.
        m_state.store(StFinished, std::memory_order_release);
        FreeAllMessagesInQueue();
        {
            // The outer scope makes the tasker's reference drop after the lock is released. Taking
            // the lock first waits for a poster on another thread that is still using the tasker.
            boost::shared_ptr<AsyncTasker> tasker;
            {
                std::lock_guard<std::mutex> lock(m_taskerMutex);
                tasker.swap(m_asyncTasker);
            }
        }
        // Compared last, since the tasker is itself a message object and must be gone first. With
        // 5 created and 4 destroyed, a strict thread halts here.
        const int created = m_createdCount.AtomicLoad(std::memory_order_acquire);
        if (m_strict && created != m_destroyedCount)
            ESS_HALT(fmt::format("Msg object leak: created {} != destroyed {}", created, m_destroyedCount));
    }

    void MsgThread::ProcessOne(MsgBase* pMsg)
    {
        m_processor.DoProcessMsg(pMsg);
        // A separate load and store is enough because one thread writes the counter; readers
        // elsewhere need only an untorn value.
        m_processedCount.store(m_processedCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void MsgThread::MsgLoop()
    {
        for (;;)
        {
            int runCount = 0;
            // The break flag is tested before each message, so a break lets the current one finish
            // and leaves the rest for FreeAllMessagesInQueue.
            while (!m_localQueue.empty() && m_break.AtomicLoad(std::memory_order_acquire) == 0)
            {
                ProcessOne(m_localQueue.pop_front());
                // With 10 local messages and input pending, 4 run, then the input is linked behind
                // the remaining 6. From the fourth message on, the test is repeated after each one
                // until the run ends.
                if (++runCount >= c_inputCheckAfter && m_inputPending.AtomicLoad(std::memory_order_relaxed) != 0)
                    break;
            }
            bool stop = false;
            DumpRequest* pDump = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                if (m_localQueue.empty() && m_inputQueue.empty())
                    Sleep(lock);
                // Read again under the lock, as the break may have come during the sleep. When
                // stopping, the input stays where it is and the stop sequence frees it.
                stop = m_break.AtomicLoad(std::memory_order_acquire) != 0;
                if (!stop)
                {
                    MsgQueueMove(m_inputQueue, m_localQueue);
                    m_inputPending.AtomicStore(0, std::memory_order_relaxed);
                }
                // Taken even when stopping: once its request is taken, the asker waits without a
                // time limit and must get an answer.
                pDump = m_dumpRequest;
                m_dumpRequest = nullptr;
            }
            // Called without m_queueMutex, which ServeDump locks itself, and after the merge, so
            // the dump includes the input just linked in.
            if (pDump != nullptr)
                ServeDump(*pDump);
            if (stop)
                return;
        }
    }

    void MsgThread::Sleep(std::unique_lock<std::mutex>& lock)
    {
        const auto idle = [this]() {
            return m_inputQueue.empty() && m_break.AtomicLoad(std::memory_order_relaxed) == 0 &&
                   m_dumpRequest == nullptr;
        };
        // A break set meanwhile (by the thread itself, which does not signal)
        // must not be slept through.
        if (!idle())
            return;
        // Set under the lock that wait() gives up, so a poster cannot slip in between the idle
        // test and the sleep unnoticed.
        m_waiting.AtomicStore(1, std::memory_order_relaxed);
        if (m_activity.Watched())
            m_activity.Sleeping();
        // The condition was tested just above under the same lock, so the first pass can wait
        // straight away; later passes filter out spurious wake-ups.
        do
        {
            m_wakeup.wait(lock);
        } while (idle());
        m_waiting.AtomicStore(0, std::memory_order_relaxed);
        ++m_wakeUpCount;
    }

    // Runs the message at once in the calling thread, ahead of everything already queued.
    void MsgThread::MsgProcess(MsgBase* pMsg)
    {
        ProcessOne(pMsg);
    }

    void MsgThread::RefusePost(MsgBase* pMsg)
    {
        // The post handed the message over; a refused one goes here, releasing
        // what it owns (a waiting caller's task learns that it never ran). No
        // lock of this thread is held: what it owns may post here again.
        delete pMsg;
        ESS_THROW(ESS::Exception, ESS::ToWide("Can't execute PutMsg because thread " + Name() + "[" +
                                              Platform::Thread::ThreadIdToStr(getID()) + "] is not running"));
    }

    void MsgThread::PutMsg(MsgBase* pMsg)
    {
        ESS_ASSERT(pMsg);
        // Ownership has passed either way: a queued message belongs to the thread, a refused one
        // is deleted by RefusePost, which then throws.
        if (MsgBase* pRefused = TryPutMsg(pMsg))
            RefusePost(pRefused);
    }

    MsgBase* MsgThread::TryPutMsg(MsgBase* pMsg)
    {
        if (InCurrentThreadContext())
        {
            // No lock is needed, since this thread itself changes the state. After StFinished, a
            // message destructor that posts here gets its message back, so the queue being freed
            // cannot grow again.
            if (m_state.load(std::memory_order_acquire) != StRunning)
                return pMsg;
            m_localQueue.push_back(pMsg);
            return nullptr;
        }
        bool wake = false;
        {
            // The state is checked under the lock that the stop sequence takes
            // to free the input queue: a message is either freed there or refused.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_state.load(std::memory_order_acquire) != StRunning)
                return pMsg;
            m_inputQueue.push_back(pMsg);
            m_inputPending.AtomicStore(1, std::memory_order_relaxed);
            // Claimed only after the push, so the woken loop finds the message when it tests its
            // condition again.
            wake = ClaimSleeper();
        }
        if (wake)
            m_wakeup.notify_one();
        return nullptr;
    }

    // Of two quick posts to a sleeping loop, the first finds 1, clears it and signals; the second
    // finds 0 and skips the signal. It is const because the const dump method also wakes the loop.
    bool MsgThread::ClaimSleeper() const
    {
        if (m_waiting.AtomicLoad(std::memory_order_relaxed) == 0)
            return false;
        m_waiting.AtomicStore(0, std::memory_order_relaxed);
        return true;
    }

    void MsgThread::PutTask(MsgBase* pMsg)
    {
        ESS_ASSERT(IsRunning());
        ESS_ASSERT(m_pool);
        m_pool->PutTask(pMsg);
    }

    void MsgThread::SetBreakFlag()
    {
        // Signalled under the lock: a break may come from a thread that holds
        // nothing that keeps this thread alive.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_break.AtomicStore(1, std::memory_order_release);
        // The thread itself needs no signal: it is awake and meets the flag before its next
        // message or in Sleep.
        if (!InCurrentThreadContext() && ClaimSleeper())
            m_wakeup.notify_one();
    }

    void MsgThread::Break()
    {
        // A break on a thread that has not started is dropped, not remembered, so a later Run
        // starts normally.
        if (IsRunning())
            SetBreakFlag();
    }

    // The time argument is ignored and the wait has no limit. With breakFirst false, something
    // else must end the loop. A call from the thread itself would wait for its own end, hence the
    // assertion.
    void MsgThread::Wait(int, bool breakFirst)
    {
        ESS_ASSERT(!InCurrentThreadContext());
        if (breakFirst && IsRunning())
            SetBreakFlag();
        Platform::Thread::Wait();
    }

    void MsgThread::BreakAndWait()
    {
        if (!IsRunning())
            return;
        SetBreakFlag();
        Wait(0, true);
    }

    // Unlike BreakAndWait, this also joins a thread whose state is already StFinished but whose
    // body may still be leaving run(). Only a thread that was not started is skipped.
    void MsgThread::BreakAndWaitFixed()
    {
        if (IsRunning())
            SetBreakFlag();
        if (m_state.load(std::memory_order_acquire) != StIdle)
            Wait(0, true);
    }

    bool MsgThread::IsRunning() const
    {
        return m_state.load(std::memory_order_acquire) == StRunning;
    }

    bool MsgThread::InCurrentThreadContext() const
    {
        // The id is null until run() stores it and is not cleared afterwards, so the answer stays
        // true on the thread throughout the stop sequence.
        return m_runThreadId.load(std::memory_order_acquire) == Platform::Thread::GetCurrentThreadID();
    }

    void MsgThread::AssertContext() const
    {
        if (!InCurrentThreadContext())
            ESS_ASSERT(false && "Not in thread context");
    }

    int MsgThread::GenerateCheckSignature() const
    {
        // Drawing a number changes the generator even in this const method, so concurrent callers
        // must take turns.
        std::lock_guard<std::mutex> lock(m_signatureMutex);
        return static_cast<int>(m_signatureRandom.Next(0xFFFFFFFFu));
    }

    void MsgThread::SetProfiler(std::unique_ptr<IMsgProcessorProfiler> profiler)
    {
        ESS_ASSERT(InCurrentThreadContext());
        ESS_ASSERT(profiler);
        ESS_ASSERT(!m_profiler);
        m_profiler = std::move(profiler);
        m_processor.SetProfiler(Utils::SafeRef<IMsgProcessorProfiler>(this, m_profiler.get()));
        // Published last with release order, so a thread that reads the pointer through
        // GetProfiler sees a fully built profiler.
        m_profilerView.store(m_profiler.get(), std::memory_order_release);
    }

    ITimerManager* MsgThread::GetTimerManager() const
    {
        return m_timerManager;
    }

    void MsgThread::OnObjectCreated()
    {
        m_createdCount.FetchAdd(1, std::memory_order_acq_rel);
    }

    // The list owns p from here on: it is deleted at the stop unless RemoveObjectFromDestroyList
    // takes it out first.
    void MsgThread::AddObjectToDestroyList(Utils::IVirtualDestroy* p)
    {
        ESS_ASSERT(InCurrentThreadContext());
        ESS_ASSERT(IsRunning());
        ESS_ASSERT(p != 0);
        m_destroyList.push_back(p);
    }

    void MsgThread::RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p)
    {
        ESS_ASSERT(InCurrentThreadContext());
        ESS_ASSERT(IsRunning());
        ESS_ASSERT(p != 0);
        // DeleteDestroyList is walking the list and clears it itself; erasing the entry of the
        // object being deleted would break that walk.
        if (m_destroying)
            return;
        auto i = std::find(m_destroyList.begin(), m_destroyList.end(), p);
        ESS_ASSERT(i != m_destroyList.end());
        m_destroyList.erase(i);
    }

    void MsgThread::DeleteDestroyList()
    {
        m_destroying = true;
        // An object added by one of these destructors is appended to the std::list and is still
        // reached by this loop.
        for (Utils::IVirtualDestroy* p : m_destroyList)
            delete p;
        m_destroyList.clear();
        m_destroying = false;
    }

    void MsgThread::MsgObjectDestroyed(MsgObject* pObject)
    {
        AssertContext();
        MsgBase* p = m_processor.CurrentMsg();
        // An object must not die while a message addressed to it is being handled, as the handler
        // would return into a deleted object.
        if (p != nullptr)
            ESS_ASSERT(!p->IsDestinationTo(pObject) && "Delete self!");
        ++m_destroyedCount;
        RemoveMessagesForObject(pObject);
        RemoveTimerForObject(pObject);
        RemoveTasksForObject(pObject);
    }

    void MsgThread::RemoveMessagesForObject(MsgObject* pObject)
    {
        // After StFinished new posts are refused, and FreeAllMessagesInQueue merges and deletes
        // what is left, so only the local queue is looked at.
        if (m_state.load(std::memory_order_acquire) != StFinished)
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            MsgQueueMove(m_inputQueue, m_localQueue);
            // A waiting dump asker still needs the loop at its merge soon.
            m_inputPending.AtomicStore(m_dumpRequest != nullptr ? 1 : 0, std::memory_order_relaxed);
        }
        // The input is merged: the local queue holds every message of the
        // thread. The walk stops at the object's last one unless some of its
        // messages wait in another queue (then it runs to the end); none
        // queued anywhere: no walk.
        MsgCleanerQueue cleaner;
        // Messages are collected first and deleted after the walk, because a message's destructor
        // may post here and change the queue being walked.
        MoveToCleaner(pObject, m_localQueue, cleaner);
        // cleaner deletes the removed messages here, outside the lock
    }

    void MsgThread::RemoveTimerForObject(MsgObject* pObject)
    {
        if (m_timerLink)
            m_timerLink->RemoveTimersFor(pObject);
    }

    void MsgThread::RemoveTasksForObject(MsgObject* pObject)
    {
        if (m_pool)
            m_pool->RemoveTasksFor(pObject);
    }

    void MsgThread::FreeAllMessagesInQueue()
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            MsgQueueMove(m_inputQueue, m_localQueue);
            m_inputPending.AtomicStore(0, std::memory_order_relaxed);
        }
        MsgQueue all;
        // Deleting a message can lead back into m_localQueue, for example through
        // RemoveMessagesForObject. Emptying the member first keeps such calls away from the queue
        // being drained, and each message is unlinked before it is deleted.
        all.swap(m_localQueue);
        while (!all.empty())
            delete all.pop_front();
    }

    void MsgThread::MsgQueueMove(MsgQueue& src, MsgQueue& dst)
    {
        dst.splice_back(src);
    }

    void MsgThread::MoveToCleaner(MsgObject* pObject, MsgQueue& queue, MsgCleanerQueue& cleaner)
    {
        queue.TakeFor(pObject, [&cleaner](MsgBase* pMsg) { cleaner.Add(pMsg); });
    }

    template <class TMake>
    void MsgThread::PostToTasker(const TMake& make)
    {
        MsgBase* pRefused = nullptr;
        bool noTasker = false;
        bool destroyRequested = false;
        bool destroyProcessed = false;
        {
            // Off the thread the lock keeps the tasker from being released (on
            // its thread) while we post; the thread itself reads it unlocked:
            // only it replaces it.
            std::unique_lock<std::mutex> lock(m_taskerMutex, std::defer_lock);
            if (!InCurrentThreadContext())
                lock.lock();
            AsyncTasker* pTasker = m_asyncTasker.get();
            noTasker = pTasker == nullptr;
            if (!noTasker)
            {
                // The posting checks of the tasker, reported below.
                destroyRequested = pTasker->getDestroyRequested();
                destroyProcessed = pTasker->getDestroyProcessed();
                // The message is made only once the checks have passed, so the fatal paths have
                // none to free. TryPutMsg may lock m_queueMutex inside m_taskerMutex; taking them
                // in the opposite order elsewhere could deadlock.
                if (!destroyRequested && !destroyProcessed)
                    pRefused = TryPutMsg(make(*pTasker));
            }
        }
        // Fatal and refusal outside the lock: neither the fatal path nor a
        // refused message's destructor (a strong call posting here again) may
        // meet it held.
        if (noTasker)
            ESS_ASSERT(m_asyncTasker.get() != 0);
        if (destroyRequested)
            ESS_HALT("Destroy requested");
        if (destroyProcessed)
            ESS_HALT("Destroy processed");
        if (pRefused != nullptr)
            RefusePost(pRefused);
    }

    void MsgThread::RunAsyncTask(boost::shared_ptr<AsyncTask> task)
    {
        ESS_ASSERT(task.get() != 0);
        // Capturing by reference is enough, because make is called before PostToTasker returns.
        PostToTasker([&task](AsyncTasker& tasker) { return tasker.TaskMsg(task); });
    }

    void MsgThread::RunStrong(const boost::function<void()>& fn)
    {
        ESS_ASSERT(fn);
        PostToTasker([&fn](AsyncTasker& tasker) { return tasker.StrongMsg(fn); });
    }

    // Reads the pointer without m_taskerMutex, which suits the thread itself. The thread gives up
    // its hold on the tasker in LoopBody.
    MsgObject& MsgThread::GetAsyncTasker()
    {
        ESS_ASSERT(m_asyncTasker);
        return *m_asyncTasker;
    }

    void MsgThread::AddToAsyncDelList(const boost::function<void()>& f)
    {
        ESS_ASSERT(f);
        // The entry is stored before the task is posted. If the loop ends before that task runs,
        // the entry is still in the list for the stop sequence to drain.
        m_asyncDelList.push_back(std::unique_ptr<Utils::FuncRAII>(new Utils::FuncRAII(f)));
        AsyncVirtualInvoke(new Utils::VIFunctor<boost::function<void()>>(
            boost::function<void()>(boost::bind(&MsgThread::RunAsyncDelList, this))));
    }

    void MsgThread::RunAsyncDelList()
    {
        std::vector<std::unique_ptr<Utils::FuncRAII>> list;
        // One call empties the whole list: after three adds, the first task runs all three and the
        // other two find nothing. The swap lets a deletion add new entries without disturbing the
        // walk.
        list.swap(m_asyncDelList);
        for (auto& entry : list)
            entry.reset();
    }

    void MsgThread::AsyncVirtualInvoke(Utils::IVirtualInvoke* pInvoke)
    {
        ESS_ASSERT(pInvoke != 0);
        // The wrapper owns pInvoke before the post is tried, so a refused post still deletes it.
        RunAsyncTask(boost::make_shared<VirtualInvokeTask>(pInvoke));
    }

    Utils::ThreadContext MsgThread::CreateContext()
    {
        using namespace boost::placeholders;
        const Platform::ThreadID id = m_runThreadId.load(std::memory_order_acquire);
        // The bound function keeps a plain pointer to this thread and does not keep it alive. The
        // other two arguments record whether the creator is on this thread and the loop's thread
        // id.
        return Utils::ThreadContext(Utils::ThreadContext::RunFn(boost::bind(&ContextRun, this, _1, _2)),
                                    InCurrentThreadContext(), id);
    }

    void MsgThread::DumpLocalQueue(std::string& out, int msgLimit) const
    {
        std::vector<const char*> names;
        names.reserve(m_localQueue.size());
        // Takes the name of each message's run-time class as the compiler spells it, which may not
        // be its source form.
        m_localQueue.ForEach([&names](const MsgBase* p) { names.push_back(typeid(*p).name()); });
        FormatDump(out, names, msgLimit);
    }

    void MsgThread::ServeDump(DumpRequest& request)
    {
        std::string text;
        // Built without the lock, since the local queue belongs to this thread; posters are held
        // up only for the swap below.
        DumpLocalQueue(text, request.m_limit);
        std::lock_guard<std::mutex> lock(m_queueMutex);
        request.m_text.swap(text);
        request.m_served = true;
        // Wakes all waiters because the asker and those queuing for the request slot share this
        // condition variable. The request sits on the asker's stack and must not be touched after
        // the unlock.
        m_dumpDone.notify_all();
    }

    void MsgThread::GetMsgQueueDebugInfo(std::string& out, int msgLimit) const
    {
        ESS_ASSERT(msgLimit > 0);
        if (InCurrentThreadContext())
        {
            DumpLocalQueue(out, msgLimit);
            return;
        }
        // Only the loop reads its local queue: it makes the dump at its next
        // merge, which the pending input flag brings within a few messages.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_dumpWaitMs);
        // The deadline above covers both waits below, so time spent waiting for another asker's
        // dump shortens the time left for this one.
        DumpRequest request(msgLimit);
        std::unique_lock<std::mutex> lock(m_queueMutex);
        const auto accepting = [this]() {
            return m_state.load(std::memory_order_acquire) == StRunning &&
                   m_break.AtomicLoad(std::memory_order_relaxed) == 0;
        };
        if (!accepting())
        {
            out += "Quick queue not readable: thread " + Name() + " is not running\n";
            return;
        }
        const bool free = m_dumpDone.wait_until(lock, deadline, [this]() { return m_dumpRequest == nullptr; });
        // Checked again because the wait released the lock, and the thread may have been told to
        // stop meanwhile.
        if (free && accepting())
        {
            m_dumpRequest = &request;
            m_inputPending.AtomicStore(1, std::memory_order_relaxed);
            if (ClaimSleeper())
                m_wakeup.notify_one();
            m_dumpDone.wait_until(lock, deadline, [&request]() { return request.m_served; });
            // Still in the slot means the time ran out before the loop took it. It is withdrawn so
            // that the loop cannot write to a stack frame that is gone, and the next asker is told
            // the slot is free.
            if (m_dumpRequest == &request)
            {
                m_dumpRequest = nullptr;
                m_dumpDone.notify_all();
            }
            else
            {
                // Taken by the loop: it is writing the dump now.
                m_dumpDone.wait(lock, [&request]() { return request.m_served; });
            }
        }
        if (request.m_served)
            out += request.m_text;
        else
            out += "Quick queue not readable: thread " + Name() + " did not answer within " +
                   std::to_string(c_dumpWaitMs) + " ms\n";
    }
}
