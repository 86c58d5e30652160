/*
 * Implements calendar dates and times of day with range checks, comparison, arithmetic and
 * conversion to and from text by format strings. Both directions of the conversion cut the format
 * into tokens with FormatWalker and pass each letter run to a helper for its field; writing
 * appends to a string, reading moves a position through the text. A run length the field does not
 * support throws, text that does not fit gives a null value, and numbers that read well but are
 * out of range throw from the constructor. Compare uses an integer cached in the object, so code
 * that changes fields must reset it.
 */
#include "Utils/Time/UtilsDateTime.h"

#include <cstddef>

#include <boost/any.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Text/NumberText.h"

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
                // 2024 and 2000 are leap years, 1900 is not.
                return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
            }
        }

        // The entries stand in calendar order because Month() finds them by position. Each holds
        // the days in a common year, the days in a leap year, the short name and the full name.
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
            // Months count from 1 and the array from 0. A caller with an unchecked month has to
            // test it before coming here or to DaysInMonth, as the assertion does not report a bad
            // month as a result.
            ESS_ASSERT(ValidMonthNo(monthNo));
            return m_months[static_cast<std::size_t>(monthNo - 1)];
        }

        // Built during static initialisation, so a static object in another translation unit must
        // not count on it in its own constructor.
        const MonthInfoTable CMonthInfoTable;

        const std::string CAmPmLow = "ap";
        const std::string CAmPmHi = "AP";
        const std::string CAmLow = "am";
        const std::string CAmHi = "AM";
        const std::string CPmLow = "pm";
        const std::string CPmHi = "PM";
    }
}

namespace Utils
{
    namespace
    {
        using detail::CMonthInfoTable;

        // One piece of a format: a run of one token letter, an AM/PM pair,
        // quoted literal text, or any other single character.
        struct Token
        {
            enum Kind
            {
                Run,
                AmPm,
                Literal,
                Other,
            };

            Kind kind = Other;
            // The token's first character; for an AM/PM pair its case selects the case of the
            // output.
            char letter = 0;
            // Length of a run, which the field helpers check; 2 for an AM/PM pair, 1 for Other,
            // and left at 0 for a literal.
            int count = 0;
            std::string literal;
        };

        // Cuts a format into tokens from left to right. It keeps a reference to the format, which
        // must outlive the walker. For "hh:mm 'o'" the calls to Next() give a run of two h, the
        // character ':', a run of two m, a blank and the literal o.
        class FormatWalker
        {
        public:
            FormatWalker(const std::string& format, const char* runLetters, bool amPm)
                : m_format(format), m_runLetters(runLetters), m_amPm(amPm)
            {
            }

            // Fills token and moves past it; at the end of the format it returns false and leaves
            // token as it was. Each branch advances by at least one character, so a loop over
            // Next() comes to an end.
            bool Next(Token& token)
            {
                if (m_pos >= m_format.size())
                {
                    return false;
                }
                const char c = m_format[m_pos];
                // The callers pass the same token each time, so the values of the previous step
                // are cleared first.
                token = Token();
                token.letter = c;
                if (c == '\'')
                {
                    // No escape for a quote; an unclosed quote runs to the end.
                    const std::size_t close = m_format.find('\'', m_pos + 1);
                    const std::size_t end = close == std::string::npos ? m_format.size() : close;
                    token.kind = Token::Literal;
                    token.literal = m_format.substr(m_pos + 1, end - m_pos - 1);
                    m_pos = close == std::string::npos ? m_format.size() : close + 1;
                    return true;
                }
                // Both letters must have the same case; "Ap" or a lone 'A' falls through and comes
                // out as single characters.
                if (m_amPm && m_pos + 1 < m_format.size() &&
                    ((c == 'A' && m_format[m_pos + 1] == 'P') || (c == 'a' && m_format[m_pos + 1] == 'p')))
                {
                    token.kind = Token::AmPm;
                    token.count = 2;
                    m_pos += 2;
                    return true;
                }
                if (std::string(m_runLetters).find(c) != std::string::npos)
                {
                    // Only equal letters join: "hhmm" gives two runs of two, "hH" two runs of one.
                    std::size_t end = m_pos;
                    while (end < m_format.size() && m_format[end] == c)
                    {
                        ++end;
                    }
                    token.kind = Token::Run;
                    token.count = static_cast<int>(end - m_pos);
                    m_pos = end;
                    return true;
                }
                token.kind = Token::Other;
                token.count = 1;
                ++m_pos;
                return true;
            }

