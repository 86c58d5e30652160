// Writes the seed corpus of DateTimeFuzz: rows of the date and time text
// tests (each text with its format: one of the target's table by its index,
// any other inline) and the HTTP date texts, as UTF-8 and as wide characters.

#include <cstddef>
#include <iostream>
#include <iterator>
#include <string>

#include "DateTimeFormats.h"
#include "SeedFile.h"

namespace
{
    // The first byte of a seed. The target takes its low two bits to choose the reader, so these
    // values must match the kinds it tests for.
    const char c_time = 0;
    const char c_date = 1;
    const char c_httpUtf8 = 2;
    const char c_httpWide = 3;
    // Any format byte past the target's tables: the format is inline.
    const char c_inlineFormat = static_cast<char>(0xff);

    // One time or date input before it is encoded; kind also decides which format table is
    // searched.
    struct TextSeed
    {
        const char* name;
        char kind;
        const char* format;
        const char* text;
    };

    // A row whose format is in the target's table also gets the write-and-read-again check there;
    // a row with any other format is only read. Impossible values, bad runs and cut texts are
    // included on purpose, as the target accepts a refusal as an outcome.
    const TextSeed c_textSeeds[] = {
        {"time-hms-ms", c_time, "HH:mm:ss.zzz", "09:07:03.045"},
        {"time-pm", c_time, "h:mm AP", "2:30 PM"},
        {"time-12-am", c_time, "hh:mm ap", "12:15 am"},
        {"time-short-fields", c_time, "H:m:s.z", "13:5:9.7"},
        {"time-full-ampm", c_time, "h:mm:ss.zzz AP", "1:05:09.007 PM"},
        {"time-literal", c_time, "'at' HH:mm:ss.zzz ap", "at 23:59:58.999 pm"},
        {"time-dashes", c_time, "h-m-s", "7-8-9"},
        {"time-dots", c_time, "hh.mm ap", "10.30 xx"},
        {"time-out-of-range", c_time, "hh:mm", "25:00"},
        {"time-zero-led", c_time, "h:m", "07:05"},
        {"time-24h-pm", c_time, "H:mm AP", "13:15 PM"},
        {"time-cut-ampm", c_time, "h:mm AP", "1:05 P"},
        {"time-long-number", c_time, "hh:mm", "99999999999999999999:00"},
        {"time-bad-run", c_time, "h:mmm", "1:2:3"},
        {"time-adjacent-runs", c_time, "hhmm", "1230"},
        {"time-quoted-ampm", c_time, "hh 'AP' mm", "03 AP 20"},
        {"time-unclosed-quote", c_time, "h 'unclosed h", "10 unclosed h"},
        {"time-msec-runs", c_time, "zzz|z|s|ss", "045|45|3|03"},
        {"time-empty-format", c_time, "", "any"},
        {"date-dots", c_date, "dd.MM.yyyy", "29.02.2024"},
        {"date-short", c_date, "d.M.yyyy", "5.3.2024"},
        {"date-iso", c_date, "yyyy-MM-dd", "2024-03-05"},
        {"date-two-digit-year", c_date, "d/M/yy", "5/7/49"},
        {"date-month", c_date, "M", "12"},
        {"date-literal", c_date, "'on' d", "on 7"},
        {"date-literal-full", c_date, "'day' d/M/yyyy", "day 5/3/2024"},
        {"date-blanks", c_date, "dd MM yy", "31 12 99"},
        {"date-impossible", c_date, "dd.MM.yyyy", "29.02.2023"},
        {"date-before-1900", c_date, "dd.MM.yyyy", "05.03.1899"},
        {"date-month-name", c_date, "MMM d", "Mar 5"},
        {"date-bad-year-run", c_date, "yyy", "5"},
        {"date-mixed", c_date, "D Y m 'MMMMM' yy|yyyy", "D Y m MMMMM 05|2005"},
    };

    const char* const c_httpDates[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",  "Thu, 29 Feb 2024 23:59:59 GMT", "Wed, 29 Feb 2023 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",      "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49",
    };

    // A format of the target's table goes by its index, any other inline.
    std::string TextSeedBytes(const TextSeed& s)
    {
        namespace Formats = DateTimeFuzzFormats;
        // The position in the table is what ends up in the seed, so after the tables in
        // DateTimeFormats.h are reordered the seeds have to be written again to keep their
        // meaning.
        const std::size_t index = s.kind == c_time ? Formats::IndexOf(Formats::c_time, s.format)
                                                   : Formats::IndexOf(Formats::c_date, s.format);
        // Equals IndexOf's "not found" result for the same table. The two tables differ in length,
        // 11 times and 8 dates, so both choices must follow the same kind.
        const std::size_t count = s.kind == c_time ? std::size(Formats::c_time) : std::size(Formats::c_date);
        // The count-and-character constructor keeps a kind of 0 as a real byte. "time-pm" becomes
        // 00, 01, then "2:30 PM".
        std::string bytes(1, s.kind);
        if (index < count)
            return bytes + static_cast<char>(index) + s.text;
        // The zero byte ends the format, since the target splits at the first one.
        // "date-month-name" becomes 01, FF, "MMM d", 00, "Mar 5"; an empty format leaves the zero
        // directly after FF and still splits properly.
        return bytes + c_inlineFormat + s.format + '\0' + s.text;
    }
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: DateTimeSeedWriter <directory>" << std::endl;
        return 2;
    }
    // Writing stops at the first failure with exit code 1, and seeds written before it stay; a
    // wrong argument count gives 2.
    const std::string dir = argv[1];
    for (const TextSeed& s : c_textSeeds)
    {
        if (!WriteSeed(dir, s.name, TextSeedBytes(s)))
            return 1;
    }
    int n = 0;
    for (const char* text : c_httpDates)
    {
        // Taken once per text, so both forms of a date share a number: http-0 and http-wide-0 come
        // from the first.
        const std::string index = std::to_string(n++);
        // The target copies the wide form's bytes straight into wchar_t units, without any
        // conversion, so these seeds depend on the platform's wchar_t size.
        if (!WriteSeed(dir, "http-" + index, std::string(1, c_httpUtf8) + text) ||
            !WriteSeed(dir, "http-wide-" + index, std::string(1, c_httpWide) + WideSeedBytes(text)))
            return 1;
    }
    return 0;
}
