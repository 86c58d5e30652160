/*
 * Installs the process's crash hook with settings drawn from the configuration and the application
 * set-up. Two checks come first, for an existing hook and then for the configuration switch, and a
 * refusal or a finished installation leaves one info line in the root log.
 */
#include "VdiCommon/VdiCrashHook.h"

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "CrashReporter/CrUtils.h"
#include "CrashReporter/CrashHook.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "TesselAppSetup/AppSetupInstance.h"

namespace VdiCommon
{
    void InstallCrashHook()
    {
        const QmLogV2::Log& log = QmLogV2::RootNode();
        // A hook set earlier in the process stays in force with its own folder and settings.
        if (CrashReporter::IsHookSet())
        {
            log.Add(QmLogV2::g_info, "InstallCrashHook: crash hook is already setup");
            return;
        }
        const AppUtils::AppConfig& config = AppUtils::AppConfigInstance();
        if (!config.m_vdiCrashHookEnabled.Value())
        {
            log.Add(QmLogV2::g_info, "InstallCrashHook: crash hook is disabled by config");
            return;
        }

        const TesselAppSetup::AppSetup& setup = TesselAppSetup::AppSetupInstance();
        const AppUtils::AppPaths& paths = setup.Paths();
        // The mode VdiModuleLodestar has a report folder of its own; other modes share
        // VdiAppReportPath.
        const boost::filesystem::path folder = setup.Params().m_appMode == AppUtils::TesselAppMode::VdiModuleLodestar
                                                   ? paths.VdiLodestarAppReportPath()
                                                   : paths.VdiAppReportPath();
        CrashReporter::HookParams params;
        params.reportsFolder = CrashReporter::CrUtils::GetVersionedPath(folder);
        params.createDump = config.m_fullCrashDump.Value();
        // Segfault filter.
        params.mode = CrashReporter::WinHookMode::Internal;
        CrashReporter::InstallHook(params);
        // Written after InstallHook has returned, so this line in the log marks a finished call.
        log.Add(QmLogV2::g_info, "InstallCrashHook: installed");
    }
}
