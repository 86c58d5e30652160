#include "Utils/Time/PosixDateTime.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/c_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Utils/Text/StringConv.h"

namespace Utils
{
    namespace PosixDateTime
    {
        namespace pt = boost::posix_time;

        namespace
        {
            // Whether t, written in the HTTP form, gives text back (letter case
            // and the unchecked day name aside). A time past the calendar's end
            // cannot be written and gives false.
            bool WritesBack(const pt::ptime& t, const std::string& text)
            {
                const std::size_t dayName = 5; // "Sun, "
                try
                {
                    std::ostringstream out;
                    out.imbue(std::locale(std::locale::classic(), new pt::time_facet("%d %b %Y %H:%M:%S GMT")));
                    out << t;
                    return text.size() > dayName &&
                           boost::algorithm::iequals(text.substr(dayName), out.str(), std::locale::classic());
                }
                catch (const std::exception&)
                {
                    return false;
                }
            }
        } // namespace

        // Both clocks from one instant: two reads straddling a second would be
        // a second off ("+02:59" for UTC+3).
        pt::time_duration GetUtcOffset()
        {
            return GetUtcOffsetAt(std::time(nullptr));
        }

        pt::time_duration GetUtcOffsetAt(std::time_t instant)
        {
            std::tm local{};
            boost::date_time::c_time::localtime(&instant, &local);
            return pt::ptime_from_tm(local) - pt::from_time_t(instant);
        }

        std::string GetUtcOffsetString()
        {
            auto* facet = new pt::time_facet();
            facet->time_duration_format("%+%H:%M");
            std::ostringstream out;
            out.imbue(std::locale(std::locale::classic(), facet));
            out << GetUtcOffset();
            return out.str();
        }

        QDateTime ToQt(const pt::ptime& t)
        {
            if (t.is_special())
            {
                return QDateTime();
            }
            const std::int64_t c_usecInDay = 86400000000LL;
            const std::int64_t usec = t.time_of_day().total_microseconds() % c_usecInDay;
            const std::int64_t msecOfDay = usec / 1000;
            const QTime time(static_cast<int>(msecOfDay / 3600000), static_cast<int>(msecOfDay / 60000 % 60),
                             static_cast<int>(msecOfDay / 1000 % 60), static_cast<int>(msecOfDay % 1000));
            const boost::gregorian::date d = t.date();
            return QDateTime(QDate(d.year(), d.month(), d.day()), time, Qt::LocalTime);
        }

        pt::ptime FromHttpDate(const std::wstring& text)
        {
            // The form is printable ASCII; anything else is refused before the
            // locale conversion, which is fatal for text it cannot convert.
            for (const wchar_t c : text)
            {
                if (c < L' ' || c > L'~')
                    return pt::ptime(pt::not_a_date_time);
            }
            const std::string narrow = UnicodeToLocaleString(text);
            // The facet reads a text that ends early as if the missing fields were
            // given; a mark after the text shows whether the form used it up.
            std::istringstream in(narrow + '\x01');
            in.imbue(std::locale(std::locale::classic(), new pt::time_input_facet("%a, %d %b %Y %H:%M:%S GMT")));
            pt::ptime t(pt::not_a_date_time);
            in >> t;
            const std::streamoff used = in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
            if (in.fail() || used < 0 || static_cast<std::size_t>(used) > narrow.size())
            {
                return pt::ptime(pt::not_a_date_time);
            }
            // The facet also takes fields out of range and carries them on:
            // "08:95:37" reads as 09:35:37, and 23:95 on the last day of 9999
            // leaves the calendar.
            if (!WritesBack(t, narrow))
            {
                return pt::ptime(pt::not_a_date_time);
            }
            return t;
        }
    }
}
