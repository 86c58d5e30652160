#include "Platform/OsTryCatch.h"

#include <exception>

namespace Platform
{
    Utils::AtomicInt g_osxDetected;
    Utils::AtomicInt g_osxAllowMaxDiagnostic;

    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor, OsTryCatchType type)
    {
        // Threads racing here store the same values, so no lock. Only macOS
        // allows maximum diagnostics, so on Linux the second flag stays 0.
        if (g_osxDetected.AtomicLoad() == 0)
            g_osxDetected.AtomicStore(1);

        const bool unguarded = (type == otcUnlessMaxDiagnostic) && g_osxAllowMaxDiagnostic.AtomicLoad() != 0;
        return TryCatchShared(executor, unguarded);
    }

    std::unique_ptr<Utils::ExceptionInfo> TryCatchShared(Utils::IExecutor& executor, bool runWithoutCatch)
    {
        if (runWithoutCatch)
        {
            executor.Execute();
            return nullptr;
        }

        try
        {
            executor.Execute();
        }
        catch (const std::exception& e)
        {
            // ESS exceptions are described by their WhatMsg(), others by what().
            return std::make_unique<Utils::ExceptionInfo>(e);
        }
        catch (...)
        {
            // Nothing can describe an object that is not a std::exception.
            std::terminate();
        }
        return nullptr;
    }
}
