/*
 * Builds posix times on one fixed day and compares the exact text made from them. PtimeFormatter
 * is checked for its full and time-only layouts and for its raw fraction, PosixDtFormat for free
 * patterns in narrow and wide strings.
 */
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "Utils/Time/PtimeFormatter.h"

namespace
{
    using boost::posix_time::ptime;

    // The parts are durations added to midnight, so micro counts microseconds, not milliseconds:
    // At(0, 0, 0, 1000) is one millisecond past midnight.
    ptime At(int hour, int minute, int second, long micro)
    {
        return ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(hour) +
                                                             boost::posix_time::minutes(minute) +
                                                             boost::posix_time::seconds(second) +
                                                             boost::posix_time::microseconds(micro));
    }

    struct FormatCase
    {
        bool timeOnly;
        ptime t;
        std::wstring expected;
    };

    TEST(PtimeFormatterTest, WritesMillisecondsCutNotRoundedAndTheDateAgain)
    {
        // The 999999 row tells cutting from rounding, as rounding would carry 09:05:07 into
        // 09:05:08.000. The last row has exactly 1000 microseconds, the smallest fraction that
        // shows, as .001.
        const FormatCase cases[] = {
            {false, At(14, 22, 1, 123456), L"2024-03-05 14:22:01.123 03/05/2024"},
            {true, At(14, 22, 1, 123456), L"14:22:01.123 03/05"},
            {true, At(14, 22, 1, 0), L"14:22:01.000 03/05"},
            {false, At(9, 5, 7, 999999), L"2024-03-05 09:05:07.999 03/05/2024"},
            {true, At(0, 0, 0, 1000), L"00:00:00.001 03/05"},
        };
        for (const FormatCase& c : cases)
            EXPECT_EQ(Utils::PtimeFormatter(c.timeOnly, 3).FormatTime(c.t), c.expected);
    }

    TEST(PtimeFormatterTest, FractionHasAllSixDigits)
    {
        const Utils::PtimeFormatter formatter(false, 3);
        EXPECT_EQ(formatter.GetFracSec(At(14, 22, 1, 123456)), L"123456");
        // Leading zeros must stay: without them 42 microseconds would read like .42 of a second.
        EXPECT_EQ(formatter.GetFracSec(At(14, 22, 1, 42)), L"000042");
    }

    TEST(PosixDtFormatTest, FormatsWithAnyPatternInBothWidths)
    {
        const ptime t = At(14, 22, 1, 500000);
        EXPECT_EQ(Utils::PosixDtFormat<std::string>("%y%m%d-%H%M%S", t), "240305-142201");
        EXPECT_EQ(Utils::PosixDtFormat<std::wstring>(L"%y%m%d-%H%M%S", t), L"240305-142201");
        EXPECT_EQ(Utils::PosixDtFormat<std::string>("%d %b %Y, %f", t), "05 Mar 2024, 500000");
    }
}
