/*
 * Compares the logger's local time, which relies on a cached UTC offset, with expected clock
 * readings and with a full conversion through localtime_r. Inputs are UTC microseconds since 1970.
 * The instants lie where a stale offset would show: around summer time changes and after a zone
 * change from one minute to the next.
 */
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "QmLogV2/LocalTime.h"
#include "Support/ScopedTimeZone.h"

namespace
{
    namespace pt = boost::posix_time;

    const pt::ptime c_epoch(boost::gregorian::date(1970, 1, 1));

    std::int64_t MicrosOf(const std::string& utc)
    {
        return (pt::time_from_string(utc) - c_epoch).total_microseconds();
    }

    // What a full local-time conversion of the clock gives.
    pt::ptime FullConversion(std::int64_t utcMicros)
    {
        std::int64_t seconds = utcMicros / 1000000;
        std::int64_t micros = utcMicros % 1000000;
        // Integer division rounds towards zero, but the fraction must not be negative. For -250000
        // it gives 0 seconds and -250000 micros, which become -1 second and 750000 micros, that is
        // 23:59:59.75.
        if (micros < 0)
        {
            micros += 1000000;
            --seconds;
        }
        const auto t = static_cast<std::time_t>(seconds);
        std::tm local{};
        EXPECT_NE(::localtime_r(&t, &local), nullptr);
        const boost::gregorian::date day(static_cast<unsigned short>(local.tm_year + 1900),
                                         static_cast<unsigned short>(local.tm_mon + 1),
                                         static_cast<unsigned short>(local.tm_mday));
        return pt::ptime(day, pt::hours(local.tm_hour) + pt::minutes(local.tm_min) + pt::seconds(local.tm_sec) +
                                  pt::microseconds(micros));
    }

    // Runs with the zone set through TZ; the process's zone comes back afterwards.
    class LocalTimeTest : public testing::Test
    {
    protected:
        static void UseZone(const char* zone) { ScopedTimeZone::Use(zone); }

    private:
        ScopedTimeZone m_zone;
    };

    // The offset is cached per UTC minute: the instants around both changes of
    // summer time, in order and back again, each against the full conversion.
    TEST_F(LocalTimeTest, CachedOffsetGivesTheFullConversionAcrossOffsetChanges)
    {
        UseZone("Europe/Berlin");
        // Berlin goes from UTC+1 to UTC+2 at 01:00 UTC on 29 March 2026, so 00:59:59.999999 reads
        // 01:59:59.999999 and one microsecond later the clock reads 03:00. On 25 October it goes
        // back.
        const struct
        {
            const char* utc;
            const char* local;
        } cases[] = {
            {"1969-12-31 23:59:59.750000", "1970-01-01 00:59:59.750000"},
            {"2026-03-29 00:59:30.000000", "2026-03-29 01:59:30.000000"},
            {"2026-03-29 00:59:59.999999", "2026-03-29 01:59:59.999999"},
            {"2026-03-29 01:00:00.000000", "2026-03-29 03:00:00.000000"},
            {"2026-03-29 01:00:59.999999", "2026-03-29 03:00:59.999999"},
            {"2026-10-25 00:59:59.500000", "2026-10-25 02:59:59.500000"},
            {"2026-10-25 01:00:00.000001", "2026-10-25 02:00:00.000001"},
            {"2026-10-25 01:00:30.000000", "2026-10-25 02:00:30.000000"},
        };
        for (int pass = 0; pass < 2; ++pass)
        {
            for (std::size_t n = 0; n < std::size(cases); ++n)
            {
                // The second pass runs from last to first (n = 0 picks index 7 of 8), since going
                // back in time must refresh the offset too.
                const auto& c = cases[pass == 0 ? n : std::size(cases) - 1 - n];
                const std::int64_t micros = MicrosOf(c.utc);
                EXPECT_EQ(QmLogV2::LocalTimeOf(micros), pt::time_from_string(c.local)) << c.utc;
                EXPECT_EQ(QmLogV2::LocalTimeOf(micros), FullConversion(micros)) << c.utc;
            }
        }
    }

    TEST_F(LocalTimeTest, HalfHourOffsetsAndZoneChangesBetweenMinutes)
    {
        UseZone("America/St_Johns");
        // The zone is two and a half hours behind UTC in summer, so an offset in whole hours would
        // fail.
        const std::int64_t summer = MicrosOf("2026-07-01 12:34:56.789012");
        EXPECT_EQ(QmLogV2::LocalTimeOf(summer), pt::time_from_string("2026-07-01 10:04:56.789012"));
        EXPECT_EQ(QmLogV2::LocalTimeOf(summer), FullConversion(summer));

        UseZone("UTC");
        // One minute on, because the offset is cached per UTC minute and a zone change within the
        // same minute need not be seen.
        const std::int64_t next = summer + 60 * 1000000;
        EXPECT_EQ(QmLogV2::LocalTimeOf(next), pt::time_from_string("2026-07-01 12:35:56.789012"));
    }

    TEST_F(LocalTimeTest, NowLiesBetweenTwoFullConversionsOfTheClock)
    {
        // Two clock readings bracket the call, so the check needs no tolerance.
        const pt::ptime before = pt::microsec_clock::local_time();
        const pt::ptime now = QmLogV2::LocalTimeNow();
        const pt::ptime after = pt::microsec_clock::local_time();
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
    }
}