        private:
            const std::string& m_format;
            const char* m_runLetters;
            // False for dates, where "AP" is just two ordinary characters.
            bool m_amPm;
            std::size_t m_pos = 0;
        };

        // Throws the format exception of Time or Date with the offending run as its message, so
        // three h give "hhh". The function is [[noreturn]], so neither payload call may return.
        [[noreturn]] void ThrowFormat(bool time, char letter, int count, const ESS::CppLocation& location)
        {
            const std::wstring message(static_cast<std::size_t>(count), static_cast<wchar_t>(letter));
            if (time)
            {
                ESS::DoExceptionPayload<Time::InvalidTimeFormat>(location, message, boost::any());
            }
            ESS::DoExceptionPayload<Date::InvalidDateFormat>(location, message, boost::any());
        }

        // The location comes from the caller, so that the exception points to the helper that
        // refused the run and not to this function.
        void CheckRunLength(bool ok, bool time, char letter, int count, const ESS::CppLocation& location)
        {
            if (!ok)
            {
                ThrowFormat(time, letter, count, location);
            }
        }

        // A wrong run length is an error in the format and throws, whereas an hour out of range
        // means a broken object and asserts. The minute, second, millisecond, day and month
        // writers below make the same distinction.
        std::string HourToString(int hour, int count, bool twelveHours)
        {
            CheckRunLength(count == 1 || count == 2, true, 'h', count, ESS_LOCATION);
            ESS_ASSERT((hour >= 0) && (hour < CHoursInDay));
            // 12-hour mode keeps 0 and 12 as they are.
            const int shown = twelveHours && hour > 12 ? hour - 12 : hour;
            return IntToString(shown, count);
        }

        std::string MinuteToString(int minute, int count)
        {
            CheckRunLength(count == 1 || count == 2, true, 'm', count, ESS_LOCATION);
            ESS_ASSERT((minute >= 0) && (minute < CMinutesInHour));
            return IntToString(minute, count);
        }

        std::string SecToString(int sec, int count)
        {
            CheckRunLength(count == 1 || count == 2, true, 's', count, ESS_LOCATION);
            ESS_ASSERT((sec >= 0) && (sec < CSecInMinute));
            return IntToString(sec, count);
        }

        std::string MSecToString(int msec, int count)
        {
            // Two letters are refused here, although MSecFromString accepts them.
            CheckRunLength(count == 1 || count == 3, true, 'z', count, ESS_LOCATION);
            ESS_ASSERT((msec >= 0) && (msec < CMsInSec));
            return IntToString(msec, count);
        }

        std::string DayToString(int day, int count)
        {
            CheckRunLength(count == 1 || count == 2, false, 'd', count, ESS_LOCATION);
            ESS_ASSERT((day > 0) && (day <= CMaxDayInMonth));
            return IntToString(day, count);
        }

        // One or two letters write the number, three the short name and four the full name: March
        // is "Mar" for MMM and "March" for MMMM.
        std::string MonthToString(int month, int count)
        {
            CheckRunLength(count >= 1 && count <= 4, false, 'M', count, ESS_LOCATION);
            ESS_ASSERT((month > 0) && (month <= CMonthInYear));
            if (count == 3)
            {
                return CMonthInfoTable.Month(month).m_shortName;
            }
            if (count == 4)
            {
                return CMonthInfoTable.Month(month).m_fullName;
            }
            return IntToString(month, count);
        }

        std::string YearToString(int year, int count)
        {
            CheckRunLength(count == 2 || count == 4, false, 'y', count, ESS_LOCATION);
            const std::string text = IntToString(year, count);
            // Two letters keep the last two digits, so 2024 gives "24" and the century is lost;
            // YearFromString puts such a year back between 1950 and 2049.
            return count == 2 ? text.substr(text.size() - 2) : text;
        }

