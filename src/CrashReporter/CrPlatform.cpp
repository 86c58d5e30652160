/*
 * Gives the crash reporter a platform layer made mostly of fixed answers, so callers can use it
 * without conditions of their own. Only the user directory and the file time are real lookups,
 * forwarded to Platform and Utils.
 */
#include "CrashReporter/CrPlatform.h"

#include "Platform/Directories.h"
#include "Utils/Files/FileSystem.h"

namespace CrashReporter
{
    bool InstallExtMonitor(const HookParams&)
    {
        return false;
    }

    bool InstallSegfaultFilter()
    {
        return false;
    }

    void DisableOsCrashDialog()
    {
    }

    bool CreateCrashDump(const boost::filesystem::path&, const Platform::SysExceptionInfoBase*, bool)
    {
        // With false the crash hook adds no "dump" attachment, so the report does not point to a
        // .dmp file that was not written.
        return false;
    }

    std::wstring SendCrashReport(const std::wstring&, const std::vector<std::wstring>&)
    {
        return L"Not supported";
    }

    std::wstring WaitForProcessEnd(int)
    {
        return L"Not implemented!";
    }

    std::string GetStackTraceFromDump(const boost::filesystem::path&, const StackExtractionParams&)
    {
        return std::string();
    }

    std::string CurrOsCrashHandlingMode()
    {
        return std::string();
    }

    boost::filesystem::path GetUserDirectory()
    {
        return Platform::GetUserDirectory();
    }

    boost::posix_time::ptime FileCreationTime(const boost::filesystem::path& path)
    {
        return Utils::FileLocalTime(path);
    }
}
