#pragma once

// The application's environment record: where its data lives. The
// process-wide one is made from the application set-up at its first use and
// never freed; any thread may ask for it once the set-up exists.
//
// Fatal: either function before the application set-up ("g_pAppSetup").

#include <memory>

#include <boost/filesystem/path.hpp>

namespace AppUtils
{
    struct AppEnv
    {
        boost::filesystem::path m_dataPath;
    };

    // A new record of the set-up's data folder.
    std::unique_ptr<AppEnv> CreateEnv();
    const AppEnv& AppEnvInstance();
}
