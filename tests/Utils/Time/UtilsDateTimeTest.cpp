/*
 * Checks the month table first, then Time, Date and DateTime: writing and reading text by a
 * format, range checks, arithmetic that carries, and ordering with null. Most tests loop over a
 * table of rows; T and D build the values from plain ints, and Show turns a result into text so
 * that one string comparison covers values and null alike. Failures come in three kinds: text that
 * does not fit its format gives null, a bad format or an impossible value throws, and a null value
 * or month number used where a real one is needed ends the process with SIGTERM.
 */
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Time/UtilsDateTime.h"

namespace
{
    using Utils::detail::CMonthInfoTable;

    TEST(MonthInfoTableTest, MonthsHaveTheirEnglishNamesAndLengths)
    {
        struct Month
        {
            int days;
            int leapDays;
            const char* shortName;
            const char* fullName;
        };
        const Month months[] = {
            {31, 31, "Jan", "January"}, {28, 29, "Feb", "February"}, {31, 31, "Mar", "March"},
            {30, 30, "Apr", "April"},   {31, 31, "May", "May"},      {30, 30, "Jun", "June"},
            {31, 31, "Jul", "July"},    {31, 31, "Aug", "August"},   {30, 30, "Sep", "September"},
            {31, 31, "Oct", "October"}, {30, 30, "Nov", "November"}, {31, 31, "Dec", "December"},
        };
        for (int monthNo = 1; monthNo <= 12; ++monthNo)
        {
            // Month numbers start at 1 but the array at 0, hence the shift.
            const Month& expected = months[monthNo - 1];
            EXPECT_EQ(expected.shortName, CMonthInfoTable.Month(monthNo).m_shortName) << monthNo;
            EXPECT_EQ(expected.fullName, CMonthInfoTable.Month(monthNo).m_fullName) << monthNo;
            // 2023 is a common year and 2024 a leap year, so the two lengths differ in the
            // February row alone.
            EXPECT_EQ(expected.days, CMonthInfoTable.DaysInMonth(monthNo, 2023)) << monthNo;
            EXPECT_EQ(expected.leapDays, CMonthInfoTable.DaysInMonth(monthNo, 2024)) << monthNo;
        }
    }

    TEST(MonthInfoTableTest, FebruaryFollowsTheGregorianLeapYearRule)
    {
        // Years divisible by 100 but not by 400 (100, 1900, 2100) have 28 days, while 0, 400 and
        // 2000 have 29. 65532 is the last leap year that fits in 16 bits and 65535 the last year.
        const std::pair<int, int> years[] = {
            {0, 29},    {1, 28},    {4, 29},    {100, 28},  {400, 29},  {1900, 28},
            {2000, 29}, {2023, 28}, {2024, 29}, {2100, 28}, {65532, 29}, {65535, 28},
        };
        for (const auto& y : years)
            EXPECT_EQ(y.second, CMonthInfoTable.DaysInMonth(2, static_cast<Platform::word>(y.first))) << y.first;
    }

    TEST(MonthInfoTableTest, AmPmTexts)
    {
        using namespace Utils::detail;
        EXPECT_EQ("ap", CAmPmLow);
        EXPECT_EQ("AP", CAmPmHi);
        EXPECT_EQ("am", CAmLow);
        EXPECT_EQ("AM", CAmHi);
        EXPECT_EQ("pm", CPmLow);
        EXPECT_EQ("PM", CPmHi);
    }

    TEST(MonthInfoTableFatalTest, MonthNumbersOutsideTheYearAreFatal)
    {
        // 0 and 13 lie just outside the valid range of 1 to 12. Each call dies in its own child
        // process, so the loop goes on to the next number.
        for (int monthNo : {0, 13})
            EXPECT_EXIT(CMonthInfoTable.DaysInMonth(monthNo, 2024), testing::KilledBySignal(SIGTERM),
                        FatalText("ValidMonthNo(monthNo)"))
                << monthNo;
        EXPECT_EXIT(CMonthInfoTable.Month(-1), testing::KilledBySignal(SIGTERM), FatalText("ValidMonthNo(monthNo)"));
    }
}

namespace
{
    namespace DateTimeCases
    {
        using Utils::Date;
        using Utils::DateTime;
        using Utils::Time;

