#pragma once

// A scope guard that ends the process when its scope lasts too long.
//
// Construction starts a watchdog thread ("RaiiWatchdog") that waits up to
// timeoutMs for the guard's destruction. On time-out it calls onTimeoutFn
// (there, on the watchdog thread) and then ends the process whatever that
// function did. Destroying the guard in time signals the thread and waits for
// it to end. A negative time-out becomes a large unsigned wait; -1 waits
// without limit.
//
// Threads: create and destroy the guard on one thread.
//
// Fatal: a time-out with an empty onTimeoutFn (onTimeoutFn && "Timeout in
// RaiiWatchdog"); any time-out after onTimeoutFn has run ("RaiiWatchdog failed!").

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace Utils
{
    class RaiiWatchdog : public IVirtualDestroy, boost::noncopyable
    {
    public:
        RaiiWatchdog(int timeoutMs, const boost::function<void()>& onTimeoutFn);
        ~RaiiWatchdog() override;

    private:
        // Unbound: made here, waited on by the watchdog thread.
        const boost::shared_ptr<ThreadSyncEvent> m_event;
        std::unique_ptr<IVirtualDestroy> m_thread;
    };
}
