/*
 * Runs a timed wait on a second thread and turns an expired wait into a halt, with one shared
 * event as the only link between guard and thread.
 */
#include "Utils/Threads/RaiiWatchdog.h"

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Platform/Types.h"
#include "Utils/Threads/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        void Watch(const boost::shared_ptr<ThreadSyncEvent>& event, Platform::dword timeoutMs,
                   const boost::function<void()>& onTimeoutFn)
        {
            if (event->Wait(timeoutMs))
                return;
            ESS_ASSERT(onTimeoutFn && "Timeout in RaiiWatchdog");
            onTimeoutFn();
            ESS_HALT("RaiiWatchdog failed!");
        }
    }

    RaiiWatchdog::RaiiWatchdog(int timeoutMs, const boost::function<void()>& onTimeoutFn)
        : m_event(boost::make_shared<ThreadSyncEvent>(false))
    {
        // The lambda captures this copy instead of the guard, so the watchdog thread never touches
        // guard members.
        const boost::shared_ptr<ThreadSyncEvent> event = m_event;
        // -1 becomes ThreadSyncEvent::c_waitForever.
        const auto timeout = static_cast<Platform::dword>(timeoutMs);
        m_thread = CreateThreadRunFn([event, timeout, onTimeoutFn]() { Watch(event, timeout, onTimeoutFn); },
                                     "RaiiWatchdog");
    }

    RaiiWatchdog::~RaiiWatchdog()
    {
        // The signal must come before the reset, which waits for the thread; reversed, the wait
        // would run into the time-out.
        ThreadSyncEvent::Ready(m_event);
        m_thread.reset();
    }
}
