#pragma once

#include "ESS/Exception.h"
#include "Platform/Mutex.h"

namespace ESS
{
    namespace detail
    {
        // Serialises fatal assertions: the first one holds it until the process
        // is signalled, and any other waits here to be ended by that signal.
        // Only assertions take it; raising and the hook list never wait on it.
        // Recursive: hooks, stack providers and exit handles may assert on the
        // same thread. Never destroyed, so a late assertion at process exit
        // still finds it.
        Platform::MutexRecursive& ErrorMutex();

        // Runs the registered hooks on an assertion (no lock of the list held).
        void ProcessHooksForAssertion(const BaseException& a);
    }
}
