// Fuzz target: the date and time text readers: Time::FromString and
// Date::FromString by a format, and PosixDateTime::FromHttpDate.
//
// Input: byte 0 picks the reader (bits 0-1: time, date, HTTP date from UTF-8,
// HTTP date from raw 32-bit wide characters); for time and date, byte 1
// picks a format of DateTimeFormats.h, or (any value past the table) takes the
// format from the input up to its first zero byte; the rest is the text.
//
// Outcomes: a null or a valid value, InvalidTimeFormat or InvalidDateFormat
// naming one run of one letter, BadTime or BadDate; not-a-date-time from
// FromHttpDate. Findings: any other exception, any fatal assertion, a
// sanitizer report; a read value that, written with a table format and read
// again, comes back different; an HTTP date that does not read back from its
// own text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "DateTimeFormats.h"
#include "FatalAsFinding.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Time/PosixDateTime.h"
#include "Utils/Time/UtilsDateTime.h"

namespace DateTimeFuzzing
{
    namespace
    {
        using Utils::Date;
        using Utils::Time;

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        // A bad run's message: its letters, one letter repeated.
        void CheckRunMessage(const std::wstring& message)
        {
            Check(!message.empty());
            Check(std::all_of(message.begin(), message.end(), [&message](wchar_t c) { return c == message[0]; }));
        }

        template <class TValue> bool Same(const TValue& a, const TValue& b)
        {
            return a.Compare(b) == 0;
        }

        template <class TValue, class TBadFormat, class TBadValue>
        void Read(const std::string& text, const std::string& format, bool roundTrip)
        {
            try
            {
                const TValue value = TValue::FromString(text, format);
                TValue stored;
                Check(TValue::FromString(text, format, stored) == !value.IsNull());
                Check(Same(value, stored));
                if (value.IsNull())
                    return;
                Check(value.IsValid());
                if (!roundTrip)
                    return;
                const std::string written = value.ToString(format);
                const TValue again = TValue::FromString(written, format);
                Check(!again.IsNull() && Same(value, again));
                Check(again.ToString(format) == written);
            }
            catch (const TBadFormat& e)
            {
                CheckRunMessage(e.Message());
            }
            catch (const TBadValue&)
            {
            }
            catch (...)
            {
                std::abort();
            }
        }

        void ReadTime(const std::string& text, const std::string& format, bool roundTrip)
        {
            Read<Time, Time::InvalidTimeFormat, Time::BadTime>(text, format, roundTrip);
        }

        void ReadDate(const std::string& text, const std::string& format, bool roundTrip)
        {
            Read<Date, Date::InvalidDateFormat, Date::BadDate>(text, format, roundTrip);
        }

        std::wstring HttpDateText(const boost::posix_time::ptime& t)
        {
            std::wostringstream out;
            out.imbue(
                std::locale(std::locale::classic(), new boost::posix_time::wtime_facet(L"%a, %d %b %Y %H:%M:%S GMT")));
            out << t;
            return out.str();
        }

        void ReadHttpDate(const std::wstring& text)
        {
            try
            {
                const boost::posix_time::ptime t = Utils::PosixDateTime::FromHttpDate(text);
                if (t.is_not_a_date_time())
                    return;
                Check(!t.is_special());
                Check(t.time_of_day().fractional_seconds() == 0);
                Check(Utils::PosixDateTime::FromHttpDate(HttpDateText(t)) == t);
            }
            catch (...)
            {
                std::abort();
            }
        }

        // The format and text of a time or date input behind its two leading bytes.
        template <std::size_t N>
        void Split(const char* const (&table)[N], std::uint8_t pick, const std::string& rest, std::string& format,
                   std::string& text, bool& fromTable)
        {
            fromTable = static_cast<std::size_t>(pick) < N;
            if (fromTable)
            {
                format = table[pick];
                text = rest;
                return;
            }
            const std::size_t zero = rest.find('\0');
            format = rest.substr(0, zero);
            text = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
        }
    } // namespace
} // namespace DateTimeFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace DateTimeFuzzing;

    MakeFatalAFinding();

    if (size < 1 || size > 4096)
        return 0;
    const int kind = data[0] & 3;
    if (kind == 2)
    {
        ReadHttpDate(Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data + 1), size - 1)));
        return 0;
    }
    if (kind == 3)
    {
        std::wstring units((size - 1) / sizeof(wchar_t), L'\0');
        if (!units.empty())
            std::memcpy(&units[0], data + 1, units.size() * sizeof(wchar_t));
        ReadHttpDate(units);
        return 0;
    }
    if (size < 2)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string format;
    std::string text;
    bool fromTable = false;
    if (kind == 0)
    {
        Split(DateTimeFuzzFormats::c_time, data[1], rest, format, text, fromTable);
        ReadTime(text, format, fromTable);
    }
    else
    {
        Split(DateTimeFuzzFormats::c_date, data[1], rest, format, text, fromTable);
        ReadDate(text, format, fromTable);
    }
    return 0;
}
