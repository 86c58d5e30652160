/*
 * Runs a gtest program so that the selected tests of registered suites each get a process of their
 * own, while the other tests run together in this one. Suites have to be registered and gtest
 * initialised before RunTests sorts the selected tests by the current filter. It runs the shared
 * part first with the own-process tests excluded, then starts this same executable once per
 * own-process test and round. A marker in the child's environment makes its RunTests hand straight
 * over to gtest. Failures from both parts end up in one exit code.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ChildSignals.h"
#include "Support/OwnProcess.h"

extern char** environ;

namespace
{
    const char* const c_childMarker = "SONVALE_OWN_PROCESS_CHILD";

    std::set<std::string>& OwnProcessSuites()
    {
        // Built on first use, so a registration made during static initialisation finds the set
        // ready whatever the order of the source files.
        static std::set<std::string> suites;
        return suites;
    }

    bool IsOwnProcessSuite(const std::string& suite)
    {
        for (const std::string& own : OwnProcessSuites())
        {
            if (suite == own)
                return true;
            // For "Sizes/EchoTest" the part after the slash is compared, for "EchoTest/0" the part
            // before it.
            const std::size_t slash = suite.find('/');
            // "Prefix/Fixture" (parameterised) or "Fixture/N" (typed).
            if (slash != std::string::npos &&
                (suite.compare(slash + 1, std::string::npos, own) == 0 || suite.compare(0, slash, own) == 0))
                return true;
        }
        return false;
    }

    // gtest's wildcard: '?' one character, '*' any run of them.
    bool Matches(const char* pattern, const char* name)
    {
        // Only the latest '*' has to be remembered: on a mismatch it takes in one more character
        // and matching resumes behind it. With "*ab" on "aab", 'b' fails against the second 'a',
        // the star then covers the first 'a', and "ab" fits the rest.
        const char* starPattern = nullptr;
        const char* starName = nullptr;
        while (*name != '\0')
        {
            if (*pattern == '*')
            {
                starPattern = ++pattern;
                starName = name;
            }
            else if (*pattern == '?' || *pattern == *name)
            {
                ++pattern;
                ++name;
            }
            else if (starPattern != nullptr)
            {
                pattern = starPattern;
                name = ++starName;
            }
            else
                return false;
        }
        // The name is used up here, so only stars, which also match nothing, may be left in the
        // pattern.
        while (*pattern == '*')
            ++pattern;
        return *pattern == '\0';
    }

    bool MatchesAny(const std::string& patterns, const std::string& name)
    {
        std::size_t start = 0;
        while (true)
        {
            const std::size_t end = patterns.find(':', start);
            if (Matches(patterns.substr(start, end - start).c_str(), name.c_str()))
                return true;
            if (end == std::string::npos)
                return false;
            start = end + 1;
        }
    }

    // gtest's filter: "positive[-negative]", patterns separated by ':'.
    bool Selected(const std::string& filter, const std::string& name)
    {
        // Without a dash the whole filter is positive. "-A.*" has an empty positive part, which
        // stands for every test except those of A.
        const std::size_t dash = filter.find('-');
        std::string positive = filter.substr(0, dash);
        if (positive.empty())
            positive = "*";
        if (!MatchesAny(positive, name))
            return false;
        return dash == std::string::npos || !MatchesAny(filter.substr(dash + 1), name);
    }

    // Compares only the beginning, so "filter" recognises "--gtest_filter=A.*" whatever the value.
    bool IsFlag(const char* arg, const char* flag)
    {
        for (const char* prefix : {"--gtest_", "-gtest_", "/gtest_"})
        {
            const std::string full = std::string(prefix) + flag;
            if (std::strncmp(arg, full.c_str(), full.size()) == 0)
                return true;
        }
        return false;
    }

    // Runs the program again for one test, once: the caller repeats the
    // child, since a second run in one process would meet the first one's
    // leftovers. Its output goes where ours does.
    bool RunInChild(const std::vector<std::string>& args, const std::string& test)
    {
        std::vector<std::string> childArgs;
        // The child gets its own filter below, must not write over this process's report, and must
        // not repeat by itself.
        for (const std::string& arg : args)
            if (!IsFlag(arg.c_str(), "filter") && !IsFlag(arg.c_str(), "output") && !IsFlag(arg.c_str(), "repeat"))
                childArgs.push_back(arg);
        childArgs.push_back("--gtest_filter=" + test);
        // These pointers lead into childArgs, which must not change from here until the child is
        // started.
        std::vector<char*> argv;
        for (std::string& arg : childArgs)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::string marker = std::string(c_childMarker) + "=1";
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(marker.data());
        envp.push_back(nullptr);

        // The child writes to the same streams; text still buffered here would otherwise appear
        // after its output.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = 0;
        const ChildSignalsAttr attr;
        if (::posix_spawn(&pid, "/proc/self/exe", nullptr, attr.Get(), argv.data(), envp.data()) != 0)
        {
            std::printf("[ OWN PROC ] %s: cannot start: %s\n", test.c_str(), std::strerror(errno));
            return false;
        }
        int status = 0;
        // A signal can interrupt the wait. Without another try, status would still be 0 and read
        // as a pass.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        // A child ended by a signal counts as failed, too.
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!passed)
            std::printf("[ OWN PROC ] %s: %s %d\n", test.c_str(), WIFEXITED(status) ? "exit status" : "signal",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return passed;
    }
}

namespace TestSupport
{
    bool RegisterOwnProcessSuite(const char* suite)
    {
        OwnProcessSuites().insert(suite);
        return true;
    }

    int RunTests(int argc, char** originalArgs)
    {
        // In these cases gtest must do everything here: a listing runs nothing, a death test's
        // child has to reach its own statement, a marked child is already the separate process,
        // and with shards gtest itself picks the tests.
        const bool plainRun = GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty() ||
                              std::getenv(c_childMarker) != nullptr || std::getenv("GTEST_TOTAL_SHARDS") != nullptr ||
                              OwnProcessSuites().empty();
        if (plainRun)
            return RUN_ALL_TESTS();

        const std::string filter = GTEST_FLAG_GET(filter);
        const bool disabledToo = GTEST_FLAG_GET(also_run_disabled_tests);
        std::size_t selected = 0;
        std::vector<std::string> own;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i)
        {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j)
            {
                const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
                // Covers both "DISABLED_A.B" and "A.DISABLED_B".
                const bool disabled = name.rfind("DISABLED_", 0) == 0 || name.find(".DISABLED_") != std::string::npos;
                if ((disabled && !disabledToo) || !Selected(filter, name))
                    continue;
                ++selected;
                if (IsOwnProcessSuite(suite.name()))
                    own.push_back(name);
            }
        }
        // gtest repeats within its process; an own-process test is repeated
        // by starting it again. A negative count repeats for ever.
        const int repeat = GTEST_FLAG_GET(repeat);
        // A single test run once already has this process to itself.
        if (own.empty() || (selected == 1 && repeat == 1))
            return RUN_ALL_TESTS();

        int status = 0;
        // If every selected test is an own-process one, nothing is left to run here and status
        // stays 0.
        if (selected > own.size())
        {
            std::string rest = filter;
            // Own tests join the negative part: "A.*" becomes "A.*-A.x:A.y", and "A.*-A.z" becomes
            // "A.*-A.z:A.x:A.y".
            rest += filter.find('-') == std::string::npos ? '-' : ':';
            for (std::size_t i = 0; i < own.size(); ++i)
                rest += (i == 0 ? "" : ":") + own[i];
            GTEST_FLAG_SET(filter, rest);
            status = RUN_ALL_TESTS();
        }

        const std::vector<std::string> args(originalArgs, originalArgs + argc);
        std::vector<std::string> failed;
        int rounds = 0;
        // Each round starts every own test once. A test that fails in two of three rounds is
        // listed twice.
        for (; repeat < 0 || rounds < repeat; ++rounds)
        {
            for (const std::string& test : own)
                if (!RunInChild(args, test))
                    failed.push_back(test);
        }
        std::printf("[ OWN PROC ] %zu tests ran %d times each in a process of its own, %zu runs failed\n", own.size(),
                    rounds, failed.size());
        for (const std::string& test : failed)
            std::printf("[  FAILED  ] %s\n", test.c_str());
        // A failed child run gives 1; otherwise the result of the shared part decides.
        return failed.empty() ? status : 1;
    }
} // namespace TestSupport

int main(int argc, char** argv)
{
    // Copied first because InitGoogleTest removes the flags it recognises from argv, and the
    // children need them.
    const std::vector<char*> originalArgs(argv, argv + argc);
    // Qt starts threads of its own; fork-only death tests are unsafe then.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Parsing after the style is set lets a death test style given on the command line win.
    testing::InitGoogleTest(&argc, argv);
    return TestSupport::RunTests(static_cast<int>(originalArgs.size()), const_cast<char**>(originalArgs.data()));
}