        // Shows all four fields at full width, so two times that differ in any field also differ
        // as text.
        const char* const c_timeShown = "HH:mm:ss.zzz";
        const char* const c_dateShown = "yyyy-MM-dd";

        // The null test has to come first: ToString on a null value is fatal and would end the
        // whole test program instead of failing one check.
        std::string Show(const Time& t)
        {
            return t.IsNull() ? "null" : t.ToString(c_timeShown);
        }

        std::string Show(const Date& d)
        {
            return d.IsNull() ? "null" : d.ToString(c_dateShown);
        }

        // The casts let rows use plain ints but do no range check. Values just out of range, such
        // as 1000 milliseconds, still reach the constructor unchanged, and it is the constructor
        // that rejects them.
        Time T(int h, int m, int s = 0, int ms = 0)
        {
            return Time(static_cast<Platform::byte>(h), static_cast<Platform::byte>(m), static_cast<Platform::byte>(s),
                        static_cast<Platform::word>(ms));
        }

        // Years above 32767 are used too, so the year must stay in an unsigned type on its way to
        // the constructor.
        Date D(int y, int m, int d)
        {
            return Date(static_cast<Platform::word>(y), static_cast<Platform::byte>(m), static_cast<Platform::byte>(d));
        }

        struct TextCase
        {
            std::string text;
            std::string format;
            // Holds the text from Show, where "null" means that the read gave no value.
            std::string expected;
        };

        // A bad format run: the exception's text and the routine that raised it.
        struct BadRun
        {
            std::string format;
            std::string message;
            // Compared as a part of the function name recorded in the exception, because compilers
            // spell the full name differently.
            std::string routine;
        };

        // The caller names the exception type and the function type is deduced. An exception of
        // another type is not caught here; it leaves the helper and gtest reports the test as
        // failed.
        template <class TException, class TFn>
        void ExpectBadRun(const BadRun& c, TFn fn)
        {
            SCOPED_TRACE(c.format);
            try
            {
                fn(c.format);
                ADD_FAILURE() << "no exception";
            }
            catch (const TException& e)
            {
                // The message is wide and the table narrow, so the expected text is widened
                // character by character, which is enough for plain ASCII letters.
                EXPECT_EQ(std::wstring(c.message.begin(), c.message.end()), e.Message());
                EXPECT_NE(std::string::npos, std::string(e.GetLocation().function).find(c.routine))
                    << e.GetLocation().function;
                EXPECT_TRUE(e.Payload().empty());
            }
        }

        TEST(TimeTextTest, WritesEachTokenOfTheFormat)
        {
            struct Case
            {
                Time time;
                std::string format;
                std::string expected;
            };
            // An AP or ap in the format turns h and hh to the twelve-hour form, and the quoted
            // 'AP' row shows it does so inside quotes too: 15:20 gives 03. H and HH keep 24 hours,
            // as in "15:20 pm". Hour 0 is written as 0, not 12. A doubled quote writes nothing,
            // and an unclosed quote makes the rest of the format literal.
            const Case cases[] = {
                {T(13, 5, 9, 7), "h:mm AP", "1:05 PM"},
                {T(13, 5, 9, 7), "hh:mm:ss.zzz", "13:05:09.007"},
                {T(13, 5, 9, 7), "H:m:s.z", "13:5:9.7"},
                {T(0, 30), "h:mm ap", "0:30 am"},
                {T(12, 0), "h:mm ap", "12:00 pm"},
                {T(11, 59), "hh:mm AP", "11:59 AM"},
                {T(23, 0), "hh AP", "11 PM"},
                {T(15, 20), "hh 'AP' mm", "03 AP 20"},
                {T(15, 20), "HH:mm ap", "15:20 pm"},
                {T(8, 0), "H A a P p", "8 A a P p"},
                {T(8, 0), "Hx 'h' D", "8x h D"},
                {T(9, 0), "hh 'o''clock'", "09 oclock"},
                {T(10, 20), "h 'unclosed h", "10 unclosed h"},
                {T(10, 20), "h''m", "1020"},
                {T(1, 2, 3, 45), "zzz|z|s|ss", "045|45|3|03"},
                {T(1, 2, 3, 4), "", ""},
            };
            for (const Case& c : cases)
                EXPECT_EQ(c.expected, c.time.ToString(c.format)) << c.format;
        }

