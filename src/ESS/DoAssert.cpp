#include <mutex>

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
        std::lock_guard<Platform::MutexRecursive> lock(detail::ErrorMutex());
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
