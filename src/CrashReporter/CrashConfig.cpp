/*
 * Turns the command line and the application's configuration into the reporter's start-up result
 * and its process-wide Config. CrInitConfig applies the switches first and the configuration key
 * second. Both write to the one object behind GetConfig, which TraceEnabled reads.
 */
#include "CrashReporter/CrashConfig.h"

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "AppUtils/SwitchParser.h"
#include "ESS/Assert.h"
#include "Platform/PlatformServices.h"
#include "Utils/App/ArgStringList.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Text/LexicalCastV2.h"

namespace CrashReporter
{
    namespace
    {
        Utils::ArgStringList ProcessArgs()
        {
            const Utils::ExeName::CmdLine& cmd = Utils::ExeName::Instance().Main();
            return Utils::ArgStringList(cmd.argc, cmd.argv);
        }

        int GetCrashCount(const Utils::ArgStringList& args)
        {
            // This check has to precede pop_front, which needs an element to remove. The first
            // argument is the program name and is dropped so that parsing starts at the switches.
            ESS_ASSERT(args.size() > 0 && "command line should not be empty");

            Utils::ArgStringList rest(args);
            rest.pop_front();
            // On a parse error (a first argument that is no switch) the list is empty.
            const AppUtils::SwitchParserResult switches = AppUtils::ParseSwitches(rest.ToLocale());
            for (const AppUtils::CmdItem& item : switches.items)
            {
                // The comparison puts the dashes back in front of the parsed name, so
                // "cr-crash-count" is what matches here.
                if (Platform::PlatformShared::ToString(L"--" + item.name) != "--cr-crash-count")
                    continue;
                const std::size_t argc = item.values.size();
                ESS_ASSERT(argc == 1 && "wrong crash count switch");
                // The first matching switch decides and later repeats are not looked at. A value
                // of "3" gives 3, while "abc" falls back to the default 0.
                return LexicalCast<int>(item.values.front(), boost::optional<int>(0));
            }
            return 0;
        }
    }

    CrInitResult CrInitConfig(const AppUtils::AppConfig& config)
    {
        const Utils::ArgStringList args = ProcessArgs();
        if (Utils::ExistsInContValue(args, std::string("--cr-trace")))
            GetConfig().trace = true;

        CrInitResult result;
        // An "off" result does not cut the work short: the remaining switches and the
        // configuration key are still read, and acting on the flag is left to the caller.
        result.off = Utils::ExistsInContValue(args, std::string("--cr-off"));
        result.noProcess = Utils::ExistsInContValue(args, std::string("--cr-no-process"));
        result.send = Utils::ExistsInContValue(args, std::string("--cr-send"));
        result.crashCount = GetCrashCount(args);

        if (result.off)
            Utils::DebugLogFile::Write(std::wstring(L"Crash Reporter is disabled"), false);

        // Running this after "--cr-trace" is harmless to that switch, because SetupConfig only
        // raises flags and a false or absent key leaves trace as it was.
        SetupConfig(config);
        return result;
    }

    void SetupConfig(const AppUtils::AppConfig& config)
    {
        const boost::optional<std::string> value = config.GetRawValue("CrashReporterDebug");
        if (value && LexicalCast<bool>(*value))
        {
            GetConfig().debug = true;
            GetConfig().trace = true;
        }
    }

    Config& GetConfig()
    {
        static Config config;
        return config;
    }

    bool TraceEnabled()
    {
        return GetConfig().trace;
    }

    int GetCrashCountFromArgs()
    {
        return GetCrashCount(ProcessArgs());
    }
}
