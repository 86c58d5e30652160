// The only file that sees the generated constants and the compile time: a new
// commit or CI run rebuilds this file alone.

#include "AppUtils/AppBuildInfo.h"

#include "AppUtils/BuildInfoGenerated.h"

namespace AppUtils
{
    const BuildInfo& CurrentBuildInfo()
    {
        static const BuildInfo info{SONVALE_BI_APP_DISPLAY_NAME,
                                    SONVALE_BI_VERSION,
                                    SONVALE_BI_BRAND_NAME,
                                    SONVALE_BI_CI_JOB_PATH,
                                    SONVALE_BI_BUILD_HOST,
                                    SONVALE_BI_COMMIT_ID,
                                    SONVALE_BI_BRANCH,
                                    SONVALE_BI_REVISION,
                                    SONVALE_BI_CI_BUILD_NUMBER,
                                    SONVALE_BI_APP_LONG_NAME,
                                    SONVALE_BI_CI_SERVER_URL,
                                    __DATE__,
                                    __TIME__};
        return info;
    }
}
