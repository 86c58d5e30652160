/*
 * Ties the life of a message thread to a host thread through two events and a stop flag. StartHost
 * starts the host and waits for the created event, which run() signals after the initialisation
 * call. JoinThread raises the stop flag and waits for the done event, which is signalled when
 * run() leaves its scope and the message thread has ended.
 */
#include "iCore/ThreadRunnerFunc.h"

#include <mutex>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Utils/Memory/FuncRAII.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace iCore
{
    namespace
    {
        const Platform::dword c_unlimited = Utils::ThreadSyncEvent::c_waitForever;
    }

    void ThreadRunnerFunc::StartHost(bool* creationTimedOut)
    {
        ESS_ASSERT(m_runFn);
        if (creationTimedOut != nullptr)
            *creationTimedOut = false;

        const bool bind = !m_profile.m_skipThreadChecks;
        // Both events must exist before Start, since run() signals them from the host thread.
        m_createdEvent = boost::make_shared<Utils::ThreadSyncEvent>(bind);
        m_doneEvent = boost::make_shared<Utils::ThreadSyncEvent>(bind);

        Start(m_profile.m_priority);
        if (m_createdEvent->Wait(Timeout(m_profile.m_creationTimeoutMs, c_unlimited)))
            return;
        if (creationTimedOut == nullptr)
            ESS_HALT("Creation timeout");
        *creationTimedOut = true;
    }

    ThreadRunnerFunc::~ThreadRunnerFunc()
    {
        if (!m_threadJoined)
            ESS_ASSERT(JoinThread() && "Run timeout");
        // The host may still be destroying the message thread after "done".
        Platform::Thread::Wait();
    }

    bool ThreadRunnerFunc::JoinThread()
    {
        ESS_ASSERT(!m_threadJoined);
        RequestStop();
        const bool done = m_doneEvent->Wait(Timeout(m_profile.m_joinTimeoutMs, c_unlimited));
        // Set after a timed-out wait too, so the destructor does not join again and only waits for
        // the host thread.
        m_threadJoined = true;
        return done;
    }

    Platform::dword ThreadRunnerFunc::Timeout(int value, Platform::dword defaultValue)
    {
        ESS_ASSERT(value >= 0);
        // With an unlimited default, 0 waits without limit and 250 waits 250 ms.
        return value == 0 ? defaultValue : static_cast<Platform::dword>(value);
    }

    void ThreadRunnerFunc::RequestStop()
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = true;
        m_stopCondition.notify_all();
    }

    void ThreadRunnerFunc::WaitForStopRequest()
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        // The predicate catches a request made before the host got here, whose notification found
        // nobody waiting.
        m_stopCondition.wait(lock, [this]() { return m_stopRequested; });
    }

    void ThreadRunnerFunc::CallRunFn(MsgThread& thread)
    {
        m_runFn(thread);
    }

    void ThreadRunnerFunc::OnMsgThreadEnd(MsgThread& thread)
    {
        // Comes before the signal, so a successful join means the message thread has ended.
        thread.Wait(0, false);
        Utils::ThreadSyncEvent::Ready(m_doneEvent);
    }

    void ThreadRunnerFunc::run()
    {
        MsgThread thread(m_profile.m_name, m_profile.m_priority, true, 0);
        // Nothing stops the thread before this call is queued, so it runs.
        MsgThreadFnBlocked(thread, boost::bind(&ThreadRunnerFunc::CallRunFn, this, boost::ref(thread)));
        Utils::ThreadSyncEvent::Ready(m_createdEvent);

        WaitForStopRequest();
        // Declared after the thread, so it runs before the thread is destroyed.
        Utils::FuncRAII onEnd(boost::bind(&ThreadRunnerFunc::OnMsgThreadEnd, this, boost::ref(thread)));
        if (thread.IsRunning() && m_profile.m_stopMode == 0)
            thread.Break();
    }
}
