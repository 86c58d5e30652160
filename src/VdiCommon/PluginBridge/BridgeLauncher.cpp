#include "VdiCommon/PluginBridge/BridgeLauncher.h"

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Platform/DetachedProcess.h"
#include "Platform/OsVersion.h"
#include "Platform/Process.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"
#include "VdiCommon/PluginBridge/Definitions.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiCommon
{
    namespace PluginBridge
    {
        namespace
        {
            namespace fs = boost::filesystem;

            // How often the started process is looked at: its end before it
            // attaches is noticed this much later at most.
            constexpr int c_watchPeriodMs = 100;

            // The plug-in's directory with every link resolved: the install
            // path may be reached through a symbolic link.
            fs::path CanonicalPluginDir()
            {
                const fs::path dir = fs::path(Utils::ExeName::Instance().GetExeName()).parent_path();
                boost::system::error_code ec;
                const fs::path canonical = fs::canonical(dir, ec);
                return ec ? dir : canonical;
            }
        }

        BridgeLauncher::BridgeLauncher(QmLogV2::Log& log, const QString& shMemName, const EndedFn& onEnded)
            : iCore::MsgObject(iCore::MsgObject::OwnedByCreator),
              m_shMemName(shMemName),
              m_log(log, "Exec_prcLouncher", true, QmLogV2::ChildrenDetach::Forbidden),
              m_onEnded(onEnded),
              m_watchTimer(getMsgThread())
        {
            LaunchMediaExe();
        }

        BridgeLauncher::~BridgeLauncher() = default;

        void BridgeLauncher::LaunchMediaExe()
        {
            const fs::path dir = CanonicalPluginDir();
            const fs::path exe =
                dir / (Platform::OsVersion::IsOSWin() ? Definitions::c_mediaExeNameWin : Definitions::c_mediaExeNameMac);
            const std::wstring exeText = Utils::LocaleStringToUnicode(exe.native());

            // Something there that cannot be run (a directory, a file without
            // the x bit) counts as missing: no start is tried for it.
            if (!Platform::IsExecutableFile(exe.native()))
            {
                m_log.Add(QmLogV2::g_error, L"LaunchMediaExe: cannot find MediaExe file by path '{}'", exeText);
                iCore::CurrentMsgThread().Break();
                return;
            }

            const std::vector<std::string> args = {
                TesselAppSetup::AppSetupInstance().Params().GetVdiMode().ToString(),
                std::to_string(Platform::GetOwnPID()),
                m_shMemName.toLocal8Bit().toStdString(),
            };
            std::wstring argsText;
            for (const std::string& arg : args)
                argsText += (argsText.empty() ? L"" : L" ") + Utils::LocaleStringToUnicode(arg);
            m_log.Add(QmLogV2::g_info, L"LaunchMediaExe: launching MediaExe '{} {}'", exeText, argsText);

            // The segment's key file lies in this process's private folder,
            // which the media bridge's own TMPDIR does not name.
            std::vector<std::string> envSet;
            const std::string keyDir = QtSharedMemTransp::KeyFileDir();
            if (!keyDir.empty())
            {
                envSet.push_back("TMPDIR=" + keyDir);
                m_log.Add(QmLogV2::g_info, L"LaunchMediaExe: MediaExe gets TMPDIR={}",
                          Utils::LocaleStringToUnicode(keyDir));
            }
            Platform::DetachedStart start = Platform::StartDetachedProcess(exe.native(), args, dir.native(), envSet);
            if (!start.m_error.empty())
            {
                m_log.Add(QmLogV2::g_error, L"LaunchMediaExe: cannot launch MediaExe: {}", start.m_error);
                // Every new start would fail the same way.
                if (start.m_programFailed)
                {
                    iCore::CurrentMsgThread().Break();
                    return;
                }
                // Failed on its way to the program, which may even run: told
                // as an end, so that the owner may start anew; posted, as the
                // owner is still inside the call that builds us.
                PutFunctor([this]() { TellEnded(); });
                return;
            }
            m_process = std::move(start.m_watch);
            m_log.Add(QmLogV2::g_info, "LaunchMediaExe: success");
            if (!m_process.Valid())
            {
                m_log.Add(QmLogV2::g_warning,
                          L"WatchMediaExe: MediaExe pid {} cannot be watched ({}): its end before it attaches goes unnoticed",
                          m_process.Pid(), start.m_unwatched);
                return;
            }
            if (!start.m_noPidfd.empty())
                m_log.Add(QmLogV2::g_info, L"WatchMediaExe: MediaExe pid {} is watched by its pid and start time ({})",
                          m_process.Pid(), start.m_noPidfd);
            m_watchTimer.Start([this]() { Watch(); }, c_watchPeriodMs, true);
        }

        void BridgeLauncher::Watch()
        {
            if (!m_process.HasEnded())
                return;
            m_watchTimer.Stop();
            m_log.Add(QmLogV2::g_info, "WatchMediaExe: MediaExe pid {} has ended", m_process.Pid());
            TellEnded();
        }

        void BridgeLauncher::TellEnded()
        {
            if (m_onEnded)
                m_onEnded();
        }
    }
}
