#pragma once

// A QDateTime whose date and time are turned into Utils::Date and Utils::Time
// the first time either part is asked for. A part that Qt holds out of range
// (an invalid QDateTime, for one) comes out null instead of throwing. The
// conversion happens inside const accessors, so one object is not to be used
// from two threads at once without the caller's lock.
//
// Fatal: asking a null QtDateTime (default-constructed) for its parts ("!IsNull()").

#include <QDateTime>

#include "Utils/Time/UtilsDateTime.h"

namespace Utils
{
    class QtDateTime
    {
    public:
        // Null.
        QtDateTime() = default;
        explicit QtDateTime(const QDateTime& dateTime) : m_state(c_held), m_dateTime(dateTime) {}

        bool IsNull() const { return m_state == c_null; }

        const Date& GetDate() const
        {
            ResolveIsNeeded();
            return m_date;
        }

        const Time& GetTime() const
        {
            ResolveIsNeeded();
            return m_time;
        }

        void ResolveIsNeeded() const;

    private:
        static const std::int32_t c_null = 0;
        static const std::int32_t c_held = 1;
        static const std::int32_t c_converted = 2;

        mutable std::int32_t m_state = c_null;
        QDateTime m_dateTime;
        mutable Date m_date;
        mutable Time m_time;
    };
}
