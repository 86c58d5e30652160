/*
 * Builds the environment record from the set-up's data folder and keeps one shared copy, made by
 * whichever thread asks first.
 */
#include "TesselAppSetup/AppEnv.h"

#include "TesselAppSetup/AppSetupInstance.h"

namespace AppUtils
{
    std::unique_ptr<AppEnv> CreateEnv()
    {
        auto env = std::make_unique<AppEnv>();
        env->m_dataPath = TesselAppSetup::AppSetupInstance().Paths().DataPath();
        return env;
    }

    const AppEnv& AppEnvInstance()
    {
        static const AppEnv* const g_pEnv = CreateEnv().release(); // lives until the process ends
        return *g_pEnv;
    }
}
