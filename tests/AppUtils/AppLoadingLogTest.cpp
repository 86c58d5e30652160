/*
 * Tests the text of a loading-stage record and the wrapper that runs a stage, times it and logs
 * it. The wrapper tests touch the loading log before they start collecting records, then read back
 * what its node "R.Loading" received.
 */
#include "AppUtils/AppLoadingLog.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/InstanceCollector.h"

namespace
{
    using namespace std::chrono_literals;

    // Part milliseconds are cut, not rounded to nearest: 1900us gives 1, and 2s + 999us, which is
    // 2000.999 ms, gives 2000.
    TEST(LoadingStage, ElapsedTimeIsRoundedDownToWholeMilliseconds)
    {
        const struct
        {
            std::chrono::steady_clock::duration elapsed;
            const char* text;
        } cases[] = {
            {0ns, "state 'ini' time 0 ms"},
            {999999ns, "state 'ini' time 0 ms"},
            {1ms, "state 'ini' time 1 ms"},
            {1900us, "state 'ini' time 1 ms"},
            {2s + 999us, "state 'ini' time 2000 ms"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(AppUtils::LoadingStageText("ini", c.elapsed), c.text);
    }

    TEST(LoadingStage, RunsTheStageOnceAndLogsItOnTheLoadingNode)
    {
        // The node's creation has a record of its own; make it first.
        EXPECT_EQ(AppUtils::AppLoadingLog().FullName(), "R.Loading");
        InstanceCollector records;
        int calls = 0;
        AppUtils::LoadingStage("config", [&]() { ++calls; });
        EXPECT_EQ(calls, 1);
        EXPECT_THAT(records.Take("R.Loading"),
                    testing::ElementsAre(testing::MatchesRegex("Info: state 'config' time [0-9]+ ms")));
    }

    // The exception must reach the caller unchanged, and the record is written only after a stage
    // that returns.
    TEST(LoadingStage, FailedStageLeavesNoRecord)
    {
        AppUtils::AppLoadingLog();
        InstanceCollector records;
        EXPECT_THROW(AppUtils::LoadingStage("config", []() { throw std::runtime_error("broken"); }),
                     std::runtime_error);
        EXPECT_THAT(records.Take("R.Loading"), testing::IsEmpty());
    }

    // One condition guards both arguments: the first call fails on the empty name, the second on a
    // std::function that holds no target.
    TEST(LoadingStageDeathTest, EmptyNameOrFunctionIsFatal)
    {
        EXPECT_DEATH(AppUtils::LoadingStage("", []() {}), FatalText("!name.empty() && f"));
        EXPECT_DEATH(AppUtils::LoadingStage("config", std::function<void()>()), FatalText("!name.empty() && f"));
    }
}
