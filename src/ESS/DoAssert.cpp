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
        // meanwhile waits here and is ended by the same signal.
        std::lock_guard<Platform::MutexRecursive> lock(detail::ErrorMutex());
        SetExceptionStackTrace(assertion);
        if (runHooks)
        {
            try
            {
                detail::ProcessHooksForAssertion(assertion);
            }
            catch (const HookRethrow&)
            {
                // A broken invariant is never recoverable: go on to the exit.
            }
        }
        Platform::ExitWithMessage(assertion.WhatMsg(), message, nullptr);
        return true;
    }
}
