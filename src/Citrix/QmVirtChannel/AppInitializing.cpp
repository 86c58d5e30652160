#include "Citrix/QmVirtChannel/AppInitializing.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AppStart/AppStart.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/AppDebugMode.h"
#include "AppUtils/CleanFiles.h"
#include "AppUtils/LogAbnormalExit.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/Shared/Constants.h"
#include "ESS/Assert.h"
#include "Platform/PlatformServices.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "QmMeta/SmartEnum.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupParams.h"
#include "Tests/Citrix/Client/TestEchoServer.h"
#include "Utils/App/ExeName.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Text/LexicalCastV2.h"
#include "VdiCommon/PluginBridge/PluginBridgeEx.h"
#include "VdiCommon/Unix/AppInit_Unix.h"
#include "VdiCommon/VdiCrashHook.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        namespace
        {
            // What the start-up runs, selected by the raw key of that name.
            class CitrixClientEntryPoint : public QmMeta::SmartEnum
            {
                QMMETA_SMART_ENUM_BODY(CitrixClientEntryPoint, (Undefined, 0), (CitrixVirtChannelEchoTest, 1),
                                       (StartVdiMediaBridge, 2))
            };

            constexpr std::uint32_t c_reportFilesKept = 16;
            constexpr std::uint32_t c_reportSizeKeptMb = 20;

            // Set once the start-up got past the channel's open: from there on
            // it has begun to make the process-wide objects, which cannot be
            // made twice. Client's thread only.
            bool g_startUpBegun = false;

            // Notes the process's abnormal end; never destroyed. Volatile: the
            // pointer is never read, and without it the store may be dropped,
            // leaving the object unreachable (a leak to LeakSanitizer).
            AppUtils::LogAbnormalExit* volatile g_pAbnormalExit = nullptr;

            // A kept object that logs its release, so the order in which the
            // core lets go of the start-up's objects shows in the log.
            class KeptObject : public Utils::IVirtualDestroy
            {
            public:
                KeptObject(const char* pName, std::unique_ptr<Utils::IVirtualDestroy> object)
                    : m_pName(pName), m_object(std::move(object))
                {
                }

                ~KeptObject() override
                {
                    const QmLogV2::Log& log = QmLogV2::RootNode();
                    log.Add(QmLogV2::g_info, "Releasing {}", m_pName);
                    m_object.reset();
                    log.Add(QmLogV2::g_info, "Released {}", m_pName);
                }

            private:
                const char* const m_pName;
                std::unique_ptr<Utils::IVirtualDestroy> m_object;
            };

            void Keep(DriverCoreBase& core, const char* pName, std::unique_ptr<Utils::IVirtualDestroy> object)
            {
                core.AddClientObject(std::make_unique<KeptObject>(pName, std::move(object)));
            }

            // Exact, case-sensitive names; any other text keeps the bridge.
            CitrixClientEntryPoint SelectEntry(const AppUtils::AppConfig& config)
            {
                CitrixClientEntryPoint entry(CitrixClientEntryPoint::StartVdiMediaBridge);
                const boost::optional<std::string> raw = config.GetRawValue("CitrixClientEntryPoint");
                if (raw)
                {
                    CitrixClientEntryPoint named;
                    if (named.FromString(*raw, false))
                        entry = named;
                }
                return entry;
            }
        }

        int AppInitializing(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
        {
            const QmLogV2::Log& log = QmLogV2::RootNode();
            log.Add(QmLogV2::g_info, "InitializeDriver entered");
            if (g_startUpBegun)
            {
                log.Add(QmLogV2::g_error, "DriverOpen after DriverClose is not supported in one process");
                return CLIENT_ERROR_DRIVER_NOT_OPEN;
            }

            const CitrixResult status = InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
            if (status != CLIENT_STATUS_SUCCESS)
            {
                log.Add(QmLogV2::g_info, "InitializeDriver, failed: {}", status);
                return status;
            }
            g_startUpBegun = true;
            ESS_ASSERT(QmVirtualChannelDriverIsValid());
            DriverCoreBase& core = GetQmVirtualChannelDriver();

            // From here the core takes the packets the client delivers.
            pVd->pPrivate = reinterpret_cast<void*>(Shared::Constants::c_qmDriverMarker);
            log.Add(QmLogV2::g_info, "pVd->pPrivate={}", pVd->pPrivate);

            // The client's process must not get a console window.
            g_debugModeNoConsole = true;
            Keep(core, "framework start-up",
                 AppStartWithAsyncDest(VdiCommon::AppPath::GetArgc(), VdiCommon::AppPath::GetArgv()));
            g_pAbnormalExit = new AppUtils::LogAbnormalExit("module_last_abnormal_exit.txt");
            log.Add(QmLogV2::g_info, "CreateDriver, StartUp done.");

            // The framework recorded the plug-in's path as the executable's.
            const boost::filesystem::path pluginDir =
                boost::filesystem::path(Utils::ExeName::Instance().GetExeName()).parent_path();
            const TesselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TesselAppMode::VdiModule,
                                                        TesselAppSetup::VdiMode::Citrix, pluginDir);
            const TesselAppSetup::AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(params);

            AppUtils::CleanFilesData reports;
            reports.DirPath = setup.Paths().ReportPath();
            reports.RemainFilesCnt = c_reportFilesKept;
            reports.MaxFilesSizeMb = c_reportSizeKeptMb;
            const std::int32_t removed = AppUtils::CleanFiles(reports, setup.Paths());
            log.Add(QmLogV2::g_info, "Clean path '{}' result: {}", reports.DirPath.string(), removed);

            VdiCommon::InstallCrashHook();
            log.Add(QmLogV2::g_info, "CreateDriver, Config instantiated.");

            const AppUtils::AppConfig& config = AppUtils::AppConfigInstance();
            Keep(core, "logging set-up",
                 std::make_unique<AppUtils::LogSetupInfo>(AppUtils::SetupLogFromConfig(config, setup.Paths())));
            log.Add(QmLogV2::g_info, "CreateDriver, Log instantiated.");

            // Not a boolean: the conversion's exception leaves the start-up.
            const boost::optional<std::string> showConsole = config.GetRawValue("CitrixModuleShowConsole");
            if (showConsole && LexicalCast<bool>(*showConsole))
                Platform::ShowConsolWindow();
            log.Add(QmLogV2::g_info, "CreateDriver, Driver accessible.");

            const CitrixClientEntryPoint entry = SelectEntry(config);
            log.Add(QmLogV2::g_info, "Entry: {}", entry.ToString());
            switch (entry.CastToInt())
            {
            case CitrixClientEntryPoint::StartVdiMediaBridge:
                Keep(core, "bridge", VdiCommon::PluginBridge::StartBridge());
                break;
            case CitrixClientEntryPoint::CitrixVirtChannelEchoTest:
                Keep(core, "echo server", ::Tests::Citrix::Client::CreateEchoServer());
                break;
            default:
                // The channel stays open and idle until the client closes it.
                log.Add(QmLogV2::g_warning, "Entry: Undefined: nothing started");
                break;
            }
            return CLIENT_STATUS_SUCCESS;
        }
    }
}
