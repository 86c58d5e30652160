#pragma once

// The calendar data of the date and time text forms: the month table (the
// length of each month in common and leap years, English short and full
// names) and the AM/PM texts. This file's static initialisation builds them
// when the library loads; they are destroyed at exit and never change in
// between, so any thread may read them. Static initialisers of other files
// must not use them.
//
// Fatal: a month number outside 1 to 12 ("ValidMonthNo(monthNo)").

#include <string>
#include <vector>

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
}
