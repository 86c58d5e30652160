/*
 * Checks the month table: names and lengths for months 1 to 12, February across leap years, the
 * AM/PM texts, and the fatal end for month numbers outside that range.
 */
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/UtilsDateTime.h"

namespace
{
    using Utils::detail::CMonthInfoTable;

    TEST(MonthInfoTableTest, MonthsHaveTheirEnglishNamesAndLengths)
    {
        struct Month
        {
            int days;
            int leapDays;
            const char* shortName;
            const char* fullName;
        };
        const Month months[] = {
            {31, 31, "Jan", "January"}, {28, 29, "Feb", "February"}, {31, 31, "Mar", "March"},
            {30, 30, "Apr", "April"},   {31, 31, "May", "May"},      {30, 30, "Jun", "June"},
            {31, 31, "Jul", "July"},    {31, 31, "Aug", "August"},   {30, 30, "Sep", "September"},
            {31, 31, "Oct", "October"}, {30, 30, "Nov", "November"}, {31, 31, "Dec", "December"},
        };
        for (int monthNo = 1; monthNo <= 12; ++monthNo)
        {
            // Month numbers start at 1 and the array at 0, so month 2 reads months[1], February.
            const Month& expected = months[monthNo - 1];
            EXPECT_EQ(expected.shortName, CMonthInfoTable.Month(monthNo).m_shortName) << monthNo;
            EXPECT_EQ(expected.fullName, CMonthInfoTable.Month(monthNo).m_fullName) << monthNo;
            EXPECT_EQ(expected.days, CMonthInfoTable.DaysInMonth(monthNo, 2023)) << monthNo;
            // 2024 is a leap year and 2023 is not, so the two lengths differ for February alone,
            // 28 against 29.
            EXPECT_EQ(expected.leapDays, CMonthInfoTable.DaysInMonth(monthNo, 2024)) << monthNo;
        }
    }

    TEST(MonthInfoTableTest, FebruaryFollowsTheGregorianLeapYearRule)
    {
        // Century years are leap only when 400 divides them: 1900 and 2100 give 28, 2000 gives 29.
        // Year 0 counts as leap, and 65535 is the largest 16-bit number.
        const std::pair<int, int> years[] = {
            {0, 29},    {1, 28},    {4, 29},    {100, 28},  {400, 29},  {1900, 28},
            {2000, 29}, {2023, 28}, {2024, 29}, {2100, 28}, {65532, 29}, {65535, 28},
        };
        for (const auto& y : years)
            EXPECT_EQ(y.second, CMonthInfoTable.DaysInMonth(2, static_cast<Platform::word>(y.first))) << y.first;
    }

    TEST(MonthInfoTableTest, AmPmTexts)
    {
        using namespace Utils::detail;
        EXPECT_EQ("ap", CAmPmLow);
        EXPECT_EQ("AP", CAmPmHi);
        EXPECT_EQ("am", CAmLow);
        EXPECT_EQ("AM", CAmHi);
        EXPECT_EQ("pm", CPmLow);
        EXPECT_EQ("PM", CPmHi);
    }

    TEST(MonthInfoTableFatalTest, MonthNumbersOutsideTheYearAreFatal)
    {
        // 0 and 13 are the nearest numbers outside the range. Each call runs in a child process,
        // which must die by SIGTERM with the failed condition in its error output; the test itself
        // goes on.
        for (int monthNo : {0, 13})
            EXPECT_EXIT(CMonthInfoTable.DaysInMonth(monthNo, 2024), testing::KilledBySignal(SIGTERM),
                        FatalText("ValidMonthNo(monthNo)"))
                << monthNo;
        EXPECT_EXIT(CMonthInfoTable.Month(-1), testing::KilledBySignal(SIGTERM), FatalText("ValidMonthNo(monthNo)"));
    }
}
