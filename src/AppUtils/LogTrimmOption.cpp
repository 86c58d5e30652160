/*
 * Keeps one process-wide callback that supplies an option as text, and calls it afresh on each
 * request.
 */
#include "AppUtils/LogTrimmOption.h"

#include <mutex>

#include "Platform/Mutex.h"

namespace AppUtils
{
    namespace
    {
        Platform::Mutex g_providerMutex;
        LogTrimmOptionProvider g_provider; // guarded by g_providerMutex
    }

    void SetLogTrimmOptionProvider(const LogTrimmOptionProvider& provider)
    {
        std::lock_guard<Platform::Mutex> lock(g_providerMutex);
        g_provider = provider;
    }

    boost::optional<std::string> LogTrimmOption()
    {
        // Calling a copy after the lock is released lets a provider call SetLogTrimmOptionProvider
        // itself without a deadlock.
        LogTrimmOptionProvider provider;
        {
            std::lock_guard<Platform::Mutex> lock(g_providerMutex);
            provider = g_provider;
        }
        if (!provider)
            return boost::none;
        return provider();
    }
}
