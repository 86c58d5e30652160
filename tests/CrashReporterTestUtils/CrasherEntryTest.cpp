/*
 * Starts the crasher's entry in a child process and judges it from outside, by its end, its output
 * and the files it leaves. The fixture's constructor lays out a folder, RunEntry() points the
 * child's data folder into it and returns a CrashChildEnd, and Reports() then searches that data
 * folder. Crashes that need no resource limit are rows of EntryCrashCase fed to one parameterized
 * test; the usage error and the limited runs have tests of their own. Reports() tells something
 * only after RunEntry(), because the child is what fills the data folder.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReporterTestUtils/CrashChild.h"
#include "CrashReporterTestUtils/CrashTexts.h"
#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"

// "CrasherEntry" run by the framework's start in a program of its own, one
// process per case: how each crash ends the process, what it writes to
// stderr and which crash report the hook leaves in the main application's
// versioned report folder.

namespace
{
    namespace fs = boost::filesystem;
    using testing::HasSubstr;

    // A folder of the test's own with a link to the runner and the debug
    // marker beside it (without it "/entry" is not honoured), and the user's
    // data and temporary folders.
    class CrasherEntryTest : public testing::Test
    {
    protected:
        // The order matters: the link and the marker both go into Bin(), so that folder has to
        // exist first. GoogleTest builds a new fixture object for each test and each parameter, so
        // this layout is made anew every time.
        CrasherEntryTest()
        {
            fs::create_directories(Bin());
            fs::create_symlink(fs::path(CRASHER_ENTRY_RUNNER), Runner());
            ScopedTempDir::WriteFile(Bin() / "debug.mode", "");
        }

        fs::path Bin() const { return m_dir.Path() / "bin"; }
        fs::path Runner() const { return Bin() / "CrasherEntryRunner"; }
        fs::path DataHome() const { return m_dir.Path() / "data"; }
        // The version comes from the build information linked into the test, so the path matches
        // only a child that reports the same DevVersion().
        fs::path ReportFolder() const
        {
            return DataHome() / "CrashReports" / AppUtils::AppBuildInfo().DevVersion();
        }

        // The entry's own arguments follow the two fixed ones: {"Assert", "iCore"} becomes "/entry
        // CrasherEntry Assert iCore". With the default empty limits the child gets no extra
        // resource limit from here.
        CrashChildEnd RunEntry(const std::vector<std::string>& entryArgs, const CrashChild::Limits& limits = {})
        {
            std::vector<std::string> args = {"/entry", "CrasherEntry"};
            args.insert(args.end(), entryArgs.begin(), entryArgs.end());
            // XDG_DATA_HOME has to name the same folder as DataHome(), or Reports() would search a
            // place the child never writes to.
            const std::vector<std::string> env = {
                "XDG_DATA_HOME=" + DataHome().string(), "TMPDIR=" + m_dir.Path().string(),
                // A processor fault must reach the process's own handling.
                "ASAN_OPTIONS=" + WithSanitizerOption("ASAN_OPTIONS", "handle_segv=0", ":"),
                "TSAN_OPTIONS=" + WithSanitizerOption("TSAN_OPTIONS", "handle_segv=0", " ")};
            return CrashChild::Run(Runner().string(), args, env, limits, m_dir.Path().string());
        }

        // Every crash report anywhere below the data folder.
        std::vector<fs::path> Reports() const
        {
            std::vector<fs::path> res;
            // The fixture does not create the data folder, so it is missing when the child wrote
            // nothing there. The directory iterator would throw on a missing path; here that case
            // counts as no reports.
            if (!fs::exists(DataHome()))
                return res;
            // The default-constructed iterator is the end mark. Directory order is unspecified, so
            // callers may rely on the number of reports but not on their order.
            for (fs::recursive_directory_iterator i(DataHome()), end; i != end; ++i)
            {
                if (i->path().extension() == ".crash")
                    res.push_back(i->path());
            }
            return res;
        }

        ScopedTempDir m_dir;
    };

    TEST_F(CrasherEntryTest, WrongArgumentCountPrintsTheUsageAndGivesMinusOne)
    {
        const std::string usage = std::string("Extra args: crash_type [thread_name]\n\n") + c_crasherInfo + "\n";
        // One count below and one above the accepted range of one or two arguments: none, and
        // three.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"Assert", "+u", "extra"}})
        {
            const CrashChildEnd end = RunEntry(args);
            ASSERT_FALSE(end.timedOut);
            EXPECT_TRUE(end.exited) << args.size() << " arguments: signal " << end.signal << "\n" << end.err;
            // The entry's -1 reaches the parent as its low eight bits: -1 & 0xFF = 255.
            EXPECT_EQ(end.exitCode, 255) << args.size() << " arguments";
            // The whole of stdout is compared, so any additional output there fails the test, not
            // just a changed usage text.
            EXPECT_EQ(end.out, usage) << args.size() << " arguments";
        }
        // Both runs share this fixture's data folder, so one look after the loop covers them both.
        EXPECT_TRUE(Reports().empty());
    }

    // One row: the arguments for the entry and the end they must lead to. The parts are plain
    // substrings, each looked for on its own, so their order in the output is not checked.
    struct EntryCrashCase
    {
        // Becomes the last part of the test's name, so it must be unique among the rows and hold
        // only letters, digits and underscores.
        const char* name;
        std::vector<std::string> args;
        int signal;
        std::vector<std::string> stderrParts;
        // Texts of the crash report; empty: no report is written.
        std::vector<std::string> reportParts;
    };

    class CrasherEntryCrashTest : public CrasherEntryTest, public testing::WithParamInterface<EntryCrashCase>
    {
    };

    TEST_P(CrasherEntryCrashTest, EndsAsTheCrashTypeDemands)
    {
        const EntryCrashCase& c = GetParam();
        const CrashChildEnd end = RunEntry(c.args);
        ASSERT_FALSE(end.timedOut);
        EXPECT_FALSE(end.exited) << "exit code " << end.exitCode << "\n" << end.err;
        EXPECT_EQ(end.signal, c.signal) << end.err;
        for (const std::string& part : c.stderrParts)
            EXPECT_THAT(end.err, HasSubstr(part));

        const std::vector<fs::path> reports = Reports();
        // The return matters: without it these rows would run into the demand for exactly one
        // report below.
        if (c.reportParts.empty())
        {
            EXPECT_TRUE(reports.empty());
            return;
        }
        // An ASSERT, because reports[0] is read next and must exist. Exactly one also rules out a
        // second report for the same crash.
        ASSERT_EQ(reports.size(), 1u) << end.err;
        // Reports() searches the whole data folder, so a report in the wrong place is found and
        // fails here with its path instead of looking like a missing one.
        EXPECT_EQ(reports[0].parent_path(), ReportFolder());
        const std::string report = CrashChild::ReadAll(reports[0].string());
        EXPECT_THAT(report, HasSubstr("[cr-section-text]"));
        for (const std::string& part : c.reportParts)
            EXPECT_THAT(report, HasSubstr(part));
    }

    const std::string c_entryFatal = FatalMessage(c_crashTextUtf8);
    // The location that follows tells which handler caught the exception. Rows append it with
    // "\n", which pins its end: "Crasher\n" does not match a longer name that merely starts with
    // "Crasher".
    const std::string c_entryHalt = "Halt on unexpected exception at location ";

    // Three kinds of end appear here. SIGTERM rows go through the program's own fatal exit and
    // leave a report; the SIGABRT row (UDT) and the SIGSEGV rows (AV) leave none, so their last
    // list is empty. A row for a new crash type must state its report texts, or the test demands
    // that no report exists.
    INSTANTIATE_TEST_SUITE_P(
        Types, CrasherEntryCrashTest,
        testing::Values(
            EntryCrashCase{"Assert", {"Assert"}, SIGTERM, {c_entryFatal}, {c_crashTextUtf8}},
            EntryCrashCase{"AssertOnICore",
                           {"Assert", "iCore"},
                           SIGTERM,
                           {c_entryFatal, "in thread iCoreCrasherThread"},
                           {c_crashTextUtf8}},
            EntryCrashCase{"Std", {"std"}, SIGTERM, {c_entryHalt + "Utils::AppEntry::Run\n"}, {"Winter is coming"}},
            EntryCrashCase{
                "StdOnProtected", {"std", "+p"}, SIGTERM, {c_entryHalt + "Crasher\n"}, {c_entryHalt + "Crasher\n"}},
            EntryCrashCase{"StdOnUnprotected",
                           {"std", "+u"},
                           SIGTERM,
                           {c_entryHalt + "Platform::Thread\n"},
                           {c_entryHalt + "Platform::Thread\n"}},
            EntryCrashCase{"Ess",
                           {"ESS"},
                           SIGTERM,
                           {c_entryHalt + "Utils::AppEntry::Run\n", "CustomException"},
                           {c_crashTextUtf8}},
            EntryCrashCase{"InsideQt",
                           {"InsideQt"},
                           SIGTERM,
                           {c_entryHalt + "Utils::AppEntry::Run\n", "No return!"},
                           {"No return!"}},
            EntryCrashCase{"LogAlive", {"LogAlive"}, SIGTERM, {") is dead\n<<<"}, {") is dead"}},
            // A name outside the table leaves the entry as the enum's exception.
            EntryCrashCase{"UnknownType",
                           {"assert", "+p"},
                           SIGTERM,
                           {c_entryHalt + "Utils::AppEntry::Run\n", ") does not have value of assert"},
                           {") does not have value of assert"}},
            EntryCrashCase{"Udt", {"UDT"}, SIGABRT, {"terminate called after throwing"}, {}},
            EntryCrashCase{"Av", {"AV"}, SIGSEGV, {}, {}},
            EntryCrashCase{"AvOnICore", {"AV", "iCore"}, SIGSEGV, {}, {}}),
        [](const testing::TestParamInfo<EntryCrashCase>& param) { return std::string(param.param.name); });

    // Exhausting the stack or the address space needs a limit on them, which
    // a sanitized program ignores; those runs are for plain builds.
    TEST_F(CrasherEntryTest, StackOverflowEndsInAProcessorFault)
    {
        if (c_crashChildSanitized)
            GTEST_SKIP() << "stack limits do not hold under a sanitizer";
        // 4 * 1024 * 1024 = 4194304 bytes, a 4 MiB stack, so the overflow comes soon even where
        // the inherited limit is large or absent.
        const CrashChildEnd end = RunEntry({"StackOverflow"}, {{RLIMIT_STACK, 4 * 1024 * 1024}});
        ASSERT_FALSE(end.timedOut);
        EXPECT_FALSE(end.exited) << "exit code " << end.exitCode << "\n" << end.err;
        EXPECT_EQ(end.signal, SIGSEGV) << end.err;
        EXPECT_TRUE(Reports().empty());
    }

    TEST_F(CrasherEntryTest, OutOfMemoryEndsInTheUnexpectedExceptionHalt)
    {
        if (c_crashChildSanitized)
            GTEST_SKIP() << "address-space limits do not hold under a sanitizer";
        // Without a host hook DoubleOutOfMem is OutOfMem.
        for (const char* type : {"OutOfMem", "DoubleOutOfMem"})
        {
            // 1024 * 1024 * 1024 = 1073741824 bytes, 1 GiB of address space. The cast makes the
            // whole product an rlim_t, so a larger limit, such as 2 GiB, would not overflow int.
            const CrashChildEnd end = RunEntry({type}, {{RLIMIT_AS, rlim_t(1024) * 1024 * 1024}});
            ASSERT_FALSE(end.timedOut) << type;
            EXPECT_FALSE(end.exited) << type << ": exit code " << end.exitCode << "\n" << end.err;
            EXPECT_EQ(end.signal, SIGTERM) << type << "\n" << end.err;
            EXPECT_THAT(end.err, HasSubstr(c_entryHalt + "Utils::AppEntry::Run\n")) << type;
            EXPECT_THAT(end.err, HasSubstr("bad_alloc")) << type;
        }
    }
}
