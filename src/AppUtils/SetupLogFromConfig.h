#pragma once

// Replaces the default log directions ("tmp-file" and "mem-store") by the
// ones "config.ini" asks for, once at start-up, after the configuration, the
// application set-up and its paths exist:
//
//     std::unique_ptr<AppUtils::LogSetupInfo> info(new AppUtils::LogSetupInfo(
//         AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths())));
//
// Directions, in this order: "cout" (LogToCout), "file" (a CSV file where
// LogToFile points: plain text in debug mode, scrambled otherwise) and "udp"
// (LogToUdp "host:port", optionally ";off" to start it disabled). The records
// kept so far reappear in the new directions under "_" + their node path, the
// default temporary file is removed, and outside debug mode old log files are
// pruned to the log profile's limits (and by CleanFilesJson when given).
//
// Lifecycle: the first complete call is the only one that acts; later calls
// log a warning and return an empty LogSetupInfo. Destroying the returned
// object removes "udp" again. Threads: the start-up thread; concurrent first
// calls are not supported.
//
// Failures: a log file that cannot be started is written to the fallback
// debug log and leaves no "file" direction; bad configuration values never end
// the process.

#include <memory>
#include <string>

#include <QRegExp>
#include <QString>
#include <boost/filesystem/path.hpp>

#include "Utils/Base/BasicInterface.h"

namespace AppUtils
{
    class AppConfig;
    class AppPaths;

    struct LogSetupInfo : public Utils::IVirtualDestroy
    {
        // Full path of the log file opened; empty when there is none.
        std::wstring m_logFileName;
        // Holds what removes the "udp" direction; empty without one.
        std::shared_ptr<Utils::IVirtualDestroy> m_udpShutdown;
    };

    LogSetupInfo SetupLogFromConfig(const AppConfig& config, const AppPaths& paths);

    // LogNodes, or the built-in short (true) or long (false) level list.
    void SetLogLevels(const AppConfig& config, bool shortList);

    // Empty: no file logging (outside debug mode, also when the free space is
    // at or below the log profile's floor).
    boost::filesystem::path GetLogPathFromConfig(const AppConfig& config, const AppPaths& paths);

    // One plain "file" direction for the path, the early records carried over;
    // creation errors pass to the caller.
    void SetupLogToFile(const boost::filesystem::path& path);

    // Any name with a dot and then ext, case-insensitive.
    QRegExp MakeRegexpForFileExt(QString ext);
}
