// The self-tests that check: each passes against the utilities as built into
// libSonvale, and a failed check would show up here with its condition and
// place.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SelfTests/SelfTestRun.h"
#include "Utils/Base/Random.h"
#include "Utils/Formats/IniFileParser.h"
#include "Utils/Formats/MetaConfig.h"
#include "Utils/SelfTests/SelfTests.h"

namespace
{
    TEST(SelfTestChecksTest, IniFileParserUnitTest)
    {
        RunSelfTest(&Utils::IniFileParser::UnitTest);
    }

    TEST(SelfTestChecksTest, MetaConfigRunTestQuiet)
    {
        RunSelfTest([] { Utils::MetaConfig::RunTest(true); });
    }

    TEST(SelfTestChecksTest, StringCaseConvTest)
    {
        RunSelfTest(&Utils::StringCaseConvTest);
    }

    TEST(SelfTestChecksTest, SplitTest)
    {
        RunSelfTest(&Utils::SplitTest);
    }

    TEST(SelfTestChecksTest, TestRawCrc32)
    {
        RunSelfTest(&Utils::TestRawCrc32);
    }

    TEST(SelfTestChecksTest, RandomTest)
    {
        RunSelfTest(&Utils::Random::Test);
    }

    // 64 threads count past 2^32 under one lock.
    TEST(SelfTestChecksTest, MutexedTest)
    {
        RunSelfTest(&Utils::MutexedTest);
    }

    TEST(SelfTestChecksTest, WeakRefTest)
    {
        RunSelfTest(&Utils::WeakRefTest);
    }

    // Exported and empty: in a process of their own, each returns and throws
    // nothing, and none writes to the standard streams or the working folder.
    TEST(SelfTestChecksTest, EmptyExportsReturn)
    {
        const SelfTestFolder folder;
        const std::filesystem::path out = folder.Tmp() / "stdout.txt";
        EXPECT_EXIT(
            {
                StdoutToFile(out);
                if (::chdir(folder.Work().c_str()) != 0)
                    std::_Exit(4);
                Utils::DeletePointerTest();
                TookA(X<TagA>("a"));
                Foo();
                std::fflush(stdout);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "^$");
        EXPECT_TRUE(std::filesystem::is_empty(out));
        EXPECT_TRUE(std::filesystem::is_empty(folder.Work()));
    }

    // Loud, the schema's self-test lists its sample's fields in declaration
    // order, two line ends, then the saved lines run together.
    TEST(SelfTestChecksTest, MetaConfigRunTestPrintsListingAndSavedLines)
    {
        const SelfTestFolder folder;
        const std::filesystem::path out = folder.Work() / "stdout.txt";
        EXPECT_EXIT(
            {
                StdoutToFile(out);
                RunSelfTest([] { Utils::MetaConfig::RunTest(false); });
                std::exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_THAT(ReadLines(out), testing::ElementsAre("TestName (string) -- Test name, formal",
                                                         "TimeToRunMs (integer) -- Time to run in ms",
                                                         "LogFileName (string)",
                                                         "DropPackets (boolean) -- Enable drop L2 packets", "", "",
                                                         "TestName = TestLapd // Test name, formal"
                                                         "TimeToRunMs = 100 // Time to run in ms"
                                                         "LogFileName = "
                                                         "DropPackets = true // Enable drop L2 packets"));
    }
}
