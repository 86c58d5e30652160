#include "QmLogV2/LocalTime.h"

#include <ctime>

#include <sys/time.h>

namespace QmLogV2
{
    namespace
    {
        constexpr std::int64_t c_microPerSecond = 1000000;

        std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor)
        {
            const std::int64_t q = value / divisor;
            return (value % divisor < 0) ? q - 1 : q;
        }

        // Days from 1970-01-01 to the civil date (proleptic Gregorian).
        std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
        {
            year -= (month <= 2) ? 1 : 0;
            const std::int64_t era = FloorDiv(year, 400);
            const auto yearOfEra = static_cast<unsigned>(year - era * 400);
            const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
            const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
            return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
        }

        // Local minus UTC seconds at utcSeconds, from the broken-down local
        // time (so a leap second of a "right/" zone counts as the full
        // conversion counts it).
        std::int64_t UtcOffset(std::int64_t utcSeconds)
        {
            const auto t = static_cast<std::time_t>(utcSeconds);
            std::tm local{};
            if (::localtime_r(&t, &local) == nullptr)
                return 0;
            const std::int64_t days =
                DaysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
                              static_cast<unsigned>(local.tm_mday));
            const std::int64_t localSeconds = days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
            return localSeconds - utcSeconds;
        }

        // The offset of one UTC minute, [m_begin, m_end) in microseconds.
        // Trivially destructible: records written while the thread ends still find it.
        struct OffsetCache
        {
            std::int64_t m_begin;
            std::int64_t m_end;
            std::int64_t m_offset;
        };

        thread_local OffsetCache t_offset{0, 0, 0};
    }

    boost::posix_time::ptime LocalTimeNow()
    {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        return LocalTimeOf(static_cast<std::int64_t>(tv.tv_sec) * c_microPerSecond + tv.tv_usec);
    }

    boost::posix_time::ptime LocalTimeOf(std::int64_t utcMicroseconds)
    {
        static const boost::posix_time::ptime s_epoch(boost::gregorian::date(1970, 1, 1));
        OffsetCache& cache = t_offset;
        if (utcMicroseconds < cache.m_begin || utcMicroseconds >= cache.m_end)
        {
            const std::int64_t utcSeconds = FloorDiv(utcMicroseconds, c_microPerSecond);
            cache.m_begin = FloorDiv(utcSeconds, 60) * 60 * c_microPerSecond;
            cache.m_end = cache.m_begin + 60 * c_microPerSecond;
            cache.m_offset = UtcOffset(utcSeconds) * c_microPerSecond;
        }
        return s_epoch + boost::posix_time::microseconds(utcMicroseconds + cache.m_offset);
    }
}
