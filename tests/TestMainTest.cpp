#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ChildProgram.h"
#include "Support/OwnProcess.h"

namespace
{
    // Stands for a process-wide start that a second run in the same process
    // would meet: each case passes only in a process of its own.
    bool g_processUsed = false;

    TEST(ProcessForGoodTest, FirstCase)
    {
        EXPECT_FALSE(std::exchange(g_processUsed, true));
    }

    TEST(ProcessForGoodTest, SecondCase)
    {
        EXPECT_FALSE(std::exchange(g_processUsed, true));
    }

    SONVALE_OWN_PROCESS_SUITE(ProcessForGoodTest);

    std::size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

    // A repeated run starts an own-process case again for each repetition,
    // whether one case or several are selected.
    TEST(OwnProcessRunTest, RepetitionsStartTheCaseAgain)
    {
        const struct
        {
            std::string filter;
            std::size_t firstCaseRuns;
            std::size_t secondCaseRuns;
        } cases[] = {
            {"ProcessForGoodTest.*", 3, 3},
            {"ProcessForGoodTest.FirstCase", 3, 0},
            {"ProcessForGoodTest.*:OwnProcessRunTest.Nothing*", 3, 3},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.filter);
            ChildProgram child("/proc/self/exe", {"--gtest_filter=" + c.filter, "--gtest_repeat=3"});
            EXPECT_EQ(child.Wait(), 0);
            const std::vector<std::string> lines = child.Lines();
            EXPECT_EQ(CountLines(lines, "[       OK ] ProcessForGoodTest.FirstCase"), c.firstCaseRuns);
            EXPECT_EQ(CountLines(lines, "[       OK ] ProcessForGoodTest.SecondCase"), c.secondCaseRuns);
            EXPECT_EQ(CountLines(lines, "[  FAILED  ]"), 0u);
        }
    }

    // Selected beside an own-process suite, so the program runs tests of its
    // own too.
    TEST(OwnProcessRunTest, NothingToDo)
    {
    }
}
