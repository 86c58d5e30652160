#pragma once

// The process's one application set-up. AppSetupInstanceSet creates the
// configuration ("config.ini" of the parameters; it must exist only in
// Softphone mode) and then the set-up, once per process, on the start-up
// thread before other threads read it. When the set-up throws, nothing is
// published, and the configuration, which stays, keeps it from being tried
// again. AppSetupInstance gives the set-up itself, not a read-only view: the
// current brand is switched through it (BrandConfig() and its own lock).
//
// Fatal: a second call ("!g_pAppSetup"), a configuration that already exists
// ("!AppUtils::AppConfigInstanceInitialized()"), AppSetupInstance before the
// set-up exists ("g_pAppSetup").

#include "TesselAppSetup/AppSetup.h"

namespace TesselAppSetup
{
    AppSetup& AppSetupInstanceSet(const AppSetupParams& params);
    AppSetup& AppSetupInstance();
    bool AppSetupInstanceInitialized();
}
