/*
 * Pins down, through tables of input and expected result, how levels, masks, names and legacy
 * levels convert into each other. Level n stands for a mask with the lowest n bits set, so level 7
 * is 0x7F.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "QmLogV2/LogLevel.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using namespace QmLogV2;

    // A mask whose bits run from bit 0 without a gap is written as its top level and ']'. Other
    // non-zero masks are written in hex with their levels from high to low: 0x8011 lists levels
    // 16, 5 and 1. A level without a name shows as its number.
    TEST(LogLevelTest, MaskTextNamesContiguousRunsAndListsGaps)
    {
        const struct
        {
            LogLevelMask mask;
            const char* text;
        } cases[] = {
            {0x0, "Off"},
            {0x1, "Important]"},
            {0x7F, "Info]"},
            {0xFF, "LogTrace]"},
            {0xFFFF, "User]"},
            {0x3FF, "10]"},
            {0xFFFFFFFF, "32]"},
            {0x5, "0x00000005 (LogError/Important)"},
            {0x8011, "0x00008011 (User/Warning/Important)"},
            {0x80000000, "0x80000000 (32)"},
            {0x2, "0x00000002 (Error)"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.text, LevelMaskToString(c.mask)) << std::hex << c.mask;
    }

    // Negative levels give no bits, and levels above 32 are capped at all 32.
    TEST(LogLevelTest, LevelToMaskSetsTheLevelAndAllBelow)
    {
        const struct
        {
            LogLevel level;
            LogLevelMask mask;
        } cases[] = {{0, 0x0},        {-3, 0x0},         {1, 0x1},          {7, 0x7F},
                     {16, 0xFFFF},    {31, 0x7FFFFFFF},  {32, 0xFFFFFFFF},  {40, 0xFFFFFFFF}};
        for (const auto& c : cases)
            EXPECT_EQ(c.mask, LevelToMask(c.level)) << c.level;
    }

    TEST(LogLevelTest, LevelTextIsTheTableNameOrTheNumber)
    {
        EXPECT_EQ("Off", LogLevelToString(0));
        EXPECT_EQ("LogTraceOnce", LogLevelToString(4));
        EXPECT_EQ("User", LogLevelToString(16));
        EXPECT_EQ("9", LogLevelToString(9));
        EXPECT_EQ("-2", LogLevelToString(-2));
    }

    TEST(LogLevelTest, LegacyLevelsMapThroughTheTable)
    {
        const struct
        {
            LogLevel legacy;
            LogLevel level;
        } cases[] = {{0, 0}, {1, 2}, {2, 5}, {3, 7}, {4, 16}};
        for (const auto& c : cases)
            EXPECT_EQ(c.level, LegacyLevelToLevel(c.legacy)) << c.legacy;

        for (LogLevel unknown : {LogLevel(5), LogLevel(-1), LogLevel(7)})
        {
            try
            {
                LegacyLevelToLevel(unknown);
                // Without this, a call that returned normally would pass unnoticed.
                ADD_FAILURE() << unknown;
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_EQ("Can't map legacy level " + std::to_string(unknown), Utils::WstringToUtf8(e.Message()));
            }
        }
    }
}
