#include "AppUtils/AppDebugMode.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Platform/PlatformServices.h"
#include "Utils/App/ExeName.h"

bool g_debugModeNoConsole = false;

namespace AppUtils
{
    namespace
    {
        // Written once by the first asker (start-up thread), read-only afterwards.
        bool g_debugModeComputed = false;
        bool g_debugMode = false;
    }

    bool AppDebugMode()
    {
        if (g_debugModeComputed)
            return g_debugMode;
        // A plain concatenation: the marker sits beside the executable whatever it is called.
        const std::string marker =
            std::filesystem::path(Utils::ExeName::Instance().GetExeName()).parent_path().string() + "/" + "debug.mode";
        struct stat info = {};
        const bool present = (::stat(marker.c_str(), &info) == 0);
        if (present && !g_debugModeNoConsole)
            Platform::ShowConsolWindow();
        g_debugMode = present;
        g_debugModeComputed = true;
        return g_debugMode;
    }
}
