#pragma once

// The crash reporter's operating-system services. This platform has no
// external monitor, segmentation-fault filter, crash dialog, dump or upload:
// those operations do nothing and say so in their results. Stateless; any
// thread.

#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include "CrashReporter/CrashHook.h"
#include "Platform/Exit.h"

namespace CrashReporter
{
    // What to take from a dump when its stack is read; nothing on this platform.
    struct StackExtractionParams
    {
    };

    bool InstallExtMonitor(const HookParams& params); // false
    bool InstallSegfaultFilter();                     // false
    void DisableOsCrashDialog();
    // Writes nothing; false.
    bool CreateCrashDump(const boost::filesystem::path& path, const Platform::SysExceptionInfoBase* info,
                         bool createDump);
    // Error texts: "Not supported", "Not implemented!".
    std::wstring SendCrashReport(const std::wstring& report, const std::vector<std::wstring>& files);
    std::wstring WaitForProcessEnd(int processId);
    // The stack text; empty.
    std::string GetStackTraceFromDump(const boost::filesystem::path& path, const StackExtractionParams& params);
    std::string CurrOsCrashHandlingMode(); // empty

    boost::filesystem::path GetUserDirectory();
    // The last write time, as local time (Linux keeps no creation time).
    boost::posix_time::ptime FileCreationTime(const boost::filesystem::path& path);
}
