#pragma once

// Guarded execution: runs a piece of work and describes an exception that
// escapes it instead of letting it go on. Any thread may call these.
//
// A thrown object that is not a std::exception terminates the process at once.
// Where the platform allows maximum diagnostics (never on Linux), type
// otcUnlessMaxDiagnostic runs the work unguarded and leaves a crash to the
// operating system.

#include <memory>

#include "Utils/App/ExceptionInfo.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/Executor.h"

namespace Platform
{
    enum OsTryCatchType
    {
        otcAlways = 0,
        otcUnlessMaxDiagnostic = 1,
    };

    // Set once the platform check was made, and its result; both 0 at load.
    extern Utils::AtomicInt g_osxDetected;
    extern Utils::AtomicInt g_osxAllowMaxDiagnostic;

    // Null when the work finished without an exception.
    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor, OsTryCatchType type);

    // The catching itself; with runWithoutCatch an exception goes on to the caller.
    std::unique_ptr<Utils::ExceptionInfo> TryCatchShared(Utils::IExecutor& executor, bool runWithoutCatch);
}
