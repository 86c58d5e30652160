#pragma once

// The system's own calendar values and their text forms:
//     Time      a time of day with milliseconds;
//     Date      a Gregorian date, years 0 to 65535;
//     DateTime  the two together, null when either part is.
// A default-constructed value is null. Values cache their integer forms in a
// mutable member, so even const use of one object from two threads needs the
// caller's lock.
//
// Text forms follow format strings of letter runs ("H:mm:ss.zzz", "d.M.yyyy"):
// text between single quotes is literal; in a time format "AP"/"ap" writes
// AM/PM and, anywhere in the format (quoted or not), switches "h" to 12 hours.
// Reading never compares separators or literal text with the input, it only
// skips as many characters; numbers are read greedily, so two numeric tokens
// need something between them. Text that does not fit the format (a missing,
// over-long or zero-led number, AM with an afternoon hour, a text cut short)
// gives a null value; a bad format run throws InvalidTimeFormat or
// InvalidDateFormat with the run's letters; values read out of range throw
// BadTime or BadDate. A date read through "yyyy" before 1900, or through "yy"
// with more than two digits, is null.
//
//     Utils::Time t = Utils::Time::FromString("1:05 pm", "h:mm ap"); // 13:05
//     t.ToString("hh:mm:ss.zzz");                                    // "13:05:00.000"
//
// The month table and the AM/PM texts below are built by this file's static
// initialisation when the library loads, never change afterwards, and may be
// read from any thread; static initialisers of other files must not use them.
//
// Fatal: using a null value where one is needed ("!m_isNull", "!IsNull()"),
// a month number outside 1 to 12 ("ValidMonthNo(monthNo)").

#include <cstdint>
#include <string>
#include <vector>

#include "ESS/Exception.h"
#include "Platform/Types.h"

namespace Utils
{
    namespace detail
    {
        struct MonthInfo
        {
            int m_days;     // in a common year
            int m_leapDays; // in a leap year
            std::string m_shortName;
            std::string m_fullName;
        };

        class MonthInfoTable
        {
        public:
            MonthInfoTable();

            // The month's length in that year; every year divisible by 4 and
            // not by 100, or by 400, is a leap year (year 0 too).
            int DaysInMonth(int monthNo, Platform::word year) const;
            const MonthInfo& Month(int monthNo) const;

        private:
            std::vector<MonthInfo> m_months; // January first
        };

        extern const MonthInfoTable CMonthInfoTable;

        // The AM/PM tokens of a time format and the texts they read and write.
        extern const std::string CAmPmLow; // "ap"
        extern const std::string CAmPmHi;  // "AP"
        extern const std::string CAmLow;   // "am"
        extern const std::string CAmHi;    // "AM"
        extern const std::string CPmLow;   // "pm"
        extern const std::string CPmHi;    // "PM"
    }

    const int CHoursInDay = 24;
    const int CMinutesInHour = 60;
    const int CSecInMinute = 60;
    const int CMsInSec = 1000;
    const int CMaxDayInMonth = 31;
    const int CMonthInYear = 12;
    const int CDefaultYear = 1900;

    class QtDateTime;

    class Time
    {
    public:
        class InvalidTimeFormat : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };
        class BadTime : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Null.
        Time() = default;
        // Throws BadTime when a field is out of range.
        Time(Platform::byte hour, Platform::byte minute, Platform::byte second, Platform::word msec);

        bool IsNull() const { return m_isNull; }
        bool IsValid() const;
        void AssertNotNull() const;

        int Hour() const { return m_hour; }
        int Minute() const { return m_minute; }
        int Second() const { return m_second; }
        int MSec() const { return m_msec; }

        // Adds milliseconds; returns the whole days carried past midnight.
        Platform::dword AddTicksToTime(Platform::dword ticks);

        // Milliseconds since midnight (not checked for null).
        int ToInteger() const;
        // A null time orders first.
        int Compare(const Time& other) const;
        int AsSeconds() const;
        static int SecondsInDay();

        std::string ToString(const std::string& format) const;
        static Time FromString(const std::string& text, const std::string& format);
        // Stores the result; returns whether it is valid.
        static bool FromString(const std::string& text, const std::string& format, Time& result);

    private:
        friend class QtDateTime;

        bool m_isNull = true;
        Platform::word m_msec = 0;
        Platform::byte m_second = 0;
        Platform::byte m_minute = 0;
        Platform::byte m_hour = 0;
        mutable std::int32_t m_integer = -1; // -1: not computed
    };

    class Date
    {
    public:
        class InvalidDateFormat : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };
        class BadDate : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Null.
        Date() = default;
        // Throws BadDate for a month outside 1 to 12 or a day outside the month.
        Date(Platform::word year, Platform::byte month, Platform::byte day);

        bool IsNull() const { return m_isNull; }
        bool IsValid() const;
        void AssertNotNull() const;

        int Year() const { return m_year; }
        int Month() const { return m_month; }
        int Day() const { return m_day; }

        void NextDay();
        void AddDaysToDate(Platform::dword days);

        // A null date orders first; otherwise chronological.
        int Compare(const Date& other) const;
        // Days since a fixed origin (1 January of year 1 is day 366); differences
        // between two dates are their distance in days.
        std::int32_t AsDays() const;

        std::string ToString(const std::string& format) const;
        static Date FromString(const std::string& text, const std::string& format);
        // Stores the result; returns whether it is valid.
        static bool FromString(const std::string& text, const std::string& format, Date& result);

    private:
        friend class QtDateTime;

        std::uint32_t Key() const;

        bool m_isNull = true;
        Platform::byte m_day = 0;
        Platform::byte m_month = 0;
        Platform::word m_year = 0;
        // year * 65536 + month * 256 + day, its bits kept in a signed cell; -1: not computed
        mutable std::int32_t m_integer = -1;
    };

    class DateTime
    {
    public:
        // Null.
        DateTime() = default;
        DateTime(const Date& date, const Time& time) : m_date(date), m_time(time) {}

        bool IsNull() const { return m_date.IsNull() || m_time.IsNull(); }
        const Date& GetDate() const { return m_date; }
        const Time& GetTime() const { return m_time; }

        // The days carried past midnight move the date on.
        void AddTicksToDateTime(Platform::dword ticks);
        // By date, then by time; null parts order first.
        int Compare(const DateTime& other) const;
        // The date's text, a blank, the time's text.
        std::string ToString(const std::string& dateFormat, const std::string& timeFormat) const;

    private:
        Date m_date;
        Time m_time;
    };
}
