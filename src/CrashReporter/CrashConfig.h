#pragma once

// The crash reporter's switches and configuration: "--cr-trace", "--cr-off",
// "--cr-no-process", "--cr-send" and "--cr-crash-count <n>" on the command
// line (Utils::ExeName), and the key "CrashReporterDebug" of config.ini.
// Switches match whole arguments, case-sensitively; unknown ones are ignored.
//
// The Config object is created on first use and lives to the end of the
// process; its fields only go from false to true. Threads: set up during
// start-up on one thread, read later from any thread without a lock.
//
// Fatal: an empty command line (args.size() > 0 && "command line should not
// be empty"), a "--cr-crash-count" switch without exactly one value
// (argc == 1 && "wrong crash count switch"), and Utils::ExeName's own misuse.

#include "AppUtils/AppConfig.h"

namespace CrashReporter
{
    struct Config
    {
        bool debug = false; // "CrashReporterDebug" is true
        bool trace = false; // "--cr-trace" or debug
    };

    struct CrInitResult
    {
        bool off = false;       // "--cr-off"
        bool noProcess = false; // "--cr-no-process"
        bool send = false;      // "--cr-send"
        int crashCount = 0;     // "--cr-crash-count"; 0 when absent or not a number
    };

    // Reads the switches, then SetupConfig. "--cr-off" only writes
    // "Crash Reporter is disabled" to the fallback debug log and sets off.
    CrInitResult CrInitConfig(const AppUtils::AppConfig& config);
    // Reads "CrashReporterDebug"; a true value sets debug and trace.
    void SetupConfig(const AppUtils::AppConfig& config);

    Config& GetConfig();
    bool TraceEnabled();

    int GetCrashCountFromArgs();
}
