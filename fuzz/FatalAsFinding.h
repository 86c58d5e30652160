#pragma once

// The fatal path ends with SIGTERM, which libFuzzer takes as a stop request
// and saves nothing; abort() makes it a finding. Every target calls this
// first for each input (only the first call installs anything).

#include <cstdlib>

#include "Platform/Exit.h"

inline void MakeFatalAFinding()
{
    static const Utils::NotificationHandle g_abortOnExit =
        Platform::SetExitHandle([](const Platform::ExitInformation&) { std::abort(); });
    (void)g_abortOnExit;
}
