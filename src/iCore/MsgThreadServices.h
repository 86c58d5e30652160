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
// no task pool) serve.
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
#include "Utils/AtomicInt.h"
#include "Utils/BasicInterface.h"

namespace iCore
{
    class MsgBase;
    class MsgObject;
    class MsgObjectBase;
    class MsgThread;
    class IMsgTimer; // the timer interface the timer thread drives

    // What a message thread publishes for the timer thread's freeze watchdog.
    // The current message is shared with the loop and changed and read under
    // m_curMsgMutex (a leaf lock), so the watchdog can name it while the loop
    // may be finishing it; the loop deletes it only after taking it back.
    class MsgThreadActivity
    {
    public:
        Utils::AtomicInt m_msgCounter; // relaxed: a heartbeat, orders nothing

        void SetCurrentMsg(const boost::shared_ptr<MsgBase>& msg);
        // Hands the current message back (null when there is none).
        boost::shared_ptr<MsgBase> TakeCurrentMsg();
        // The current message's TypeName(); empty when there is none.
        std::string CurrentMsgTypeName() const;

    private:
        mutable Platform::Mutex m_curMsgMutex;
        boost::shared_ptr<MsgBase> m_curMsg; // guarded by m_curMsgMutex
    };

    class ITimerManager : public Utils::IBasicInterface
    {
    public:
        virtual void TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated) = 0;
        virtual void TimerStop(IMsgTimer* timer) = 0;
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
