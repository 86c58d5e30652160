#pragma once

// MsgThread: one OS thread running a message loop for the message objects
// bound to it. Messages come from two queues: the local queue, fed by posts
// from the thread itself (no lock, no wake-up: only the loop's own OS thread
// touches it), and the input queue, fed by other threads under the queue
// mutex. The loop takes the mutex once per batch: it links the whole input
// queue behind the local queue (MsgQueue, constant time), when the local queue runs empty
// or, with input pending, after the fourth message of a run. It sleeps on a
// condition variable only when both are empty.
//
// Wake-up: the loop sets the waiting flag and waits under the mutex, so a post
// that sees the flag under the mutex knows the loop is asleep or about to
// re-check; the poster clears the flag (one wake-up per sleep) and signals
// after unlocking. A late signal can only cause a spurious wake-up, which the
// loop's re-check absorbs. The thread stays alive for that signal: posters
// hold either a message object bound to it (which references it) or the
// tasker lock, which the stop sequence takes before the thread can end.
//
// Freeze watchdog: only when the timer-thread user watches this thread (a
// positive freeze limit) does the processor publish each message to the
// activity record (MsgThreadActivity, which explains how the watchdog names
// it safely); otherwise the loop spends nothing on it.
//
// The thread also owns: its task runner (AsyncTasker) for asynchronous tasks,
// strong calls and deferred deletions; an optional message profiler (none
// unless set); a destroy list of thread-owned objects;
// the clean-up of a dying object's messages, timers and pool tasks; and a
// timer-thread link from the installed MsgThreadServices (none installed:
// no timers).
//
// A dying object's messages are deleted unrun, the others keep their order.
// The queues count each object's messages (MsgQueue), so an object with none
// queued costs no walk of the queue however long it is, and one whose
// messages all wait in the queue walked costs a walk only as far as its last
// one: a message whose handling ends an object (a one-shot timer's, a
// channel frame's) costs the same behind a long backlog as behind none. One
// with messages in another queue too costs a walk to the end.
//
// Stop order when the loop ends: deferred deletions, thread-owned objects
// (first added first), the timers of the thread's objects, every queued message
// deleted unrun (strong calls run then), the task runner, the leak check.
// A message deleted unrun releases what it owns, so an asynchronous task's
// destructor runs and can tell a waiting caller that its call never ran.
//
// Ownership: made and destroyed by one creating thread (thread runners);
// objects hold counted references to it.
//
// Threads: PutMsg, Break, RunAsyncTask, RunStrong, AsyncVirtualInvoke,
// CreateContext, IsRunning, InCurrentThreadContext, GetMsgQueueDebugInfo and
// GetProfiler from any thread (a dump asked for off the thread is made by the
// loop at its next merge);
// the destroy list, AsyncDelete, AddToAsyncDelList, MsgObjectDestroyed and
// SetProfiler on the thread itself; Run, Wait and destruction on other threads.
//
// Fatal: see the assertion texts at each operation in MsgThread.cpp; among
// them "Msg object leak: created {} != destroyed {}" in the strict model.
// PutMsg on a thread that is not running deletes the message (outside every
// lock of the thread) and throws ESS::Exception.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <condition_variable>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Random.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Memory/SafeRef.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/Executor.h"
#include "Utils/Threads/ThreadContext.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/ICheckObject.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgProcessor.h"
#include "iCore/MsgQueue.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    class AsyncTasker;
    class MsgObject;

    // 0 strict (object affinity checked, leak check on); any other value is not.
    using MsgThreadModel = int;

    class MsgThread : public Platform::Thread, public ICheckGenerator, public Utils::SafeRefServer
    {
    public:
        enum State
        {
            StIdle = 0,
            StRunning = 1,
            StFinished = 2,
        };

        class AsyncTask
        {
        public:
            virtual void Execute() = 0;
            virtual ~AsyncTask() = default;
        };

        class VirtualInvokeTask : public AsyncTask
        {
        public:
            explicit VirtualInvokeTask(Utils::IVirtualInvoke* pInvoke);
            ~VirtualInvokeTask() override;
            void Execute() override;

        private:
            Utils::IVirtualInvoke* m_invoke; // owned
        };

        using MsgQueue = iCore::MsgQueue;

        // Collects removed messages (16 without allocating); deletes them when destroyed.
        class MsgCleanerQueue
        {
        public:
            MsgCleanerQueue() = default;
            ~MsgCleanerQueue();
            MsgCleanerQueue(const MsgCleanerQueue&) = delete;
            MsgCleanerQueue& operator=(const MsgCleanerQueue&) = delete;

            void Add(MsgBase* p);

        private:
            static const int c_inPlace = 16;
            MsgBase* m_inPlace[c_inPlace] = {};
            int m_count = 0;
            std::vector<MsgBase*> m_overflow;
        };

        MsgThread(const std::string& name, Platform::Thread::Priority priority, bool start, MsgThreadModel model,
                  unsigned int stackSize = 0);
        ~MsgThread() override;

        void Run();
        // Takes the message; refused (deleted, then ESS::Exception) unless running.
        void PutMsg(MsgBase* pMsg);
        // To the worker pool; fatal unless running ("IsRunning()") and
        // without a pool ("m_pool").
        void PutTask(MsgBase* pMsg);
        void MsgProcess(MsgBase* pMsg);

        void Break();
        void Wait(int unusedMs, bool breakFirst);
        void BreakAndWait();
        void BreakAndWaitFixed();

        bool IsRunning() const;
        bool InCurrentThreadContext() const;
        void AssertContext() const;
        bool IsStrict() const { return m_strict; }
        int GenerateCheckSignature() const override;
        ITimerManager* GetTimerManager() const;

        void AddObjectToDestroyList(Utils::IVirtualDestroy* p);
        void RemoveObjectFromDestroyList(Utils::IVirtualDestroy* p);
        void MsgObjectDestroyed(MsgObject* pObject);
        void RemoveMessagesForObject(MsgObject* pObject);
        void RemoveTimerForObject(MsgObject* pObject);
        void RemoveTasksForObject(MsgObject* pObject);
        void FreeAllMessagesInQueue();
        void OnObjectCreated();

        static void MsgQueueMove(MsgQueue& src, MsgQueue& dst);
        static void MoveToCleaner(MsgObject* pObject, MsgQueue& queue, MsgCleanerQueue& cleaner);

        void RunAsyncTask(boost::shared_ptr<AsyncTask> task);
        void RunStrong(const boost::function<void()>& fn);
        MsgObject& GetAsyncTasker();
        void AddToAsyncDelList(const boost::function<void()>& f);
        void AsyncVirtualInvoke(Utils::IVirtualInvoke* pInvoke);
        // A context whose posts run here: a delay below 1 posts at once, a
        // longer one starts its delay on this thread. Any thread, once running.
        Utils::ThreadContext CreateContext();

        template <class T>
        void AsyncDelete(T* p)
        {
            ESS_ASSERT(p != 0);
            AddToAsyncDelList(boost::function<void()>(Deleter<T>{p}));
        }

        // On the thread: the local queue as it is. Off the thread: the local
        // queue as the loop finds it at its next merge, once the input is
        // merged; a thread that is not running, or does not get there within
        // c_dumpWaitMs (stuck in one message), is reported as such instead.
        void GetMsgQueueDebugInfo(std::string& out, int msgLimit) const;
        static constexpr int c_dumpWaitMs = 1000;

        std::uint64_t ProcessedCount() const { return m_processedCount.load(std::memory_order_relaxed); }

        // Gives the thread a message profiler to own: it sees every message
        // the loop runs from the next one on, and the thread monitor asks it
        // for its report. Not null ("profiler"), on the thread itself
        // ("InCurrentThreadContext()"), once ("!m_profiler"): a monitor on
        // another thread may be reading the one already set.
        void SetProfiler(std::unique_ptr<IMsgProcessorProfiler> profiler);
        // The owned profiler, null unless set; any thread. It lives as long
        // as this object.
        IMsgProcessorProfiler* GetProfiler() const { return m_profilerView.load(std::memory_order_acquire); }

    protected:
        void run() override;

    private:
        template <class T>
        struct Deleter
        {
            T* m_p;
            void operator()() const { delete m_p; }
        };

        struct DumpRequest;

        void LoopBody();
        void MsgLoop();
        // Under m_queueMutex: sleeps until there is input, a break or a dump request.
        void Sleep(std::unique_lock<std::mutex>& lock);
        void ProcessOne(MsgBase* pMsg);
        void SetBreakFlag();
        // Under m_queueMutex: true for the one caller that finds the loop
        // asleep (it clears the flag and must signal m_wakeup).
        bool ClaimSleeper() const;
        // Null when queued; the message back, untouched, when refused. Deletes nothing.
        MsgBase* TryPutMsg(MsgBase* pMsg);
        // Posts a message made by make(tasker) to the tasker; a refused one is
        // deleted after the tasker lock is released.
        template <class TMake>
        void PostToTasker(const TMake& make);
        void RunAsyncDelList();
        void DeleteDestroyList();
        [[noreturn]] void RefusePost(MsgBase* pMsg);
        void DumpLocalQueue(std::string& out, int msgLimit) const;
        void ServeDump(DumpRequest& request);

        // Declared first: destroyed after the thread counter, so the last link
        // can stop the timer thread once every message thread is gone.
        MsgThreadActivity m_activity;
        std::unique_ptr<ITimerThreadLink> m_timerLink;
        ThreadMsgCounterChecker m_counterChecker;

        // Three cache lines, so that a post does not pull the loop's data from
        // its core: what the loop reads per message, what both sides read and
        // seldom change, and what posting threads write.
        alignas(64) MsgQueue m_localQueue; // the thread itself only, no lock
        Utils::AtomicInt m_break;          // set under m_queueMutex (release); read by the loop (acquire)
        alignas(64) std::atomic<Platform::ThreadID> m_runThreadId{nullptr}; // release by run(), acquire by readers
        const Platform::ThreadID m_ownerThreadId;
        std::atomic<int> m_state{StIdle}; // release on change, acquire on read
        alignas(64) MsgQueue m_inputQueue;       // guarded by m_queueMutex
        mutable Utils::AtomicInt m_waiting;      // changed and read under m_queueMutex; relaxed
        mutable Utils::AtomicInt m_inputPending; // set under m_queueMutex; the loop's unlocked read is a relaxed hint
        mutable Platform::Mutex m_queueMutex;
        mutable std::condition_variable m_wakeup;     // with m_queueMutex
        mutable DumpRequest* m_dumpRequest = nullptr; // guarded by m_queueMutex; one at a time
        mutable std::condition_variable m_dumpDone;   // with m_queueMutex: a request served or freed
        const Platform::Thread::Priority m_priority;
        std::atomic<std::uint64_t> m_processedCount{0}; // written by the loop only; relaxed: diagnostics
        std::uint64_t m_wakeUpCount = 0;                // the thread itself only
        int m_destroyedCount = 0;                       // the thread itself only
        Utils::AtomicInt m_createdCount; // acq_rel increments: objects of a non-strict thread may be made elsewhere
        mutable Platform::Mutex m_signatureMutex; // leaf lock: objects of a non-strict thread may be made elsewhere
        mutable Utils::Random m_signatureRandom;  // guarded by m_signatureMutex
        ITimerManager* m_timerManager = nullptr;
        // Before the processor: it outlives the processor's reference to it.
        std::unique_ptr<IMsgProcessorProfiler> m_profiler;          // set once, on the thread
        std::atomic<IMsgProcessorProfiler*> m_profilerView{nullptr}; // m_profiler for any thread: release on set
        MsgProcessor m_processor;            // the thread itself only
        std::unique_ptr<IMsgTaskPool> m_pool;
        mutable Platform::Mutex m_taskerMutex; // guards m_asyncTasker against other threads; taken before m_queueMutex
        boost::shared_ptr<AsyncTasker> m_asyncTasker; // guarded by m_taskerMutex (the thread reads it unlocked)
        std::list<Utils::IVirtualDestroy*> m_destroyList; // owned; the thread itself only
        bool m_destroying = false;
        std::vector<std::unique_ptr<Utils::FuncRAII>> m_asyncDelList; // the thread itself only
        const bool m_strict;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
    };
}