        TEST(TimeTextTest, BadRunsThrowTheirLettersFromTheirRoutine)
        {
            // H and h share one routine, so a run of HHH is reported as hhh. In the last row the
            // good tokens before hhhh do not keep the bad run from throwing.
            const BadRun cases[] = {
                {"hhh", "hhh", "HourToString"},   {"HHH", "hhh", "HourToString"},
                {"mmm", "mmm", "MinuteToString"}, {"sss", "sss", "SecToString"},
                {"zz", "zz", "MSecToString"},     {"zzzz", "zzzz", "MSecToString"},
                {"H:mm:s hhhh", "hhhh", "HourToString"},
            };
            for (const BadRun& c : cases)
                ExpectBadRun<Time::InvalidTimeFormat>(c, [](const std::string& f) { T(1, 2, 3, 4).ToString(f); });
        }

        TEST(TimeTextTest, ReadsTextByTheFormat)
        {
            // Literals in the format only take up space in the text: "XY" passes for 'at' and a
            // dot for a colon. Digits are read as one number and not split between tokens, so 1230
            // under hhmm is null. A single letter refuses a leading zero, and a number too long
            // for an int gives null, not an overflow. Fraction digits count milliseconds, so .45
            // under zz is 45 ms. PM adds twelve hours to h and hh, but HH ignores it and 10:30 PM
            // stays 10:30.
            const TextCase cases[] = {
                {"7:5", "h:m", "07:05:00.000"},
                {"07:05", "h:m", "null"},
                {"07:05", "hh:mm", "07:05:00.000"},
                {"0:30", "h:mm", "00:30:00.000"},
                {"10.30", "hh:mm", "10:30:00.000"},
                {"01:15 pm", "hh:mm ap", "13:15:00.000"},
                {"2:30 PM", "h:mm AP", "14:30:00.000"},
                {"11:00 pm", "hh:mm AP", "23:00:00.000"},
                {"12:15 AM", "hh:mm AP", "null"},
                {"12:15 am", "hh:mm ap", "null"},
                {"12:15 pm", "hh:mm ap", "12:15:00.000"},
                {"11:00 xx", "hh:mm ap", "11:00:00.000"},
                {"13:15 PM", "HH:mm AP", "13:15:00.000"},
                {"10:30 PM", "HH:mm AP", "10:30:00.000"},
                {"9:07:03.045", "h:mm:ss.zzz", "09:07:03.045"},
                {"9:07:03.45", "h:mm:ss.zz", "09:07:03.045"},
                {"9:07:03.045", "h:mm:ss.z", "null"},
                {"9:07:03.0451", "h:mm:ss.zzz", "null"},
                {"123:00", "h:mm", "null"},
                {"1230", "hhmm", "null"},
                {"at 10:30", "'at' hh:mm", "10:30:00.000"},
                {"XY 10:30", "'at' hh:mm", "10:30:00.000"},
                {"any", "", "00:00:00.000"},
                {"", "hh:mm", "null"},
                {"", "", "null"},
                {"-1:00", "h:mm", "null"},
                {"+1:00", "h:mm", "null"},
                {" 1:00", "h:mm", "null"},
                {"99999999999999999999:00", "h:mm", "null"},
            };
            for (const TextCase& c : cases)
            {
                EXPECT_EQ(c.expected, Show(Time::FromString(c.text, c.format))) << c.text << " / " << c.format;
                // Starts from a real time, so the last check proves that a failed read sets the
                // result to null and does not leave the old value in place.
                Time result = T(1, 1);
                EXPECT_EQ(c.expected != "null", Time::FromString(c.text, c.format, result)) << c.text;
                EXPECT_EQ(c.expected, Show(result)) << c.text;
            }
        }

        TEST(TimeTextTest, TextCutBeforeTheAmPmCharactersIsNull)
        {
            // The marker needs both of its characters: one letter, only the space before it, or
            // nothing at all each make the whole read fail, although the hour and minute are
            // complete.
            for (const char* text : {"1:05 P", "1:05 ", "1:05"})
            {
                EXPECT_TRUE(Time::FromString(text, "h:mm AP").IsNull()) << text;
                Time result = T(1, 1);
                EXPECT_FALSE(Time::FromString(text, "h:mm AP", result)) << text;
            }
        }

