/*
 * Tests how a crash report gets its file name, how the reports folder gets its version, and how
 * the reporter stops the process. The naming and version tests call CrUtils directly in the test
 * process. The failing calls end their process, so they run inside EXPECT_EXIT, where InitChild
 * has to come first to set the temporary directory and the executable's name. Parent and child
 * share one scratch directory, and m_owner tells which of them fills it and reads the log back.
 */
#include "CrashReporter/CrUtils.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReportFile.h"
#include "Support/ChildScratchDir.h"
#include "Utils/App/ExeName.h"

namespace
{
    namespace fs = std::filesystem;
    using namespace CrashReporter;

    const char* const c_utilsDirVar = "CR_UTILS_TEST_DIR";

    // Halt writes to the fallback debug log, which needs the executable's name
    // (once per process): those scenarios run in death-test children that find
    // the parent's directory through the environment, as in CrashHookTest.
    class CrUtilsTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // A child works in the parent's directory, where the file is already in place, so it
            // is left to the owner to create it.
            if (m_owner)
            {
                std::ofstream(m_dir / "tool.so") << "";
            }
        }

        // Runs once in the child, before the call under test. TMPDIR points at the scratch
        // directory because the halt test then looks for debug_log_tool.txt there.
        void InitChild() const
        {
            ::setenv("TMPDIR", m_dir.c_str(), 1);
            static std::string exe;
            // argv takes a pointer into this string's buffer, so the text is set before argv is
            // initialised. Both are static so that the pointer stays valid after this function
            // returns.
            exe = (m_dir / "tool.so").string();
            static char* argv[] = {exe.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        static boost::filesystem::path B(const fs::path& path) { return boost::filesystem::path(path.string()); }

        // Declared before m_dir and m_owner, which are initialised from it.
        ChildScratchDir m_scratch{c_utilsDirVar, "CrUtilsTest"};
        const fs::path m_dir = m_scratch.Path();
        const bool m_owner = m_scratch.Owner();
    };

    TEST_F(CrUtilsTest, ReportNameIsTheFirstFreeOneInACreatedFolder)
    {
        // Neither a nor b exists yet, so the call has to create two levels.
        const fs::path folder = m_dir / "a" / "b";
        const fs::path first = CrUtils::AllocateReportName(B(folder)).string();
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(folder, first.parent_path());
        ASSERT_TRUE(std::regex_match(first.filename().string(), std::regex(R"(crash-\d{6}-\d{6}\.crash)"))) << first;
        EXPECT_FALSE(fs::exists(first)); // only named, not created
    }

    TEST_F(CrUtilsTest, ClaimSeesTheCandidatesOfOneSecondInOrder)
    {
        // Whatever the second, the claim sees candidates 0, 1, 2, ... of one base.
        std::vector<fs::path> seen;
        const fs::path chosen = CrUtils::AllocateReportName(B(m_dir),
                                                            [&seen](const boost::filesystem::path& p)
                                                            {
                                                                seen.push_back(p.string());
                                                                // The size already counts this candidate: the first
                                                                // three are refused and the fourth, with suffix -3,
                                                                // is accepted.
                                                                return seen.size() == 4;
                                                            })
                                    .string();
        ASSERT_EQ(4u, seen.size());
        // Cuts the six characters of ".crash", which leaves the stem that the numbered names
        // extend.
        const std::string base = seen[0].string().substr(0, seen[0].string().size() - 6);
        EXPECT_EQ(base + ".crash", seen[0].string());
        EXPECT_EQ(base + "-1.crash", seen[1].string());
        EXPECT_EQ(base + "-2.crash", seen[2].string());
        EXPECT_EQ(base + "-3.crash", seen[3].string());
        EXPECT_EQ(seen[3], chosen);
    }

    // Without a claim a name is taken by any entry under it. The plain name
    // and the next four of every second the call may fall in are taken
    // beforehand, each by another kind of entry.
    TEST_F(CrUtilsTest, WithoutAClaimAnyEntryUnderANameTakesIt)
    {
        std::ofstream(m_dir / "target") << "x";
        const std::vector<std::string> stamps = CrashReportFile::StampsAhead();
        for (const std::string& stamp : stamps)
        {
            std::ofstream(m_dir / (stamp + ".crash")) << "x";
            fs::create_directory(m_dir / (stamp + "-1.crash"));
            // A dangling link: a check that follows links, as fs::exists does, would take this
            // name for a free one.
            fs::create_symlink(m_dir / "absent", m_dir / (stamp + "-2.crash"));
            fs::create_symlink(m_dir / "target", m_dir / (stamp + "-3.crash"));
            ASSERT_EQ(0, ::mkfifo((m_dir / (stamp + "-4.crash")).c_str(), 0600));
        }
        const std::string name = CrUtils::AllocateReportName(B(m_dir)).filename().string();
        // Cuts the one-digit suffix too: in a name ending in "-5.crash" the cut falls before "-5",
        // which leaves the bare stamp.
        const std::string stamp = name.substr(0, name.find(".crash") - 2);
        // A stamp that was not prepared would mean that the call met a second with nothing in its
        // way, and the suffix would then prove nothing.
        EXPECT_NE(std::find(stamps.begin(), stamps.end(), stamp), stamps.end()) << name;
        EXPECT_EQ(stamp + "-5.crash", name);
    }

    TEST_F(CrUtilsTest, VersionedPathAddsTheDevelopmentVersion)
    {
        const std::string version = AppUtils::AppBuildInfo().DevVersion();
        EXPECT_EQ("/var/reports/" + version, CrUtils::GetVersionedPath(B("/var/reports")).string());
        EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
    }

    TEST_F(CrUtilsTest, HaltWritesToStderrAndTheDebugLogThenEnds)
    {
        EXPECT_EXIT(
            {
                InitChild();
                CrUtils::Halt("cannot go on");
            },
            testing::KilledBySignal(SIGTERM), "^CrashReporter halt\ncannot go on\n");
        if (!m_owner)
            return;
        const std::string log = CrashReportFile::ReadAll(m_dir / "debug_log_tool.txt");
        // The expected text starts with a colon because the log puts something before the message,
        // so it is searched for and not compared with the whole file.
        EXPECT_NE(std::string::npos, log.find(": CrashReporter halt\ncannot go on")) << log;
    }

    TEST_F(CrUtilsTest, AssertHaltsOnlyOnFailure)
    {
        // Called in the test process itself, without InitChild: a true condition has to return, or
        // the test program would end here.
        CrUtils::Assert(true, "never shown");
        // An empty text drops the colon as well: the output is "Assertion" alone, against
        // "Assertion: folder" below.
        EXPECT_EXIT(
            {
                InitChild();
                CrUtils::Assert(false, "");
            },
            testing::KilledBySignal(SIGTERM), "^CrashReporter halt\nAssertion\n");
        EXPECT_EXIT(
            {
                InitChild();
                CrUtils::Assert(false, "folder");
            },
            testing::KilledBySignal(SIGTERM), "^CrashReporter halt\nAssertion: folder\n");
    }
}
