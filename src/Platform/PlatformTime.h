#pragma once

// Tick counts, UTC conversion and setting the system date and time.
//
// The tick counts come from the monotonic clock: timers, time-outs and
// intervals measured with them do not misfire when the wall clock is stepped
// (ChangeSystemDateTime below does exactly that). They count from an
// arbitrary origin (the system's boot); only differences mean anything.
//
// Stateless; any thread.
//
// Fatal: TmToUtc(nullptr) ("timeptr"); ChangeSystemDateTime with a null
// date-time ("!dt.isNull()").

#include <cstdint>
#include <ctime>

#include "Platform/Types.h"

class QDateTime;

namespace Platform
{
    // Monotonic milliseconds reduced modulo 2^32: wraps about every 49.7 days;
    // compare ticks only by unsigned 32-bit differences.
    dword GetSystemTickCount();

    // Monotonic microseconds on the same clock and origin as
    // GetSystemTickCount, which is this value / 1000 modulo 2^32.
    std::int64_t GetSystemMicrosecTickCount();

    // The calendar time of a broken-down UTC time (timegm).
    std::time_t TmToUtc(std::tm* timeptr);

    // Runs "ChangeDate.sh" from the executable's directory (Utils::ExeName)
    // directly, without a shell, with dt as "MMddhhmmyyyy", and waits for it;
    // its exit status is ignored. Throws ESS::Exception "File not exists " and
    // the script's path when there is no such file, and "Cannot execute
    // '<path>': <system text>" when it cannot be started (not executable, no
    // such interpreter). Needs Utils::ExeName::Init.
    void ChangeSystemDateTime(const QDateTime& dt);
}
