#pragma once

// Waits for a waitable on a thread of its own, then posts a callback through
// a cross-thread reference.
//
// AsyncWaitable takes the waitable and returns the waiter. A waitable that
// supports breaking is waited on once without limit; any other is waited on
// in slices of m_pollIntervalMs. When the wait ends the callback is posted
// (AsyncCall), unless the waiter is being destroyed by then.
//
// Destroying the waiter posts no callback from then on; unless m_waitOnDestroy
// is set it breaks the wait (or stops the polling after the current slice);
// then it waits for the waiting thread to end and destroys the waitable.
//
// Threads: create and destroy the waiter on one thread; the waitable is used
// on the waiting thread, and Break() on the destroying thread.
//
// Fatal: a null waitable ("m_waitable"); an empty callback reference without
// a handler when the wait ends (see CrossThreadRef); an exception escaping the
// waitable on the waiting thread (through Platform::Thread).

#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Platform/Waitable.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/CrossThreadRef.h"

namespace Utils
{
    struct AsyncWaitableSetup
    {
        // Posted when the wait ends.
        CtRefImpl::CrossThreadRef<boost::function<void()>> m_callback;
        // Set: destroying the waiter waits for the waitable to end by itself.
        bool m_waitOnDestroy = false;
        // The length of each wait on a waitable that cannot be broken.
        std::uint32_t m_pollIntervalMs = 100;
        // Empty: "AsyncWaitable".
        std::string m_threadName;
    };

    std::unique_ptr<IVirtualDestroy> AsyncWaitable(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                   const AsyncWaitableSetup& setup);
}
