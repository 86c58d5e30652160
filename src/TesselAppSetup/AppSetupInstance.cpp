/*
 * Creates the configuration and then the set-up that reads it, and hands out the one instance
 * through a plain pointer that is never freed.
 */
#include "TesselAppSetup/AppSetupInstance.h"

#include "AppUtils/AppConfig.h"
#include "ESS/Assert.h"

namespace TesselAppSetup
{
    namespace
    {
        AppSetup* g_pAppSetup = nullptr; // written once on the start-up thread
    }

    AppSetup& AppSetupInstanceSet(const AppSetupParams& params)
    {
        ESS_ASSERT(!g_pAppSetup);
        ESS_ASSERT(!AppUtils::AppConfigInstanceInitialized());

        AppUtils::AppConfigParams cfgParams;
        cfgParams.m_configPath = params.m_configPath;
        cfgParams.m_dirPath = params.m_dirPath;
        cfgParams.m_mustExist = params.m_appMode == AppUtils::TesselAppMode::Softphone;
        AppUtils::AppConfigInstanceSet(cfgParams);

        // The configuration must exist by now, because the constructor reads its options. The
        // pointer is set only after the constructor returns, so code running inside it cannot call
        // AppSetupInstance() yet.
        g_pAppSetup = new AppSetup(params);
        return *g_pAppSetup;
    }

    AppSetup& AppSetupInstance()
    {
        ESS_ASSERT(g_pAppSetup);
        return *g_pAppSetup;
    }

    bool AppSetupInstanceInitialized()
    {
        return g_pAppSetup != nullptr;
    }
}
