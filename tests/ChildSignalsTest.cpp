// Programs that the tests start begin with the default signal dispositions
// and an empty signal mask, whatever the test's process was given: a test run
// under nohup would otherwise start children that SIGHUP cannot end.

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CrashReporterTestUtils/CrashChild.h"
#include "Support/ChildProgram.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedTempDir.h"

namespace
{
    using testing::Contains;
    using testing::ElementsAre;
    using testing::StartsWith;

    const char c_noneBlocked[] = "SigBlk: 0000000000000000";
    const char c_noneIgnored[] = "SigIgn: 0000000000000000";

    // The bits (n - 1 for signal n) of the signals a program can handle in a
    // /proc status mask. The C library keeps two signals below SIGRTMIN for
    // itself, out of programs' reach, and its posix_spawn leaves them ignored
    // in every child: they are left out.
    std::uint64_t ProgramSignals()
    {
        std::uint64_t bits = 0;
        for (int sig = 1; sig <= 64; ++sig)
        {
            sigset_t set;
            if (::sigemptyset(&set) == 0 && ::sigaddset(&set, sig) == 0)
                bits |= std::uint64_t(1) << (sig - 1);
        }
        return bits;
    }

    // A /proc status's masks of blocked and ignored signals, of those a
    // program can handle, as "SigBlk: <hex>" and "SigIgn: <hex>".
    std::vector<std::string> SignalMasks(const std::string& status)
    {
        std::vector<std::string> masks;
        std::istringstream lines(status);
        for (std::string line; std::getline(lines, line);)
        {
            const std::string name = line.substr(0, line.find(':'));
            if (name != "SigBlk" && name != "SigIgn")
                continue;
            char hex[17];
            std::snprintf(hex, sizeof(hex), "%016llx",
                          static_cast<unsigned long long>(std::stoull(line.substr(name.size() + 1), nullptr, 16) &
                                                          ProgramSignals()));
            masks.push_back(name + ": " + hex);
        }
        return masks;
    }

    // What a test's process may be given: SIGHUP ignored as under nohup,
    // SIGINT as in a background job of a script, SIGUSR1 blocked (in the
    // calling thread, which starts the children). The destructor puts back
    // what was there.
    class GivenSignals
    {
    public:
        GivenSignals()
        {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGHUP, &ignore, &m_hup);
            ::sigaction(SIGINT, &ignore, &m_int);
            sigset_t blocked;
            ::sigemptyset(&blocked);
            ::sigaddset(&blocked, SIGUSR1);
            ::pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
        }

        ~GivenSignals()
        {
            ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
            ::sigaction(SIGINT, &m_int, nullptr);
            ::sigaction(SIGHUP, &m_hup, nullptr);
        }

        GivenSignals(const GivenSignals&) = delete;
        GivenSignals& operator=(const GivenSignals&) = delete;

    private:
        struct sigaction m_hup{};
        struct sigaction m_int{};
        sigset_t m_mask{};
    };

    TEST(ChildSignalsTest, ChildrenStartWithTheDefaultsWhateverTheTestWasGiven)
    {
        const ScopedTempDir dir;
        const std::string cat = "/bin/cat";
        const std::vector<std::string> ownStatus = {"/proc/self/status"};
        const struct
        {
            const char* name;
            std::function<std::string()> run; // the child's output
        } starters[] = {
            {"ChildProgram (posix_spawn)",
             [&] {
                 ChildProgram child(cat, ownStatus);
                 EXPECT_EQ(0, child.Wait());
                 std::string out;
                 for (const std::string& line : child.Lines())
                     out += line + "\n";
                 return out;
             }},
            {"CrashChild (fork and exec)",
             [&] {
                 const CrashChildEnd end = CrashChild::Run(cat, ownStatus, {}, {}, dir.Path().string());
                 EXPECT_TRUE(end.exited && end.exitCode == 0) << end.err;
                 return end.out;
             }},
        };
        const GivenSignals given;
        for (const auto& starter : starters)
        {
            SCOPED_TRACE(starter.name);
            EXPECT_THAT(SignalMasks(starter.run()), ElementsAre(c_noneBlocked, c_noneIgnored));
        }
    }

    // Set in a copy of this program: the in-process case below gives the
    // copy GivenSignals for good, before the test main starts the
    // own-process case after it.
    const char c_givenSignalsVar[] = "SONVALE_TEST_GIVEN_SIGNALS";

    TEST(GivenSignalsTest, KeptForTheRestOfTheCopy)
    {
        if (std::getenv(c_givenSignalsVar) == nullptr)
            GTEST_SKIP() << "set-up of the copy that the case below starts";
        static const GivenSignals forGood;
    }

    TEST(OwnProcessSignalsTest, StartsWithTheDefaults)
    {
        // Elsewhere the case has whatever ctest or a shell gave it.
        if (std::getenv(c_givenSignalsVar) == nullptr)
            GTEST_SKIP() << "checks only the copy that the case below starts";
        std::ifstream in("/proc/self/status");
        const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_THAT(SignalMasks(status), ElementsAre(c_noneBlocked, c_noneIgnored));
    }

    SONVALE_OWN_PROCESS_SUITE(OwnProcessSignalsTest);

    TEST(ChildSignalsTest, OwnProcessCaseStartsWithTheDefaultsWhateverItsProgramWasGiven)
    {
        ChildProgram copy("/proc/self/exe", {"--gtest_filter=GivenSignalsTest.*:OwnProcessSignalsTest.*"},
                          {std::string(c_givenSignalsVar) + "=1"});
        EXPECT_EQ(0, copy.Wait()) << testing::PrintToString(copy.Lines());
        EXPECT_THAT(copy.Lines(), Contains(StartsWith("[       OK ] OwnProcessSignalsTest.StartsWithTheDefaults")));
    }

    // Outside the copy the two cases above check nothing, and say so.
    TEST(ChildSignalsTest, CopysCasesSkipOutsideTheCopy)
    {
        ChildProgram run("/proc/self/exe", {"--gtest_filter=GivenSignalsTest.*:OwnProcessSignalsTest.*"}, {});
        EXPECT_EQ(0, run.Wait()) << testing::PrintToString(run.Lines());
        EXPECT_THAT(run.Lines(), Contains(StartsWith("[  SKIPPED ] GivenSignalsTest.KeptForTheRestOfTheCopy")));
        EXPECT_THAT(run.Lines(), Contains(StartsWith("[  SKIPPED ] OwnProcessSignalsTest.StartsWithTheDefaults")));
    }
} // namespace
