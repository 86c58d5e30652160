#pragma once

#include "ESS/Exception.h"
#include "Platform/Mutex.h"

namespace ESS
{
    namespace detail
    {
        // Serialises the hook list and the assertion path. Recursive: hooks,
        // stack providers and exit handles may raise or assert on the same thread.
        // Never destroyed, so a late assertion at process exit still finds it.
        Platform::MutexRecursive& ErrorMutex();

        // Runs the registered hooks on an assertion; the caller holds ErrorMutex().
        void ProcessHooksForAssertion(const BaseException& a);
    }
}
