#include <chrono>
#include <mutex>
#include <thread>

#include "ESS/Assert.h"
#include "ESS/ErrorCore.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/Exit.h"

namespace ESS
{
    bool DoAssert(const std::wstring& message, const CppLocation& location, bool runHooks)
    {
        Assertion assertion(message, location);
        // Held until the process is signalled: a second thread that asserts
        // meanwhile waits here and is ended by the same signal. Nothing but an
        // assertion takes it, so a thread that only raises never waits on the
        // hooks below.
        std::unique_lock<std::recursive_mutex> lock(detail::ErrorMutex(), std::try_to_lock);
        // Polled, not a timed lock: ThreadSanitizer does not see a timed
        // lock's acquire and would report its release.
        const auto giveUp = std::chrono::steady_clock::now() + detail::SecondAssertionWait();
        while (!lock.owns_lock() && std::chrono::steady_clock::now() < giveUp)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.try_lock();
        }
        if (!lock.owns_lock())
        {
            // The first assertion is stuck, maybe on a lock this thread
            // holds (so might an exit handle be): the process ends all the
            // same.
            Platform::ExitWithoutHandles(assertion.WhatMsg());
            return true;
        }
        SetExceptionStackTrace(assertion);
        // A hook may throw an ESS::HookRethrow to take the assertion over (the
        // timer thread's watchdog lets a hook suppress its report this way); it
        // leaves here with the mutex released and the process goes on.
        if (runHooks)
            detail::ProcessHooksForAssertion(assertion);
        Platform::ExitWithMessage(assertion.WhatMsg(), message, nullptr);
        return true;
    }
}
