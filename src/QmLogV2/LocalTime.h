#pragma once

// The records' time stamp: local wall-clock time to the microsecond, as a full
// local-time conversion of the clock would give it, but from the UTC clock
// plus the UTC offset. Each thread looks the offset up again whenever the UTC
// minute changes, so the time-zone lock and the calendar conversion are paid
// once a minute instead of once a record (time-zone rules change the offset on
// whole UTC minutes only). Any thread.

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace QmLogV2
{
    boost::posix_time::ptime LocalTimeNow();

    // The local time of a UTC instant in microseconds since 1970-01-01.
    boost::posix_time::ptime LocalTimeOf(std::int64_t utcMicroseconds);
}