        // Reads the decimal digits at pos, all of them; fails on none, on more
        // than maxDigits, and on a leading zero with more digits than letters.
        bool ExtractNumber(const std::string& text, std::size_t pos, int letters, int maxDigits, int& value,
                           int& used)
        {
            // Taking all adjacent digits means that numeric fields need something between them:
            // "1422" read with "hhmm" is one number of four digits and fails. A single letter
            // accepts "7" and "12" but not "07"; two letters accept all three.
            std::size_t end = pos;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            {
                ++end;
            }
            const std::size_t digits = end - pos;
            // A pos past the end of the text arrives here as zero digits, and text[pos] is then
            // not evaluated. The readers depend on this, because they skip format characters
            // without checking the length of the text.
            if (digits == 0 || digits > static_cast<std::size_t>(maxDigits) ||
                (text[pos] == '0' && digits > static_cast<std::size_t>(letters)))
            {
                return false;
            }
            used = static_cast<int>(digits);
            return StringToInt(text.substr(pos, digits), value);
        }

        // Each XxxFromString checks its run's length and reads one number;
        // false when the text does not hold it.
        bool HourFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            CheckRunLength(count == 1 || count == 2, true, 'h', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 2, value, used);
        }

        bool MinuteFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            CheckRunLength(count == 1 || count == 2, true, 'm', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 2, value, used);
        }

        bool SecFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            CheckRunLength(count == 1 || count == 2, true, 's', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 2, value, used);
        }

        bool MSecFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            // The digits are a count of milliseconds and not a decimal fraction: "5" is read as 5
            // ms whatever the run length.
            CheckRunLength(count >= 1 && count <= 3, true, 'z', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 3, value, used);
        }

        bool DayFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            CheckRunLength(count == 1 || count == 2, false, 'd', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 2, value, used);
        }

        bool MonthFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            // Month names can be written but not read, so a format with MMM or MMMM throws here.
            CheckRunLength(count == 1 || count == 2, false, 'M', count, ESS_LOCATION);
            return ExtractNumber(text, pos, count, 2, value, used);
        }

        // Two letters: 0-49 is 2000-2049, 50-99 is 1950-1999, more digits do
        // not fit; four letters: years before 1900 do not fit.
        bool YearFromString(const std::string& text, std::size_t pos, int count, int& value, int& used)
        {
            CheckRunLength(count == 2 || count == 4, false, 'y', count, ESS_LOCATION);
            if (!ExtractNumber(text, pos, count, 4, value, used))
            {
                return false;
            }
            if (count == 2)
            {
                if (used > 2)
                {
                    return false;
                }
                // "24" becomes 2024 and "75" becomes 1975. A single digit is taken too, so "7"
                // becomes 2007.
                value += value < 50 ? 2000 : CDefaultYear;
                return true;
            }
            return value >= CDefaultYear;
        }

        bool IsAmPm(const std::string& s, const std::string& lower, const std::string& upper)
        {
            return s == lower || s == upper;
        }
    }

    // ---------------------------------------------------------------- Time

    Time::Time(Platform::byte hour, Platform::byte minute, Platform::byte second, Platform::word msec)
        : m_isNull(false), m_msec(msec), m_second(second), m_minute(minute), m_hour(hour)
    {
        if (hour >= CHoursInDay || minute >= CMinutesInHour || second >= CSecInMinute || msec >= CMsInSec)
        {
            ESS_THROW(BadTime, L"BadTime");
        }
    }

    bool Time::IsValid() const
    {
        // The ranges are tested again because fields can be set without going through the
        // constructor, as QtDateTime does.
        return !m_isNull && m_hour < CHoursInDay && m_minute < CMinutesInHour && m_second < CSecInMinute &&
               m_msec < CMsInSec;
    }

    void Time::AssertNotNull() const
    {
        ESS_ASSERT(!m_isNull);
    }

    // Adds milliseconds by carrying from field to field and returns the number of midnights
    // passed, which the caller has to add to the date. 23:59:59.999 plus 1 becomes 00:00:00.000
    // and returns 1. The largest 32-bit argument is a little under 50 days, so the result is at
    // most 50.
    Platform::dword Time::AddTicksToTime(Platform::dword ticks)
    {
        AssertNotNull();
        // Drops the cached integer; otherwise Compare would go on using the old time.
        m_integer = -1;

        Platform::dword t = ticks;
        // Adds t mod base to the field, carries into t, leaves t the quotient.
        auto step = [&t](int field, Platform::dword base) {
            Platform::dword sum = static_cast<Platform::dword>(field) + t % base;
            t /= base;
            // With the field in range, both summands are below base, so a single subtraction
            // brings the sum back into range.
            if (sum >= base)
            {
                sum -= base;
                ++t;
            }
            return static_cast<int>(sum);
        };
        // The smallest unit goes first, because each step leaves in t the amount to add to the
        // next larger one.
        m_msec = static_cast<Platform::word>(step(m_msec, CMsInSec));
        m_second = static_cast<Platform::byte>(step(m_second, CSecInMinute));
        m_minute = static_cast<Platform::byte>(step(m_minute, CMinutesInHour));
        m_hour = static_cast<Platform::byte>(step(m_hour, CHoursInDay));
        return t;
    }

    // Fills the cache from a const method, so even comparing one object on two threads at once
    // needs a lock.
    int Time::ToInteger() const
    {
        // Zero or less stands for "not computed". Midnight is itself 0 and is therefore worked out
        // on each call, with the same result.
        if (m_integer <= 0)
        {
            // 01:02:03.004 gives (2 * 60 + 3 + 3600) * 1000 + 4 = 3723004. The last millisecond of
            // a day gives 86399999, which fits an int.
            m_integer = ((m_minute * CSecInMinute + m_second + m_hour * 3600) * CMsInSec) + m_msec;
        }
        return m_integer;
    }

    int Time::Compare(const Time& other) const
    {
        // If either side is null, only the null flags are compared; the fields of a null value
        // play no part, and two nulls are equal.
        if (m_isNull || other.m_isNull)
        {
            return CompareToInt(!m_isNull, !other.m_isNull);
        }
        return CompareToInt(ToInteger(), other.ToInteger());
    }

    int Time::AsSeconds() const
    {
        AssertNotNull();
        return m_hour * 3600 + m_minute * CSecInMinute + m_second;
    }

    int Time::SecondsInDay()
    {
        return CHoursInDay * CMinutesInHour * CSecInMinute;
    }

    std::string Time::ToString(const std::string& format) const
    {
        AssertNotNull();
        // Looked up before the walk because the pair usually follows the hour: for 14:22 and "h:mm
        // AP" the hour must be written as 2 before the walker comes to the pair and writes PM.
        const bool twelveHours =
            format.find(detail::CAmPmHi) != std::string::npos || format.find(detail::CAmPmLow) != std::string::npos;

        std::string out;
        FormatWalker walker(format, "hHmsz", true);
        Token token;
        while (walker.Next(token))
        {
            switch (token.kind)
            {
            case Token::Run:
                switch (token.letter)
                {
                case 'h':
                    out += HourToString(m_hour, token.count, twelveHours);
                    break;
                // Capital H stays on the 24-hour clock even beside an AM/PM pair.
                case 'H':
                    out += HourToString(m_hour, token.count, false);
                    break;
                case 'm':
                    out += MinuteToString(m_minute, token.count);
                    break;
                case 's':
                    out += SecToString(m_second, token.count);
                    break;
                // Of the letters given to the walker only z is left.
                default:
                    out += MSecToString(m_msec, token.count);
                    break;
                }
                break;
            case Token::AmPm:
                if (token.letter == 'A')
                {
                    out += m_hour < 12 ? detail::CAmHi : detail::CPmHi;
                }
                else
                {
                    out += m_hour < 12 ? detail::CAmLow : detail::CPmLow;
                }
                break;
            case Token::Literal:
                out += token.literal;
                break;
            case Token::Other:
                out += token.letter;
                break;
            }
        }
        return out;
    }

    // Walks the format and the text side by side. Empty text or a field that cannot be read gives
    // a null Time, but a number that reads well and is out of range, such as hour 25, throws
    // BadTime from the constructor. Fields the format does not name stay 0, and text left over
    // after the last token is not looked at.
    Time Time::FromString(const std::string& text, const std::string& format)
    {
        if (text.empty())
        {
            return Time();
        }

        int hour = 0;
        int minute = 0;
        int sec = 0;
        int msec = 0;
        bool twentyFourHours = false;
        std::size_t pos = 0;

        FormatWalker walker(format, "hHmsz", true);
        Token token;
        while (walker.Next(token))
        {
            int used = 0;
            bool ok = true;
            switch (token.kind)
            {
            case Token::Run:
                switch (token.letter)
                {
                case 'h':
                case 'H':
                    ok = HourFromString(text, pos, token.count, hour, used);
                    // Remembered across tokens: once an H run has been read, a later AM/PM is
                    // stepped over without changing the hour.
                    twentyFourHours = twentyFourHours || token.letter == 'H';
                    break;
                case 'm':
                    ok = MinuteFromString(text, pos, token.count, minute, used);
                    break;
                case 's':
                    ok = SecFromString(text, pos, token.count, sec, used);
                    break;
                default:
                    ok = MSecFromString(text, pos, token.count, msec, used);
                    break;
                }
                if (!ok)
                {
                    return Time();
                }
                pos += static_cast<std::size_t>(used);
                break;
            case Token::AmPm:
            {
                if (pos + 2 > text.size())
                {
                    return Time(); // the text ends before its AM/PM
                }
                const std::string amPm = text.substr(pos, 2);
                // Works on the hour read so far, so the hour has to stand before the pair in the
                // format. "2 PM" becomes 14, "12 PM" stays 12 and "12 AM" gives a null Time;
                // ToString writes midnight as hour 0 with AM, which is read back as 0.
                if (!twentyFourHours)
                {
                    if (hour < 12 && IsAmPm(amPm, detail::CPmLow, detail::CPmHi))
                    {
                        hour += 12;
                    }
                    else if (hour >= 12 && IsAmPm(amPm, detail::CAmLow, detail::CAmHi))
                    {
                        return Time();
                    }
                }
                pos += 2;
                break;
            }
            case Token::Literal:
                // Literal and other characters are stepped over by length and not compared with
                // the text. If that leads past the end, the next number or AM/PM pair fails.
                pos += token.literal.size();
                break;
            case Token::Other:
                ++pos;
                break;
            }
        }
        // The casts lose nothing: the readers allow two digits for hour, minute and second and
        // three for the milliseconds, so the values are at most 99 and 999.
        return Time(static_cast<Platform::byte>(hour), static_cast<Platform::byte>(minute),
                    static_cast<Platform::byte>(sec), static_cast<Platform::word>(msec));
    }

    bool Time::FromString(const std::string& text, const std::string& format, Time& result)
    {
        // Unreadable or empty text sets result to null and returns false. When the constructor
        // throws, the assignment is not reached and result keeps its old value.
        result = FromString(text, format);
        return result.IsValid();
    }

    // ---------------------------------------------------------------- Date

    Date::Date(Platform::word year, Platform::byte month, Platform::byte day)
        : m_isNull(false), m_day(day), m_month(month), m_year(year)
    {
        // The month is tested before DaysInMonth is called, which asserts on a month outside 1 to
        // 12. The year decides about 29 February: 2024 accepts it, 2023 does not.
        if (month < 1 || month > CMonthInYear || day == 0 || day > CMonthInfoTable.DaysInMonth(month, year))
        {
            ESS_THROW(BadDate, L"BadDate");
        }
    }

    bool Date::IsValid() const
    {
        // The order matters here too: the month range guards the table lookup at the end.
        return !m_isNull && m_month >= 1 && m_month <= CMonthInYear && m_day >= 1 &&
               m_day <= CMonthInfoTable.DaysInMonth(m_month, m_year);
    }

    void Date::AssertNotNull() const
    {
        ESS_ASSERT(!m_isNull);
    }

    void Date::NextDay()
    {
        AssertNotNull();
        m_integer = -1;
        ++m_day;
        // The length is looked up while month and year are still the old ones. 28 February 2024
        // goes to the 29th and then to 1 March; 31 December passes through both roll-overs into 1
        // January.
        if (m_day > CMonthInfoTable.DaysInMonth(m_month, m_year))
        {
            m_day = 1;
            ++m_month;
            if (m_month > CMonthInYear)
            {
                m_month = 1;
                ++m_year;
            }
        }
    }

    // Steps one day at a time, so the cost grows with days; DateTime passes 50 at most. With 0
    // days nothing is done, and the null check in NextDay is not reached.
    void Date::AddDaysToDate(Platform::dword days)
    {
        for (Platform::dword i = 0; i < days; ++i)
        {
            NextDay();
        }
    }

    // Packs the year above the month above the day, so that comparing two keys compares the dates:
    // 2024-03-05 gives 0x07E80305.
    std::uint32_t Date::Key() const
    {
        if (m_integer <= 0)
        {
            // Years from 32768 on set the sign bit; such keys are recomputed on each use.
            m_integer = static_cast<std::int32_t>((static_cast<std::uint32_t>(m_year) << 16) |
                                                  (static_cast<std::uint32_t>(m_month) << 8) | m_day);
        }
        // Returned as unsigned so that years with the sign bit set still sort after the earlier
        // ones.
        return static_cast<std::uint32_t>(m_integer);
    }

    int Date::Compare(const Date& other) const
    {
        if (m_isNull || other.m_isNull)
        {
            return CompareToInt(!m_isNull, !other.m_isNull);
        }
        return CompareToInt(Key(), other.Key());
    }

    std::int32_t Date::AsDays() const
    {
        AssertNotNull();
        // 32 bits throughout: 16-bit sums would wrap for years after 179.
        const std::int32_t year = m_year;
        // 365 days for each year plus the leap days of the years from 1 up to the previous one.
        // For 2024-03-05 this is 738760 + 505 - 20 + 5 = 739250; January and February add 31 + 29
        // and the day adds 5, giving 739315.
        std::int32_t days = year * 365 + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400;
        for (int month = 1; month < m_month; ++month)
        {
            days += CMonthInfoTable.DaysInMonth(month, m_year);
        }
        return days + m_day;
    }

    std::string Date::ToString(const std::string& format) const
    {
        AssertNotNull();
        std::string out;
        FormatWalker walker(format, "dMy", false);
        Token token;
        while (walker.Next(token))
        {
            switch (token.kind)
            {
            case Token::Run:
                switch (token.letter)
                {
                case 'd':
                    out += DayToString(m_day, token.count);
                    break;
                case 'M':
                    out += MonthToString(m_month, token.count);
                    break;
                default:
                    out += YearToString(m_year, token.count);
                    break;
                }
                break;
            case Token::Literal:
                out += token.literal;
                break;
            // The walker was created without AM/PM pairs, so this case does not occur and only
            // completes the switch.
            case Token::AmPm:
            case Token::Other:
                out += token.letter;
                break;
            }
        }
        return out;
    }

    // The same walk as Time::FromString, with the same treatment of empty, unreadable and
    // left-over text. Parts the format does not name default to 1 January of CDefaultYear. Day 31
    // with month 4 passes both readers and then throws BadDate from the constructor.
    Date Date::FromString(const std::string& text, const std::string& format)
    {
        if (text.empty())
        {
            return Date();
        }

        int year = CDefaultYear;
        int month = 1;
        int day = 1;
        std::size_t pos = 0;

        FormatWalker walker(format, "dMy", false);
        Token token;
        while (walker.Next(token))
        {
            int used = 0;
            bool ok = true;
            switch (token.kind)
            {
            case Token::Run:
                switch (token.letter)
                {
                case 'd':
                    ok = DayFromString(text, pos, token.count, day, used);
                    break;
                case 'M':
                    ok = MonthFromString(text, pos, token.count, month, used);
                    break;
                default:
                    ok = YearFromString(text, pos, token.count, year, used);
                    break;
                }
                if (!ok)
                {
                    return Date();
                }
                pos += static_cast<std::size_t>(used);
                break;
            // As with times, the text under a separator is not compared: "2024/03/05" can be read
            // with "yyyy-MM-dd".
            case Token::Literal:
                pos += token.literal.size();
                break;
            case Token::AmPm:
            case Token::Other:
                ++pos;
                break;
            }
        }
        return Date(static_cast<Platform::word>(year), static_cast<Platform::byte>(month),
                    static_cast<Platform::byte>(day));
    }

    bool Date::FromString(const std::string& text, const std::string& format, Date& result)
    {
        result = FromString(text, format);
        return result.IsValid();
    }

    // ---------------------------------------------------------------- DateTime

    void DateTime::AddTicksToDateTime(Platform::dword ticks)
    {
        ESS_ASSERT(!IsNull());
        // The time is advanced first, because its return value is the number of days the date has
        // to move. 2024-02-28 23:59:59.999 plus 1 gives 2024-02-29 00:00:00.000.
        m_date.AddDaysToDate(m_time.AddTicksToTime(ticks));
    }

    int DateTime::Compare(const DateTime& other) const
    {
        const int byDate = m_date.Compare(other.m_date);
        // The time decides only when the dates compare equal.
        return byDate != 0 ? byDate : m_time.Compare(other.m_time);
    }

    std::string DateTime::ToString(const std::string& dateFormat, const std::string& timeFormat) const
    {
        ESS_ASSERT(!IsNull());
        return m_date.ToString(dateFormat) + " " + m_time.ToString(timeFormat);
    }
}
