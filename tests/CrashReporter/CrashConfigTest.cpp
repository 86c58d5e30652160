/*
 * Checks what the crash reporter takes from the command line and from config.ini. A test gives
 * RunAndExit its arguments; the child sets up the command line, loads the configuration,
 * initialises the reporter and packs the results into its exit code. The parent builds the
 * expected number with the same Code function, so the two sides can't disagree about the bits.
 * Files are written by the owner of the scratch directory before the child starts, and the debug
 * log is read by the owner after it has ended.
 */
#include "CrashReporter/CrashConfig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "AppUtils/AppConfig.h"
#include "CrashReportFile.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Utils/App/ExeName.h"

namespace
{
    namespace fs = std::filesystem;

    // The environment variable through which a child finds the parent's scratch directory.
    const char* const c_configDirVar = "CRASH_CONFIG_TEST_DIR";

    // The command line, the configuration and the Config object are once per
    // process, so each scenario runs in a death-test child that exits with
    // its result as a code. The child runs as <dir>/tool.so with "config.ini"
    // beside it and <dir> as TMPDIR; the parent writes the files.
    class CrashConfigTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (m_owner)
            {
                std::ofstream(m_dir / "tool.so") << "";
            }
        }

        // Opening the stream truncates the file, so each call replaces the configuration of the
        // case before. In a child it does nothing and the parent's file stands.
        void WriteConfig(const std::string& bytes) const
        {
            if (m_owner)
                std::ofstream(m_dir / "config.ini", std::ios::binary) << bytes;
        }

        // Child side: the process's command line is tool.so and args.
        void InitExe(const std::vector<std::string>& args) const
        {
            ::setenv("TMPDIR", m_dir.c_str(), 1);
            // Both vectors are static because argv points into the strings of texts, and the
            // pointers have to outlive this function.
            static std::vector<std::string> texts;
            static std::vector<char*> argv;
            texts.assign(1, (m_dir / "tool.so").string());
            texts.insert(texts.end(), args.begin(), args.end());
            // Pointers are taken after the last insertion, since growing the vector could move the
            // strings.
            for (std::string& text : texts)
                argv.push_back(text.data());
            // The closing null is not counted in argc: with one argument argc is 2 and argv has 3
            // entries.
            argv.push_back(nullptr);
            Utils::ExeName::Init(static_cast<int>(texts.size()), argv.data(), "{", "}");
        }

        // Makes the configuration come from the scratch directory, where WriteConfig puts
        // config.ini.
        AppUtils::AppConfigParams Params() const
        {
            AppUtils::AppConfigParams params;
            params.m_dirPath = boost::filesystem::path(m_dir.string());
            return params;
        }

        // Child side: every result in one exit code.
        [[noreturn]] void RunAndExit(const std::vector<std::string>& args) const
        {
            // The command line comes first, then the configuration, then the reporter that is
            // initialised from it.
            InitExe(args);
            const AppUtils::AppConfig config(Params());
            const CrashReporter::CrInitResult res = CrashReporter::CrInitConfig(config);
            // The free functions must give the same trace flag and crash count as the
            // configuration object and the result. A mismatch sets bit 7, which no expected code
            // contains, so the case fails whatever its other bits are.
            const bool consistent = CrashReporter::TraceEnabled() == CrashReporter::GetConfig().trace &&
                                    CrashReporter::GetCrashCountFromArgs() == res.crashCount;
            // _Exit skips static destructors and exit handlers, so nothing run at exit can change
            // the code.
            std::_Exit(Code(res.off, res.noProcess, res.send, CrashReporter::GetConfig().trace,
                            CrashReporter::GetConfig().debug, res.crashCount) |
                       (consistent ? 0 : 128));
        }

        // One bit for each flag from bit 0 up, and the count from bit 5. Send, trace and a count
        // of 2 give 4 + 8 + 64 = 76. The count has to stay at 3 or below: 4 << 5 is 128, the bit
        // that reports a mismatch.
        static int Code(bool off, bool noProcess, bool send, bool trace, bool debug, int crashCount)
        {
            return int(off) | int(noProcess) << 1 | int(send) << 2 | int(trace) << 3 | int(debug) << 4 |
                   crashCount << 5;
        }

        ChildScratchDir m_scratch{c_configDirVar, "CrashConfigTest"};
        const fs::path m_dir = m_scratch.Path();
        const bool m_owner = m_scratch.Owner();
    };

    TEST_F(CrashConfigTest, SwitchesOfTheCommandLine)
    {
        struct Case
        {
            std::vector<std::string> args;
            int code;
        };
        // A count that is no number gives 0, the same as no switch at all, and unknown switches
        // are passed over.
        const Case cases[] = {
            {{}, Code(false, false, false, false, false, 0)},
            {{"--cr-trace"}, Code(false, false, false, true, false, 0)},
            {{"--CR-TRACE"}, Code(false, false, false, false, false, 0)},   // case-sensitive
            {{"--cr-trace=1"}, Code(false, false, false, false, false, 0)}, // whole argument
            {{"--cr-no-process", "--cr-send", "--other", "v"}, Code(false, true, true, false, false, 0)},
            {{"--cr-crash-count", "3"}, Code(false, false, false, false, false, 3)},
            {{"--cr-trace", "--cr-crash-count", "2", "--cr-send"}, Code(false, false, true, true, false, 2)},
            {{"--cr-crash-count", "x"}, Code(false, false, false, false, false, 0)},
            // The switch parser rejects a first argument that is no switch.
            {{"file.txt", "--cr-crash-count", "3"}, Code(false, false, false, false, false, 0)},
        };
        for (const Case& c : cases)
        {
            // Joins the arguments so that a failure shows which case it was.
            std::string shown;
            for (const std::string& arg : c.args)
                shown += arg + " ";
            EXPECT_EXIT(RunAndExit(c.args), testing::ExitedWithCode(c.code), "") << shown;
        }
    }

    TEST_F(CrashConfigTest, CrashCountSwitchNeedsExactlyOneValue)
    {
        // No value and two values both have to abort. A value that is present but no number is a
        // different case, which gives 0 in the test above.
        const std::vector<std::string> cases[] = {{"--cr-crash-count"}, {"--cr-crash-count", "1", "2"}};
        for (const std::vector<std::string>& args : cases)
        {
            EXPECT_DEATH(
                {
                    InitExe(args);
                    CrashReporter::GetCrashCountFromArgs();
                },
                FatalText("argc == 1 && \"wrong crash count switch\""))
                << args.size();
        }
    }

    TEST_F(CrashConfigTest, DebugKeyTurnsTracingOn)
    {
        struct Case
        {
            const char* file;
            int code;
        };
        // A true debug key sets both the trace and the debug bit, 8 + 16 = 24, though no trace
        // switch is given. Both "true" and "1" count as true, and LogToCout affects neither bit.
        const Case cases[] = {
            {"CrashReporterDebug = true\r\n", Code(false, false, false, true, true, 0)},
            {"CrashReporterDebug = 1\r\n", Code(false, false, false, true, true, 0)},
            {"CrashReporterDebug = false\r\n", Code(false, false, false, false, false, 0)},
            {"LogToCout = 1\r\n", Code(false, false, false, false, false, 0)},
        };
        for (const Case& c : cases)
        {
            WriteConfig(c.file);
            EXPECT_EXIT(RunAndExit({}), testing::ExitedWithCode(c.code), "") << c.file;
        }
    }

    TEST_F(CrashConfigTest, OffSwitchIsOnlyReportedAndLogged)
    {
        // Just bit 0 is expected: the reporter still initialises and returns normally, and leaves
        // it to the caller to act on the flag.
        EXPECT_EXIT(RunAndExit({"--cr-off"}), testing::ExitedWithCode(Code(true, false, false, false, false, 0)), "");
        if (!m_owner)
            return;
        // The literal is split after the byte order mark because C is a hex digit and would
        // otherwise be read as part of the \xBF escape. The whole file is compared, so the log
        // must hold this one line and nothing else.
        EXPECT_EQ("\xEF\xBB\xBF"
                  "Crash Reporter is disabled\n",
                  CrashReportFile::ReadAll(m_dir / "debug_log_tool.txt"));
    }
}
