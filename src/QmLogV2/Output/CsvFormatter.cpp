/*
 * Turns a record into one row of text by appending each column to a single string. Format calls
 * AppendTime for the first column, adds the thread, path and tag, and leaves the text to
 * AppendData, which keeps continuation lines under the data column. CsvTimeText goes through the
 * same AppendTime, so its result matches the time column exactly. The only state kept between
 * calls is a per-thread cache of the last date converted.
 */
#include "QmLogV2/Output/CsvFormatter.h"

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "Platform/ThreadId.h"
#include "QmLogV2/Output/NarrowText.h"

namespace QmLogV2
{
    namespace
    {
        // Zero-filled on the left to width digits (wider values are written whole).
        void AppendNumber(std::wstring& out, std::uint64_t value, std::size_t width)
        {
            // The largest 64-bit value has 20 digits, so the buffer fits any value; width must not
            // exceed 20 either.
            wchar_t digits[20];
            wchar_t* const end = digits + 20;
            wchar_t* p = end;
            // Digits come out lowest first, so they are written backwards from the end. The body
            // runs before the test so that 0 still yields one digit.
            do
            {
                *--p = static_cast<wchar_t>(L'0' + value % 10);
                value /= 10;
            } while (value != 0);
            // 42 with width 3 becomes "042".
            while (static_cast<std::size_t>(end - p) < width)
                *--p = L'0';
            out.append(p, end);
        }

        void AppendTime(std::wstring& out, const boost::posix_time::ptime& time)
        {
            const boost::posix_time::time_duration day = time.time_of_day();
            // The remainder is the part below one second, in microseconds; 42999 is later divided
            // down to 42 and printed as "042".
            const std::int64_t micro = day.total_microseconds() % 1000000;
            // The calendar conversion costs more than the rest of the row:
            // records come in runs of the same day.
            thread_local boost::gregorian::date::date_int_type s_dayNumber = 0;
            // Month 0 never occurs in a real date, so it marks the cache as still empty. Being per
            // thread, the three values need no lock when several threads format at once.
            thread_local unsigned s_month = 0;
            thread_local unsigned s_day = 0;
            const boost::gregorian::date date = time.date();
            // The day number identifies the whole date, so a record from another day, earlier or
            // later, refreshes month and day together.
            if (date.day_number() != s_dayNumber || s_month == 0)
            {
                const boost::gregorian::date::ymd_type ymd = date.year_month_day();
                s_dayNumber = date.day_number();
                s_month = ymd.month.as_number();
                s_day = ymd.day.as_number();
            }
            AppendNumber(out, day.hours(), 2);
            out += L':';
            AppendNumber(out, day.minutes(), 2);
            out += L':';
            AppendNumber(out, day.seconds(), 2);
            out += L'.';
            AppendNumber(out, static_cast<std::uint64_t>(micro / 1000), 3);
            out += L' ';
            AppendNumber(out, s_month, 2);
            out += L'/';
            AppendNumber(out, s_day, 2);
        }

        // Has no data members and only const methods, so calls do not affect one another. The
        // order of columns in Format must stay in step with the names in Header.
        class CsvFormatter : public IFormatter
        {
        public:
            std::wstring Format(const LogRecord& record) const override
            {
                std::wstring row;
                // An estimate to avoid regrowing the string: 64 stands for the parts not counted
                // here, and a longer row simply grows.
                row.reserve(64 + record.Path().size() + record.ThreadName().size() + record.Text().size());

                AppendTime(row, record.Time());
                row += c_separator;

                const std::string id = Platform::ThreadUtils::ThreadIdToStr(record.ThreadId());
                // An unnamed thread is shown by its bare id, a named one as "main [140213]", so
                // the id is present either way.
                if (record.ThreadName().empty())
                {
                    Detail::AppendNarrow(row, id);
                }
                else
                {
                    Detail::AppendNarrow(row, record.ThreadName());
                    row += L" [";
                    Detail::AppendNarrow(row, id);
                    row += L']';
                }
                row += c_separator;

                row += L" [";
                Detail::AppendNarrow(row, record.Path());
                row += L"] ";
                row += c_separator;

                row += L" [";
                Detail::AppendNarrow(row, record.Tag());
                row += L"] ";
                row += c_separator;

                AppendData(row, record.Text());
                return row;
            }

            std::wstring Header() const override
            {
                std::wstring header = L"time";
                // The separator goes before each of these names, so none trails after "data", just
                // as Format adds none after the text.
                for (const wchar_t* name : {L"thread", L"path", L"tag", L"data"})
                {
                    header += c_separator;
                    header += name;
                }
                return header;
            }

            std::wstring Footer() const override { return std::wstring(); }

        private:
            static constexpr wchar_t c_separator = L'|';

            static bool IsBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

            // Each run of CR/LF becomes one line feed and four empty columns.
            static void AppendData(std::wstring& row, const std::wstring& text)
            {
                // "a\r\n\nb" gives "a", then one line feed with four bars, then "b". A text ending
                // in a break still gets the line feed and bars, leaving an empty last data column.
                const wchar_t* p = text.data();
                const wchar_t* const end = p + text.size();
                while (p != end)
                {
                    const wchar_t* lineEnd = p;
                    while (lineEnd != end && !IsBreak(*lineEnd))
                        ++lineEnd;
                    row.append(p, lineEnd);
                    // The text ended without a break, so no continuation line is started.
                    if (lineEnd == end)
                        return;
                    row += L'\n';
                    // Four separators stand for the empty time, thread, path and tag columns; a
                    // change in the number of columns must change this count too.
                    row.append(4, c_separator);
                    // Skips the whole run, so "\r\n" or several blank lines do not produce a
                    // continuation line each.
                    for (p = lineEnd; p != end && IsBreak(*p); ++p)
                    {
                    }
                }
            }
        };
    }

    std::wstring CsvTimeText(const boost::posix_time::ptime& time)
    {
        std::wstring text;
        AppendTime(text, time);
        return text;
    }

    boost::shared_ptr<IFormatter> CreateCsvFormatter()
    {
        return boost::make_shared<CsvFormatter>();
    }
}