        // Every proper prefix of a full text reads as null (the parser stops at
        // the text's end, it never throws); only the whole text gives the value.
        TEST(TimeTextTest, EveryCutOfAFullTextIsNull)
        {
            const TextCase cases[] = {
                {"1:05:09.007 PM", "h:mm:ss.zzz AP", "13:05:09.007"},
                {"at 23:59:58.999 pm", "'at' HH:mm:ss.zzz ap", "23:59:58.999"},
                {"12.30 am", "hh.mm ap", "null"},
                {"7-8-9", "h-m-s", "07:08:09.000"},
            };
            for (const TextCase& c : cases)
            {
                // Runs from the empty text up to one character short of the whole; for "7-8-9" the
                // longest cut is "7-8-". An exception thrown by any cut would fail the test as
                // well. The row with 12.30 am is null even when complete.
                for (std::size_t len = 0; len < c.text.size(); ++len)
                {
                    const std::string cut = c.text.substr(0, len);
                    Time result;
                    EXPECT_FALSE(Time::FromString(cut, c.format, result)) << '"' << cut << '"';
                }
                EXPECT_EQ(c.expected, Show(Time::FromString(c.text, c.format))) << c.text;
            }
        }

        TEST(TimeTextTest, ValuesOutOfRangeThrowBadTime)
        {
            // These texts fit their formats digit for digit, so reading succeeds and the value
            // itself is refused. That is why they throw where text of the wrong shape gives null.
            const std::pair<const char*, const char*> cases[] = {
                {"25:00", "hh:mm"}, {"10:60", "hh:mm"}, {"99:00 PM", "hh:mm AP"}, {"1:2:60", "h:m:s"}};
            for (const auto& c : cases)
                EXPECT_THROW(Time::FromString(c.first, c.second), Time::BadTime) << c.first;
        }

        TEST(TimeTextTest, BadRunsWhileReadingThrowTheirLetters)
        {
            // The limits differ from writing: here zzzz is bad, while zz, refused when writing,
            // can be read.
            const BadRun cases[] = {
                {"hhh", "hhh", "HourFromString"},      {"HHH", "hhh", "HourFromString"},
                {"mmm", "mmm", "MinuteFromString"},    {"sss", "sss", "SecFromString"},
                {"zzzz", "zzzz", "MSecFromString"},    {"h:mmm", "mmm", "MinuteFromString"},
            };
            // The text has three numbers so that "h:mmm" can take its hour first and then fail in
            // the minute routine.
            for (const BadRun& c : cases)
                ExpectBadRun<Time::InvalidTimeFormat>(c, [](const std::string& f) { Time::FromString("1:2:3", f); });
        }

