/*
 * Keeps the month table and the AM/PM texts, and works out month lengths: DaysInMonth finds the
 * row through Month, which checks the number, then lets the year pick one of the row's two
 * lengths.
 */
#include "Utils/UtilsDateTime.h"

#include <cstddef>

#include "ESS/Assert.h"

namespace Utils
{
    namespace detail
    {
        namespace
        {
            bool ValidMonthNo(int monthNo)
            {
                return monthNo >= 1 && monthNo <= 12;
            }

            bool IsLeapYear(int year)
            {
                // 1900 divides by 100 but not by 400, so it is a common year; 2000 and 2024 are
                // leap years.
                return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
            }
        }

        // Rows must stay in calendar order, because Month finds them by position; only February's
        // two lengths differ.
        MonthInfoTable::MonthInfoTable()
            : m_months{{31, 31, "Jan", "January"},  {28, 29, "Feb", "February"}, {31, 31, "Mar", "March"},
                       {30, 30, "Apr", "April"},    {31, 31, "May", "May"},      {30, 30, "Jun", "June"},
                       {31, 31, "Jul", "July"},     {31, 31, "Aug", "August"},   {30, 30, "Sep", "September"},
                       {31, 31, "Oct", "October"},  {30, 30, "Nov", "November"}, {31, 31, "Dec", "December"}}
        {
        }

        int MonthInfoTable::DaysInMonth(int monthNo, Platform::word year) const
        {
            const MonthInfo& month = Month(monthNo);
            return IsLeapYear(year) ? month.m_leapDays : month.m_days;
        }

        const MonthInfo& MonthInfoTable::Month(int monthNo) const
        {
            ESS_ASSERT(ValidMonthNo(monthNo));
            // January (1) is at index 0. operator[] does no range check, and month 0 would become
            // a huge index after the cast, so the assertion must come first.
            return m_months[static_cast<std::size_t>(monthNo - 1)];
        }

        // The header's extern declarations give these const objects external linkage; without them
        // each would be local to this file.
        const MonthInfoTable CMonthInfoTable;

        const std::string CAmPmLow = "ap";
        const std::string CAmPmHi = "AP";
        const std::string CAmLow = "am";
        const std::string CAmHi = "AM";
        const std::string CPmLow = "pm";
        const std::string CPmHi = "PM";
    }
}
