#pragma once

// The crash hook: once installed, the process's final exit notice (the exit
// path, after a fatal assertion) writes a crash report into the reports
// folder and then ends the process. On this platform the report file is the
// whole result: no dump, nothing is sent.
//
//     CrashReporter::HookParams params;
//     params.reportsFolder = CrashReporter::CrUtils::GetVersionedPath(folder);
//     CrashReporter::InstallHook(params);
//     CrashReporter::AttachFile(logPath, "log");
//
// The hook lives to the end of the process. Threads: any thread; one mutex
// serialises installation and the changes below, and the report takes a
// consistent copy of the attachments under it, then writes without it (so
// a thread that attaches a file while holding another lock never waits for
// a report that needs that lock). IsHookSet reads without it.
//
// Fatal: a second InstallHook ("g_pHook == 0"). A failure while the report is
// written ends the process through CrUtils::Halt.

#include <string>

#include <boost/filesystem/path.hpp>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"

namespace CrashReporter
{
    class WinHookMode : public Utils::ComparableT<WinHookMode>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(WinHookMode, (Off, 0), (Internal, 1), (Procdump, 2))
    };

    struct HookParams
    {
        bool reserved = false; // read by no operation on this platform
        boost::filesystem::path reportsFolder;
        bool createDump = false;
        int crashCount = 0;
        bool disableOsCrashDialog = false;
        WinHookMode mode;
    };

    struct AttachedFile
    {
        boost::filesystem::path path;
        std::string name;
    };

    void InstallHook(const HookParams& params);
    bool IsHookSet();

    // Each returns false, changing nothing, while no hook is installed.
    bool AttachFile(const boost::filesystem::path& path, const std::string& name);
    bool SetExtraInfo(const std::wstring& info);
    bool ResetCrashCount(int count);
}