        TEST(TimeTest, ConstructorRejectsFieldsOutOfRange)
        {
            // Each row puts one field a single step past its limit and leaves the others at zero,
            // so every range check is proved on its own.
            const int fields[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
            for (const auto& f : fields)
            {
                try
                {
                    T(f[0], f[1], f[2], f[3]);
                    // Reached only when the constructor accepts the fields; the message then names
                    // the row.
                    ADD_FAILURE() << f[0] << ":" << f[1] << ":" << f[2] << "." << f[3];
                }
                catch (const Time::BadTime& e)
                {
                    EXPECT_EQ(L"BadTime", e.Message());
                }
            }
            EXPECT_TRUE(T(23, 59, 59, 999).IsValid());
            // A default-made Time is null, and null does not count as valid.
            EXPECT_FALSE(Time().IsValid());
        }

        TEST(TimeTest, AddTicksCarriesIntoDays)
        {
            struct Case
            {
                Time start;
                Platform::dword ticks;
                std::string expected;
                Platform::dword days;
            };
            // A tick is a millisecond and a day has 86400000 of them. 0xFFFFFFFF is 4294967295
            // ticks: 49 days take 4233600000 and the remaining 61367295 are 17:02:47.295. The last
            // row adds the same amount to 86399999, and the sum 4381367294 no longer fits in 32
            // bits, so the addition must be done in a wider type to reach 50 days.
            const Case cases[] = {
                {T(23, 30), 3600000, "00:30:00.000", 1},
                {T(0, 0, 0, 999), 1, "00:00:01.000", 0},
                {T(23, 59, 59, 999), 1, "00:00:00.000", 1},
                {T(10, 0), 0, "10:00:00.000", 0},
                {T(12, 34, 56, 789), 2 * 86400000u, "12:34:56.789", 2},
                {T(0, 0), 0xFFFFFFFFu, "17:02:47.295", 49},
                {T(23, 59, 59, 999), 0xFFFFFFFFu, "17:02:47.294", 50},
            };
            for (const Case& c : cases)
            {
                Time t = c.start;
                EXPECT_EQ(c.days, t.AddTicksToTime(c.ticks)) << c.ticks;
                EXPECT_EQ(c.expected, Show(t)) << c.ticks;
            }
        }

        TEST(TimeTest, ChangesRenewTheCachedIntegerForm)
        {
            Time t = T(23, 30);
            // Asking before the change matters: a value kept from this call would come back below
            // as 84600000 in place of 1800000, which is 00:30 in milliseconds.
            EXPECT_EQ(84600000, t.ToInteger());
            t.AddTicksToTime(3600000);
            EXPECT_EQ(1800000, t.ToInteger());
            EXPECT_EQ(-1, t.Compare(T(0, 31)));
            // Milliseconds are dropped, not rounded: 3600 + 120 + 3 is 3723 despite the 999.
            EXPECT_EQ(3723, T(1, 2, 3, 999).AsSeconds());
            EXPECT_EQ(86400, Time::SecondsInDay());
        }

        TEST(TimeTest, CompareOrdersNullFirst)
        {
            // Null sorts below midnight, so it is not the same as a time of zero, yet two nulls
            // compare equal.
            EXPECT_EQ(-1, Time().Compare(T(0, 0)));
            EXPECT_EQ(1, T(0, 0).Compare(Time()));
            EXPECT_EQ(0, Time().Compare(Time()));
            EXPECT_EQ(1, T(10, 0).Compare(T(9, 59, 59, 999)));
            EXPECT_EQ(0, T(10, 0).Compare(T(10, 0)));
        }

        TEST(DateTextTest, WritesEachTokenOfTheFormat)
        {
            struct Case
            {
                Date date;
                std::string format;
                std::string expected;
            };
            // Letters are case-sensitive: D, Y and m are no date tokens and come out as they are.
            // yy writes the last two digits, so year 123 gives 23, and yyyy pads year 5 to 0005. A
            // run of five M throws outside quotes but is plain text inside them.
            const Case cases[] = {
                {D(2024, 3, 5), "d.M.yyyy", "5.3.2024"},
                {D(2024, 3, 5), "dd MMM yy", "05 Mar 24"},
                {D(2024, 3, 5), "MMMM", "March"},
                {D(2024, 12, 25), "dd.MM.yyyy", "25.12.2024"},
                {D(2024, 3, 5), "D Y m", "D Y m"},
                {D(2024, 3, 5), "'d' d 'MMMMM'", "d 5 MMMMM"},
                {D(5, 1, 9), "yy|yyyy", "05|0005"},
                {D(123, 1, 9), "yy", "23"},
                {D(2024, 9, 1), "MMMM MMM", "September Sep"},
                {D(2024, 3, 5), "", ""},
            };
            for (const Case& c : cases)
                EXPECT_EQ(c.expected, c.date.ToString(c.format)) << c.format;
        }

        TEST(DateTextTest, BadRunsThrowTheirLettersFromTheirRoutine)
        {
            const BadRun writing[] = {
                {"MMMMM", "MMMMM", "MonthToString"}, {"ddd", "ddd", "DayToString"},
                {"y", "y", "YearToString"},          {"yyy", "yyy", "YearToString"},
                {"yyyyy", "yyyyy", "YearToString"},
            };
            for (const BadRun& c : writing)
                ExpectBadRun<Date::InvalidDateFormat>(c, [](const std::string& f) { D(2024, 3, 5).ToString(f); });

            // Month names can be written but not read, so MMM is a good run in ToString and a bad
            // one here.
            const BadRun reading[] = {
                {"ddd", "ddd", "DayFromString"},  {"MMM d", "MMM", "MonthFromString"},
                {"y", "y", "YearFromString"},     {"yyy", "yyy", "YearFromString"},
            };
            for (const BadRun& c : reading)
                ExpectBadRun<Date::InvalidDateFormat>(c, [](const std::string& f) { Date::FromString("5", f); });
        }

        TEST(DateTextTest, ReadsTextByTheFormat)
        {
            // Fields that the format does not mention default to 1 January 1900, so "12" under M
            // is 1900-12-01. Two-digit years turn at 50: 49 is 2049 and 50 is 1950. A year before
            // 1900 gives null, not an exception. As with times, a single letter refuses a leading
            // zero.
            const TextCase cases[] = {
                {"29.02.2024", "dd.MM.yyyy", "2024-02-29"},
                {"5.3.2024", "d.M.yyyy", "2024-03-05"},
                {"05.3.2024", "d.M.yyyy", "null"},
                {"2024-03-05", "yyyy-MM-dd", "2024-03-05"},
                {"5/7/49", "d/M/yy", "2049-07-05"},
                {"5/7/50", "d/M/yy", "1950-07-05"},
                {"5/7/00", "d/M/yy", "2000-07-05"},
                {"5/7/99", "d/M/yy", "1999-07-05"},
                {"5/7/123", "d/M/yy", "null"},
                {"05.03.1899", "dd.MM.yyyy", "null"},
                {"05.03.1900", "dd.MM.yyyy", "1900-03-05"},
                {"05.03.20245", "dd.MM.yyyy", "null"},
                {"12", "M", "1900-12-01"},
                {"on 7", "'on' d", "1900-01-07"},
                {"any", "", "1900-01-01"},
                {"", "d", "null"},
                {"", "", "null"},
                {"x.3.2024", "d.M.yyyy", "null"},
            };
            for (const TextCase& c : cases)
            {
                EXPECT_EQ(c.expected, Show(Date::FromString(c.text, c.format))) << c.text << " / " << c.format;
                // Any date other than the expected ones will do here; it must be overwritten by
                // the value read or by null.
                Date result = D(2000, 1, 1);
                EXPECT_EQ(c.expected != "null", Date::FromString(c.text, c.format, result)) << c.text;
                EXPECT_EQ(c.expected, Show(result)) << c.text;
            }
        }

        TEST(DateTextTest, EveryCutOfAFullTextIsNull)
        {
            const TextCase cases[] = {
                {"05.03.2024", "dd.MM.yyyy", "2024-03-05"},
                {"day 5/3/2024", "'day' d/M/yyyy", "2024-03-05"},
            };
            for (const TextCase& c : cases)
            {
                // A cut inside the year matters most: "05.03.202" must give null and not the year
                // 202.
                for (std::size_t len = 0; len < c.text.size(); ++len)
                {
                    const std::string cut = c.text.substr(0, len);
                    Date result;
                    EXPECT_FALSE(Date::FromString(cut, c.format, result)) << '"' << cut << '"';
                }
                EXPECT_EQ(c.expected, Show(Date::FromString(c.text, c.format))) << c.text;
            }
        }

        TEST(DateTextTest, ImpossibleDatesThrowBadDate)
        {
            // The shape fits dd.MM.yyyy in each text, so it is the calendar that refuses them:
            // days and months of zero, month 13, and days past the end of their month.
            for (const char* text : {"29.02.2023", "31.04.2024", "00.01.2024", "01.13.2024", "01.00.2024"})
                EXPECT_THROW(Date::FromString(text, "dd.MM.yyyy"), Date::BadDate) << text;
        }

        TEST(DateTest, ConstructorRejectsDaysOutsideTheMonth)
        {
            // Covers both ends of month and day, and 29 February in 2023 and in 2100, which is no
            // leap year because it is divisible by 100 but not by 400.
            const int fields[][3] = {{2023, 2, 29}, {2024, 0, 1}, {2024, 13, 1}, {2024, 1, 0}, {2024, 4, 31}, {2100, 2, 29}};
            for (const auto& f : fields)
            {
                try
                {
                    D(f[0], f[1], f[2]);
                    ADD_FAILURE() << f[0] << "-" << f[1] << "-" << f[2];
                }
                catch (const Date::BadDate& e)
                {
                    EXPECT_EQ(L"BadDate", e.Message());
                }
            }
            EXPECT_TRUE(D(2000, 2, 29).IsValid());
            EXPECT_FALSE(Date().IsValid());
        }

        TEST(DateTest, NextDayCrossesMonthsAndYears)
        {
            // The end of February is tried in three years: 2100 goes from the 28th straight to
            // March, 2000 has a 29th, and 2024 goes from its 29th to March.
            const std::pair<Date, std::string> cases[] = {
                {D(2023, 12, 31), "2024-01-01"}, {D(2100, 2, 28), "2100-03-01"},
                {D(2000, 2, 28), "2000-02-29"},  {D(2024, 1, 31), "2024-02-01"},
                {D(2024, 2, 29), "2024-03-01"},  {D(2024, 4, 30), "2024-05-01"},
            };
            for (const auto& c : cases)
            {
                Date d = c.first;
                d.NextDay();
                EXPECT_EQ(c.second, Show(d));
            }

            Date d = D(2024, 1, 1);
            d.AddDaysToDate(0);
            EXPECT_EQ("2024-01-01", Show(d));
            // 2024 has 366 days, so this lands exactly on the next New Year; 365 would stop at 31
            // December.
            d.AddDaysToDate(366);
            EXPECT_EQ("2025-01-01", Show(d));
        }

        TEST(DateTest, CompareIsChronologicalWithNullFirst)
        {
            EXPECT_EQ(-1, Date().Compare(D(1, 1, 1)));
            EXPECT_EQ(1, D(1, 1, 1).Compare(Date()));
            EXPECT_EQ(0, Date().Compare(Date()));
            EXPECT_EQ(-1, D(2024, 1, 31).Compare(D(2024, 2, 1)));
            EXPECT_EQ(1, D(2025, 1, 1).Compare(D(2024, 12, 31)));
            // 40000 is above 32767, the largest signed 16-bit number. An order that took the top
            // bit for a sign would put this year before 2024.
            EXPECT_EQ(1, D(40000, 1, 1).Compare(D(2024, 12, 31))) << "keys past the sign bit";

            Date d = D(2024, 2, 28);
            // Comparing before NextDay gives the date a chance to keep its key, so a stale one
            // would make the second comparison return -1 again.
            EXPECT_EQ(-1, d.Compare(D(2024, 2, 29)));
            d.NextDay();
            EXPECT_EQ(0, d.Compare(D(2024, 2, 29))) << "a change renews the cached key";
        }

        // Day numbers count real days: differences match boost::gregorian's
        // across leap years and centuries.
        TEST(DateTest, AsDaysDifferencesAreDaysBetween)
        {
            // The first and last rows are the ends of the range that boost::gregorian accepts by
            // default; an earlier or later year would make its constructor throw.
            const int dates[][3] = {
                {1400, 1, 1},  {1600, 2, 29}, {1899, 12, 31}, {1900, 3, 1},  {1970, 1, 1},
                {2000, 2, 29}, {2024, 3, 5},  {2100, 3, 1},   {9999, 12, 31},
            };
            for (const auto& a : dates)
            {
                // Pairs run in both orders and with themselves, so negative and zero differences
                // are checked too.
                for (const auto& b : dates)
                {
                    const boost::gregorian::date ga(static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                                                    static_cast<unsigned short>(a[2]));
                    const boost::gregorian::date gb(static_cast<unsigned short>(b[0]), static_cast<unsigned short>(b[1]),
                                                    static_cast<unsigned short>(b[2]));
                    EXPECT_EQ((gb - ga).days(), D(b[0], b[1], b[2]).AsDays() - D(a[0], a[1], a[2]).AsDays())
                        << Show(D(a[0], a[1], a[2])) << " .. " << Show(D(b[0], b[1], b[2]));
                }
            }
            // Differences alone would hold for any starting point, so this fixes the absolute
            // count. Year 0 is a leap year of 366 days, which makes its 1 January day 0.
            EXPECT_EQ(366, D(1, 1, 1).AsDays());
        }

        TEST(DateTest, AsDaysStepsByOneThroughTheYears)
        {
            Date d = D(1, 1, 1);
            std::int32_t previous = d.AsDays();
            // 292800 steps cover a little more than 801 years, so two full 400-year leap cycles
            // are walked, with their century years.
            for (int i = 0; i < 800 * 366; ++i)
            {
                d.NextDay();
                const std::int32_t days = d.AsDays();
                // ASSERT stops at the first wrong day; with EXPECT one slip could be followed by a
                // long run of further failures.
                ASSERT_EQ(previous + 1, days) << Show(d);
                previous = days;
            }
        }

        TEST(DateTimeTest, AddTicksMovesTheDateByTheDaysCarried)
        {
            DateTime dt(D(2024, 2, 28), T(12, 0));
            // Two whole days leave the clock at 12:00 and move the date over 29 February to 1
            // March, as 2024 is a leap year.
            dt.AddTicksToDateTime(2 * 86400000u);
            EXPECT_EQ("1.3.2024 12:00:00.000", dt.ToString("d.M.yyyy", c_timeShown));

            DateTime late(D(2023, 12, 31), T(23, 30));
            // One hour past 23:30 carries a single day, which here changes day, month and year
            // together.
            late.AddTicksToDateTime(3600000);
            EXPECT_EQ("2024-01-01 00:30:00.000", late.ToString(c_dateShown, c_timeShown));

            EXPECT_EQ("5.3.2024 13:05:09.007",
                      DateTime(D(2024, 3, 5), T(13, 5, 9, 7)).ToString("d.M.yyyy", "H:mm:ss.zzz"));
        }

        TEST(DateTimeTest, CompareTakesTheDateFirst)
        {
            // The earlier clock time loses to the later date; times decide only between equal
            // dates, as in the next two checks.
            EXPECT_EQ(1, DateTime(D(2024, 1, 2), T(0, 0)).Compare(DateTime(D(2024, 1, 1), T(23, 59))));
            EXPECT_EQ(-1, DateTime(D(2024, 1, 1), T(10, 0)).Compare(DateTime(D(2024, 1, 1), T(11, 0))));
            EXPECT_EQ(0, DateTime(D(2024, 1, 1), T(10, 0)).Compare(DateTime(D(2024, 1, 1), T(10, 0))));
            // A null date sorts before any real one whatever its time. When both dates are null
            // the times still decide, and a null time comes before midnight.
            EXPECT_EQ(-1, DateTime(Date(), T(23, 0)).Compare(DateTime(D(1, 1, 1), T(0, 0))));
            EXPECT_EQ(-1, DateTime(Date(), Time()).Compare(DateTime(Date(), T(0, 0))));
            EXPECT_EQ(0, DateTime().Compare(DateTime()));
            // One null part is enough to make the whole value null.
            EXPECT_TRUE(DateTime(D(2024, 1, 1), Time()).IsNull());
            EXPECT_TRUE(DateTime(Date(), T(0, 0)).IsNull());
        }

        TEST(DateTimeFatalTest, NullValuesAreFatalWhereAValueIsNeeded)
        {
            // The expected text tells which check fired: Time and Date test their own flag, while
            // DateTime asks IsNull(), which covers both parts.
            const auto dies = testing::KilledBySignal(SIGTERM);
            EXPECT_EXIT(Time().ToString("H"), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Time().AsSeconds(), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Time().AddTicksToTime(1), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Date().ToString("d"), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Date().AsDays(), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Date().NextDay(), dies, FatalText("!m_isNull"));
            EXPECT_EXIT(Date().AddDaysToDate(1), dies, FatalText("!m_isNull"));
            // Only one part is null in each of these two rows, the time here and the date in the
            // next, so a check on one part alone would miss one of them.
            EXPECT_EXIT(DateTime(D(2024, 1, 1), Time()).ToString("d", "H"), dies, FatalText("!IsNull()"));
            EXPECT_EXIT(DateTime(Date(), T(1, 0)).AddTicksToDateTime(1), dies, FatalText("!IsNull()"));
        }
    }
}
