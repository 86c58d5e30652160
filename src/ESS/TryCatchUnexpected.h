#pragma once

// Fatal guard for thread bodies, entry points and destructors: runs a callable
// under Platform::OsTryCatch; an exception that escapes it ends the process
// through ESS::HaltOnUnexpected, naming `where`. Any thread may call it.

#include <string>

#include "ESS/ExceptionHooks.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Threads/Executor.h"

namespace ESS
{
    enum TryCatchStrategy
    {
        // Leaves the crash to the operating system where it allows maximum diagnostics.
        tcsPlatformDefault = 0,
        tcsAlwaysCatch = 1,
    };

    template <class F>
    void TryCatchUnexpected(const F& fn, TryCatchStrategy strategy, const std::wstring& where)
    {
        Utils::ExecuterWrapper<const F> executor(fn);
        const Platform::OsTryCatchType type =
            (strategy == tcsPlatformDefault) ? Platform::otcUnlessMaxDiagnostic : Platform::otcAlways;
        std::unique_ptr<Utils::ExceptionInfo> info = Platform::OsTryCatch(executor, type);
        if (info)
            HaltOnUnexpected(*info, where);
    }
}
