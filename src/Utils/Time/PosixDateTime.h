#pragma once

// Helpers over boost::posix_time: the local offset from universal time,
// conversion to QDateTime and reading an HTTP date. Stateless; any thread
// (they read the process's time zone, TZ, as the C library does).

#include <ctime>
#include <string>

#include <QDateTime>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Utils
{
    namespace PosixDateTime
    {
        // Local wall-clock time minus universal time now, in whole seconds.
        boost::posix_time::time_duration GetUtcOffset();
        // The same at the given instant.
        boost::posix_time::time_duration GetUtcOffsetAt(std::time_t instant);
        // GetUtcOffset() as a sign and two-digit hours and minutes: "+03:00", "-05:30", "+00:00".
        std::string GetUtcOffsetString();

        // The fields as they are, in local-time specification, without any zone
        // conversion; microseconds are dropped. Special values give an invalid QDateTime.
        QDateTime ToQt(const boost::posix_time::ptime& t);

        // Only the form "Sun, 06 Nov 1994 08:49:37 GMT" (English names; the day
        // name is not checked against the date), as universal time. Any other
        // text, one cut short included, gives not-a-date-time.
        boost::posix_time::ptime FromHttpDate(const std::wstring& text);
    }
}
