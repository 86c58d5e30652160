#include "VdiCommon/ProxyLib/citrix/citrixloader.h"

#include <exception>
#include <memory>
#include <vector>

#include <syslog.h>

#include "Citrix/QmVirtChannel/VdGlue.h"
#include "VdiCommon/ProxyLib/utils/LocalVars.h"
#include "VdiCommon/ProxyLib/utils/SoLoader.h"
#include "VdiCommon/ProxyLib/utils/envutils.h"
#include "VdiCommon/ProxyLib/utils/logger.h"
#include "VdiCommon/ProxyLib/utils/pathutils.h"
#include "VdiCommon/ProxyLib/utils/systemlog.h"

// The loader is built with hidden visibility; the entry points are what the
// client looks up.
#define SONSHIM_EXPORT __attribute__((visibility("default")))

LocalVars g_vars;
SoLoader* g_loader = nullptr;

namespace
{
    const char c_logFileName[] = "proxy_lib.log";
    const char c_defaultLogDir[] = "/tmp";
    const char c_thinOsLogDir[] = "/compat/linux/var/volatile/log/rovudevevavu";
    const char c_markerName[] = "debug.mode";

    std::unique_ptr<Utils::Logger> MakeLogger()
    {
        const std::string ownDir = Utils::GetParentPath(Utils::PathToCanonical(Utils::GetOwnLibraryPath()));
        if (!Utils::PathExists(ownDir + "/" + c_markerName))
            return nullptr;
        const std::string dir = Utils::IsThinOS() ? c_thinOsLogDir : c_defaultLogDir;
        return std::make_unique<Utils::Logger>(dir + "/" + c_logFileName);
    }
}

void Log(const std::string& text)
{
    static const std::unique_ptr<Utils::Logger> s_logger = MakeLogger();
    if (s_logger)
        s_logger->Write(text);
}

namespace
{
    // Set at the first load of the plug-in; g_loader then holds its result.
    bool g_loadTried = false;

    // The plug-in's names the entry points forward to.
    const char c_open[] = "DOpen";
    const char c_close[] = "DClose";
    const char c_info[] = "DInfo";
    const char c_poll[] = "DPoll";
    const char c_queryInformation[] = "DQueryInformation";
    const char c_setInformation[] = "DSetInformation";
    const char c_getLastError[] = "DGetLastError";
    const char* const c_forwardedNames[] = {c_open, c_close, c_info, c_poll, c_queryInformation, c_setInformation,
                                            c_getLastError};

    void ReportFailure(const std::exception& e)
    {
        Log(std::string("Failed: ") + e.what());
        Utils::SystemLog(LOG_WARNING, std::string("ProxyLib err '") + e.what() + "'");
    }
}

int TryExec(std::function<int()> call)
{
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        ReportFailure(e);
        return CLIENT_STATUS_SUCCESS;
    }
}

SoLoader* LoadTargetLibrary()
{
    if (g_loadTried)
        return g_loader;
    // Tried once: a retry at every poll would extend the environment again
    // each time until the host could start no program.
    g_loadTried = true;
    try
    {
        const std::string current = Utils::GetEnvVar(&Log, "LD_LIBRARY_PATH");
        const std::vector<std::string> dirs = Utils::AdditionalPaths(g_vars.GetModuleDirPath());
        const std::string value = Utils::AppendPathsSeparatedByColons(&Log, current, dirs);
        Utils::SetEnvVar(&Log, "LD_LIBRARY_PATH", value);
        std::unique_ptr<SoLoader> plugin(g_vars.LoadTargetLib());
        // A plug-in without one of them (a wrong or truncated install) fails
        // its load here, rather than have a later call of the missing one
        // answered as a success.
        for (const char* name : c_forwardedNames)
            static_cast<void>((*plugin)[name]); // throws with dlerror's text
        g_loader = plugin.release();
    }
    catch (const std::exception& e)
    {
        ReportFailure(e);
    }
    return g_loader;
}

namespace
{
    // The plug-in's function of that name, looked up anew at every call,
    // called with the arguments as they came. Without the plug-in the call
    // fails as the plug-in's own entry points do without a driver object.
    template <typename... Args>
    int Forward(const char* name, Args... args)
    {
        SoLoader* const plugin = LoadTargetLibrary();
        if (plugin == nullptr)
            return CLIENT_ERROR_NO_DRIVER_OBJECT;
        return TryExec([=] { return plugin->GetFunc<int(Args...)>(name)(args...); });
    }
}

extern "C" {

SONSHIM_EXPORT int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    return Forward(c_open, pVd, pOpen, pSize);
}

SONSHIM_EXPORT int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return Forward(c_close, pVd, pClose, pSize);
}

SONSHIM_EXPORT int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return Forward(c_info, pVd, pInfo, pSize);
}

SONSHIM_EXPORT int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Forward(c_poll, pVd, pPoll, pSize);
}

SONSHIM_EXPORT int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return Forward(c_queryInformation, pVd, pInfo, pSize);
}

SONSHIM_EXPORT int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return Forward(c_setInformation, pVd, pInfo, pSize);
}

SONSHIM_EXPORT int DriverGetLastError(VD* pVd, VDLASTERROR* pError)
{
    return Forward(c_getLastError, pVd, pError);
}

}  // extern "C"
