/*
 * Tests time helpers against zones set through TZ: the UTC offset now and at a given instant, the
 * conversion to Qt, and the reading of HTTP dates. Each test picks its own zone, and the fixture
 * restores the old one afterwards. The conversion and parsing tests run in a zone away from UTC on
 * purpose, so that an unwanted shift to or from local time changes the result.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <QDateTime>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "Support/ScopedTimeZone.h"
#include "Utils/Time/PosixDateTime.h"

namespace
{
    namespace PosixDateTimeCases
    {
        namespace pt = boost::posix_time;
        namespace greg = boost::gregorian;
        using namespace Utils::PosixDateTime;

        // Sets TZ for the test and puts the previous value back.
        class PosixDateTimeTest : public testing::Test
        {
        protected:
            static void UseZone(const char* zone) { ScopedTimeZone::Use(zone); }

        private:
            // Lives as long as the fixture object, so the old zone returns even when an assertion
            // ends the test early.
            ScopedTimeZone m_zone;
        };

        // Counts the seconds since the epoch by subtracting two Boost times, without consulting
        // TZ, so the inputs stay the same in whichever zone is set. Utc(1970, 1, 2, 0, 0, 0) gives
        // 86400.
        std::time_t Utc(int y, int mo, int d, int h, int mi, int s)
        {
            const pt::ptime t(greg::date(static_cast<unsigned short>(y), static_cast<unsigned short>(mo),
                                         static_cast<unsigned short>(d)),
                              pt::time_duration(h, mi, s));
            return static_cast<std::time_t>((t - pt::from_time_t(0)).total_seconds());
        }

        TEST_F(PosixDateTimeTest, OffsetOfFixedZones)
        {
            struct Case
            {
                const char* zone;
                const char* text;
                int minutes;
            };
            // POSIX zone strings count hours west of Greenwich as positive, so the signs look
            // reversed: "IST-5:30" lies east and gives +05:30, and "XST5:30" gives -05:30.
            const Case cases[] = {
                {"UTC0", "+00:00", 0},          {"IST-5:30", "+05:30", 330},  {"XST5:30", "-05:30", -330},
                {"MSK-3", "+03:00", 180},       {"NPT-5:45", "+05:45", 345},  {"XXT12", "-12:00", -720},
                {"LINT-14", "+14:00", 840},
            };
            for (const Case& c : cases)
            {
                UseZone(c.zone);
                EXPECT_EQ(c.text, GetUtcOffsetString()) << c.zone;
                EXPECT_EQ(pt::minutes(c.minutes), GetUtcOffset()) << c.zone;
                // These zones have no summer time, so an instant in July must give the same offset
                // as the present moment.
                EXPECT_EQ(pt::minutes(c.minutes), GetUtcOffsetAt(Utc(2024, 7, 1, 0, 0, 0))) << c.zone;
            }
        }

        // One instant gives both clocks, so the offset is exact even on the
        // second when summer time begins or ends.
        TEST_F(PosixDateTimeTest, OffsetFollowsDaylightSavingTime)
        {
            // Five hours behind UTC, with summer time from the second Sunday in March to the first
            // Sunday in November, changing at 02:00 local time by default. In 2024 that is 10
            // March at 07:00 UTC (02:00 plus 5 hours) and 3 November at 06:00 UTC (02:00 plus 4
            // hours).
            UseZone("EST5EDT,M3.2.0,M11.1.0");
            // After two dates well inside each season come the last second before each change and
            // the first second after it.
            const std::pair<std::time_t, int> cases[] = {
                {Utc(2024, 1, 15, 12, 0, 0), -5},  {Utc(2024, 7, 15, 12, 0, 0), -4},
                {Utc(2024, 3, 10, 6, 59, 59), -5}, {Utc(2024, 3, 10, 7, 0, 0), -4},
                {Utc(2024, 11, 3, 5, 59, 59), -4}, {Utc(2024, 11, 3, 6, 0, 0), -5},
            };
            for (const auto& c : cases)
                EXPECT_EQ(pt::hours(c.second), GetUtcOffsetAt(c.first)) << pt::from_time_t(c.first);
        }

        TEST_F(PosixDateTimeTest, ToQtTakesTheFieldsAsTheyAre)
        {
            UseZone("IST-5:30");
            // The last argument counts microseconds, so 678901 becomes 678 ms. Reading the fields
            // as UTC would turn 03:04 into 08:34 in this zone.
            const QDateTime qt = ToQt(pt::ptime(greg::date(2024, 1, 2), pt::time_duration(3, 4, 5, 678901)));
            EXPECT_EQ(Qt::LocalTime, qt.timeSpec());
            EXPECT_EQ(QDate(2024, 1, 2), qt.date());
            EXPECT_EQ(QTime(3, 4, 5, 678), qt.time());

            // Rounding up would carry through each field and give 1 January 2000.
            const QDateTime late = ToQt(pt::ptime(greg::date(1999, 12, 31), pt::time_duration(23, 59, 59, 999999)));
            EXPECT_EQ(QDate(1999, 12, 31), late.date());
            EXPECT_EQ(QTime(23, 59, 59, 999), late.time()) << "microseconds are dropped, not rounded";

            // Boost's special values have no calendar fields to copy, so each must become an
            // invalid QDateTime.
            EXPECT_FALSE(ToQt(pt::ptime(pt::not_a_date_time)).isValid());
            EXPECT_FALSE(ToQt(pt::ptime(pt::pos_infin)).isValid());
            EXPECT_FALSE(ToQt(pt::ptime(pt::neg_infin)).isValid());
        }

        TEST_F(PosixDateTimeTest, ReadsOnlyTheHttpDateForm)
        {
            // The result must stay in GMT: a shift to this zone would turn 08:49:37 into 14:19:37.
            UseZone("IST-5:30");
            const pt::ptime expected(greg::date(1994, 11, 6), pt::time_duration(8, 49, 37));
            // The weekday must be a known name, in either letter case, but it is not compared with
            // the date: 6 November 1994 was a Sunday, and "Mon" is still accepted while "Xyz" is
            // not. The older dashed and asctime forms are refused, as are days that do not exist,
            // such as 29 February 2023. Carrying minute 95 over would have given 09:35:37 instead
            // of a refusal.
            const std::pair<std::wstring, pt::ptime> cases[] = {
                {L"Sun, 06 Nov 1994 08:49:37 GMT", expected},
                {L"Mon, 06 Nov 1994 08:49:37 GMT", expected},
                {L"sun, 06 nov 1994 08:49:37 GMT", expected},
                {L"Thu, 29 Feb 2024 23:59:59 GMT", pt::ptime(greg::date(2024, 2, 29), pt::time_duration(23, 59, 59))},
                {L"Sunday, 06-Nov-94 08:49:37 GMT", pt::not_a_date_time},
                {L"Sun Nov  6 08:49:37 1994", pt::not_a_date_time},
                {L"Wed, 29 Feb 2023 08:49:37 GMT", pt::not_a_date_time},
                {L"Sun, 06 Foo 1994 08:49:37 GMT", pt::not_a_date_time},
                {L"Xyz, 06 Nov 1994 08:49:37 GMT", pt::not_a_date_time},
                {L"1994-11-06 08:49:37", pt::not_a_date_time},
                // Fields out of range are not carried into the next ones.
                {L"Sun, 06 Nov 1994 08:95:37 GMT", pt::not_a_date_time},
                {L"Sun, 06 Nov 1994 24:49:37 GMT", pt::not_a_date_time},
                {L"Sun, 06 Nov 1994 08:49:60 GMT", pt::not_a_date_time},
                {L"Fri, 31 Dec 9999 23:95:59 GMT", pt::not_a_date_time},
                {L"Fri, 31 Dec 9999 23:59:59 GMT", pt::ptime(greg::date(9999, 12, 31), pt::time_duration(23, 59, 59))},
                {L"", pt::not_a_date_time},
                // Text the locale cannot hold (a lone surrogate) is refused, not fatal.
                {std::wstring(1, wchar_t(0xDB69)), pt::not_a_date_time},
                {L"Sun, 06 Nov 1994 08:49:37 GMT" + std::wstring(1, wchar_t(0xDB69)), pt::not_a_date_time},
                {L"Sun, 06 Nov 1994 08:49:37 GMT\u00e9", pt::not_a_date_time},
            };
            // Refused texts are compared with not_a_date_time, which Boost treats as equal to
            // itself. Squeezing the wide characters into a narrow string serves the failure
            // message alone.
            for (const auto& c : cases)
                EXPECT_EQ(c.second, FromHttpDate(c.first)) << std::string(c.first.begin(), c.first.end());
        }

        TEST_F(PosixDateTimeTest, HttpDateCutShortIsNotADateTime)
        {
            const std::wstring full = L"Sun, 06 Nov 1994 08:49:37 GMT";
            // The full text has 29 characters, so the cuts run from the empty string to 28
            // characters, and the complete, valid date is left out.
            for (std::size_t len = 0; len < full.size(); ++len)
            {
                // Some cuts still look plausible, such as one ending in "08:49:3" or one that
                // lacks just the zone, and these must be refused as well.
                const std::wstring cut = full.substr(0, len);
                EXPECT_TRUE(FromHttpDate(cut).is_not_a_date_time()) << std::string(cut.begin(), cut.end());
            }
        }
    }
}
