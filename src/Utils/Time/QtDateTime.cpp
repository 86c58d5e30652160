/*
 * Splits a held QDateTime into a Date and a Time on the first request and returns the cached parts
 * from then on. Each part is range-checked separately, so one can be null while the other is not.
 */
#include "Utils/Time/QtDateTime.h"

#include "ESS/Assert.h"

namespace Utils
{
    void QtDateTime::ResolveIsNeeded() const
    {
        ESS_ASSERT(!IsNull());
        if (m_state == c_converted)
        {
            return;
        }
        m_state = c_converted;

        const QDate date = m_dateTime.date();
        m_date = Date();
        m_date.m_year = static_cast<Platform::word>(date.year());
        m_date.m_month = static_cast<Platform::byte>(date.month());
        m_date.m_day = static_cast<Platform::byte>(date.day());
        // The month is tested first because DaysInMonth asserts a month of 1 to 12; an invalid
        // QDate reports month 0 and stops there.
        m_date.m_isNull = !(date.month() >= 1 && date.month() <= CMonthInYear && date.day() >= 1 &&
                            date.day() <= detail::CMonthInfoTable.DaysInMonth(date.month(), m_date.m_year));

        const QTime time = m_dateTime.time();
        m_time = Time();
        m_time.m_hour = static_cast<Platform::byte>(time.hour());
        m_time.m_minute = static_cast<Platform::byte>(time.minute());
        m_time.m_second = static_cast<Platform::byte>(time.second());
        m_time.m_msec = static_cast<Platform::word>(time.msec());
        // Tested on Qt's ints, not on the narrowed fields: an invalid QTime reports -1, which a
        // byte would hold as 255.
        m_time.m_isNull = !(time.hour() >= 0 && time.hour() < CHoursInDay && time.minute() >= 0 &&
                            time.minute() < CMinutesInHour && time.second() >= 0 && time.second() < CSecInMinute &&
                            time.msec() >= 0 && time.msec() < CMsInSec);
    }
}
