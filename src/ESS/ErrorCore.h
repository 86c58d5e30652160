#pragma once

#include <chrono>
#include <mutex>

#include "ESS/Exception.h"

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
        std::recursive_mutex& ErrorMutex();

        // How long a second assertion waits for the first one to end the
        // process. The first one's hooks may wait for a lock the second's
        // thread holds (an assertion under the log root's lock), so after this
        // the second ends the process itself, without hooks.
        std::chrono::milliseconds SecondAssertionWait();
        void SetSecondAssertionWait(std::chrono::milliseconds wait); // tests

        // Runs the registered hooks on an assertion (no lock of the list held).
        void ProcessHooksForAssertion(const BaseException& a);
    }
}
