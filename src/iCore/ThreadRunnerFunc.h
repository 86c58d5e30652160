#pragma once

// ThreadRunnerFunc: the host of a message thread. Its host thread (named
// "Host" followed by the profile's name) makes the message thread on its own
// stack, runs the initialisation function there as a blocking call, and keeps
// the message thread until asked to stop. The constructor returns once the
// initialisation function has run (or, with a creationTimedOut flag, when the
// creation time-out passes); the destructor returns once the message thread
// has ended and the host thread has finished.
//
// Stop modes: 0, the host stops the message thread when asked; any other
// value, code on the message thread must stop it and the host only waits.
// A stop request is a flag, so it reaches the host whenever it gets there
// (also after a creation time-out, while initialisation still runs).
//
// Ownership: the creator owns the runner (also held by value in
// Utils::details::VirtDestroyHolder); the message thread lives and dies on the
// host thread, with its thread-owned objects.
//
// Threads: construct, JoinThread and destroy on one thread. Unless the profile
// skips thread checks, the created and done events are bound to that thread,
// and waiting on them from another thread is fatal.
//
// Fatal: an empty function ("m_runFn"); a negative time-out when used
// ("value >= 0"); creation not done in time without a flag ("Creation
// timeout"); a second join ("!m_threadJoined"); the message thread not ended
// within the join time-out when destroyed ("JoinThread() && \"Run timeout\"").
// An exception from the initialisation function goes to the message thread's
// processing, which ends the process.

#include <condition_variable>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Platform/Types.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace iCore
{
    class MsgThread;

    struct ThreadRunnerFuncProfile
    {
        int m_stopMode = 0;
        std::string m_name;
        Platform::Thread::Priority m_priority = Platform::Thread::LowPriority;
        int m_creationTimeoutMs = 0; // 0: without limit
        int m_joinTimeoutMs = 0;     // 0: without limit
        bool m_skipThreadChecks = false;
    };

    class ThreadRunnerFunc : public Platform::Thread
    {
    public:
        using RunFn = boost::function<void(MsgThread&)>;

        // fn: any callable taking MsgThread&. creationTimedOut may be null.
        template <class TFn>
        ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const TFn& fn, bool* creationTimedOut = nullptr)
            : Platform::Thread("Host" + profile.m_name, 0), m_profile(profile), m_runFn(fn)
        {
            StartHost(creationTimedOut);
        }

        ~ThreadRunnerFunc() override;

        // Asks the host to stop and waits up to the join time-out for the
        // message thread's end; true when it ended in time. Once only.
        bool JoinThread();

        // 0 gives defaultValue; negative is fatal.
        static Platform::dword Timeout(int value, Platform::dword defaultValue);

    protected:
        void run() override;

    private:
        void StartHost(bool* creationTimedOut);
        void RequestStop();
        void WaitForStopRequest();
        void CallRunFn(MsgThread& thread);
        void OnMsgThreadEnd(MsgThread& thread);

        const ThreadRunnerFuncProfile m_profile;
        const RunFn m_runFn; // set before the host starts; read only by it afterwards
        boost::shared_ptr<Utils::ThreadSyncEvent> m_createdEvent; // host to creator
        boost::shared_ptr<Utils::ThreadSyncEvent> m_doneEvent;    // host to destroyer
        Platform::Mutex m_stopMutex;
        std::condition_variable m_stopCondition; // with m_stopMutex
        bool m_stopRequested = false;            // guarded by m_stopMutex; destroyer to host
        bool m_threadJoined = false;             // the creating thread only
    };
}
