#pragma once

// The seam between message threads and the services built on top of them:
// the process-wide timer thread, the message timers and the worker pool.
// Those live in their own files and plug in here once, at start-up, through
// SetMsgThreadServices(); the message core only calls them.
//
// Contract for the implementer of IMsgThreadServices:
// - AttachTimerThread is called by every MsgThread constructor on the creating
//   thread; the returned link is the thread's timer-thread user and is destroyed
//   by ~MsgThread after the message-thread count, so the last link can stop the
//   timer thread. The activity record outlives the link; its counter and
//   current message are kept current by the loop.
// - ITimerThreadLink::RemoveTimersFor is called on the object's thread when a
//   message object is destroyed, after its delay runner (and so its delay
//   timers) is gone; ThreadStopped is called on the thread when its loop has
//   ended, after the thread-owned objects were deleted and before the queued
//   messages are freed. Neither is called with a message thread's queue lock
//   held, so the timer lock may post messages under it.
// - CreateDelayTimer makes, on the owner's thread, a timer owned by that object
//   whose firing posts a message that calls owner.DelayTimer(Timer()).
//   Start throws ESS::Exception for intervals the timers refuse. Due checks
//   belong to the timer thread and must use the monotonic tick.
// - CreateTaskPool may return null: the thread then has no pool.
//
// Without services installed the timer thread's own (TimerThreadServices(),
// with a ThreadPool) serve.
//
// Threads: SetMsgThreadServices once, before the first message thread; the
// services object is never destroyed while message threads exist.

#include <atomic>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Platform/Types.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/AtomicInt.h"

namespace iCore
{
    class MsgBase;
    class MsgObject;
    class MsgObjectBase;
    class MsgThread;
    class IMsgTimer; // the timer interface the timer thread drives

    // What a message thread publishes for the timer thread's freeze watchdog:
    // a heartbeat counter and the message being executed.
    //
    // Off unless the timer-thread user calls SetWatched() (a positive freeze
    // limit), before the thread starts; off, the loop touches nothing here.
    // On, each message costs two relaxed counter stores, a release store of the
    // message before it runs and, before it is deleted, a seq_cst store of null
    // and a seq_cst load of the reader count.
    //
    // Naming the current message safely (CurrentMsgTypeName, any thread): the
    // reader raises m_readers (seq_cst), then loads m_current (seq_cst) and, when
    // it is set, calls its TypeName(); then lowers m_readers (release). The loop,
    // before it deletes a message, stores null to m_current (seq_cst), then loads
    // m_readers (seq_cst) and, while it is not 0, waits for it to drop (acquire).
    // In the single order of seq_cst operations either the loop's null store
    // comes first, and the reader never sees that message, or the reader's raise
    // does, and the loop sees the reader and waits until it is done. The release
    // store that publishes a message pairs with the reader's load, so the reader
    // sees the message whole. The loop waits at most for one TypeName().
    //
    // The counter and m_current are written by the loop's thread only.
    class MsgThreadActivity
    {
    public:
        // Relaxed: a heartbeat, orders nothing. Incremented before and after
        // each message; 0 while the loop sleeps.
        Utils::AtomicInt m_msgCounter;

        // Before the thread starts (its start orders it for the loop).
        void SetWatched() { m_watched = true; }
        bool Watched() const { return m_watched; }

        // The loop's thread, while watched.
        void MessageStarted(MsgBase* pMsg)
        {
            Beat();
            m_current.store(pMsg, std::memory_order_release);
        }
        // Returns once no reader can still be naming the message.
        void MessageFinished()
        {
            m_current.store(nullptr, std::memory_order_seq_cst);
            if (m_readers.load(std::memory_order_seq_cst) != 0)
                WaitForReaders();
            Beat();
        }
        void Sleeping() { m_msgCounter.AtomicStore(0, std::memory_order_relaxed); }

        // The current message's TypeName(); empty when there is none.
        std::string CurrentMsgTypeName() const;

    private:
        void Beat()
        {
            // Only the loop writes: no read-modify-write needed. Unsigned: the
            // counter may wrap.
            const unsigned next = static_cast<unsigned>(m_msgCounter.AtomicLoad(std::memory_order_relaxed)) + 1u;
            m_msgCounter.AtomicStore(static_cast<int>(next), std::memory_order_relaxed);
        }
        void WaitForReaders() const;

        bool m_watched = false;
        std::atomic<MsgBase*> m_current{nullptr};
        mutable std::atomic<int> m_readers{0};
    };

    class ITimerManager : public Utils::IBasicInterface
    {
    public:
        virtual void TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated) = 0;
        virtual void TimerStop(IMsgTimer* timer) = 0;
        // The tick, in ms, that the manager's timers fall due by.
        virtual Platform::dword Now() = 0;
    };

    // One per message thread.
    class ITimerThreadLink : public Utils::IBasicInterface
    {
    public:
        virtual ITimerManager* Manager() = 0;
        virtual void RemoveTimersFor(MsgObjectBase* obj) = 0;
        // Stops and forgets every timer of the thread's objects; returns how many.
        virtual int ThreadStopped(MsgThread& thread) = 0;
    };

    class IDelayTimer : public Utils::IBasicInterface
    {
    public:
        virtual void Start(int intervalMs, bool repeated) = 0;
        // The identity passed to MsgObject::DelayTimer when it fires.
        virtual IMsgTimer* Timer() = 0;
    };

    class IMsgTaskPool : public Utils::IBasicInterface
    {
    public:
        virtual void PutTask(MsgBase* pMsg) = 0;
        virtual void RemoveTasksFor(MsgObjectBase* obj) = 0;
    };

    class IMsgThreadServices : public Utils::IBasicInterface
    {
    public:
        virtual std::unique_ptr<ITimerThreadLink> AttachTimerThread(MsgThreadActivity& activity) = 0;
        virtual std::unique_ptr<IDelayTimer> CreateDelayTimer(MsgObject& owner) = 0;
        virtual std::unique_ptr<IMsgTaskPool> CreateTaskPool(MsgThread& thread, int maxWorkers,
                                                             Platform::Thread::Priority priority) = 0;
    };

    // Null restores the default (only while no message thread exists).
    void SetMsgThreadServices(IMsgThreadServices* pServices);
    IMsgThreadServices* GetMsgThreadServices();
}
