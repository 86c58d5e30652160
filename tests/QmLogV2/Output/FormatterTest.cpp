/*
 * Checks the text that the log formatters make from a record, and the records that a collector
 * stores instead of making text. The fixture builds records from a real LogRoot, either on the
 * test's own thread or on a short-lived one, because the thread columns depend on where a record
 * was made. Tests pass such records to a formatter and compare the wide string it returns, in
 * several cases after turning it into UTF-8 so that regular expressions and byte escapes can be
 * used.
 */
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Platform/ThreadId.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/NullFormatter.h"
#include "QmLogV2/Output/QuickFormatter.h"
#include "QmLogV2/Tag.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadNames.h"

namespace
{
    using namespace QmLogV2;

    // Time column of either formatter: "09:05:07.042 03/17".
    const std::string c_time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d\\d/\\d\\d";

    // Expected rows are spelled as UTF-8 bytes, so a wide row has to pass through here before it
    // meets a std::regex or a narrow literal.
    std::string Narrow(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    // Records come from a real root; no directions, so only the records matter.
    class FormatterTest : public testing::Test
    {
    protected:
        // The result of InstancePtr() is dropped; the call is there for its effect, before a
        // record is made. Tests below expect this thread to be named "main".
        FormatterTest() : m_root(LogRoot::InitialConfigFn()) { Utils::ThreadNames::InstancePtr(); }

        LogRecord Record(const std::string& path, const std::string& tag, const std::wstring& text)
        {
            return LogRecord(m_root, 7, tag.c_str(), true, path, text);
        }

        // The record as made on a fresh thread, which has no registered name.
        LogRecord RecordOnUnnamedThread(const std::wstring& text)
        {
            // The vector carries the record out of the lambda without needing an empty LogRecord
            // first. The join comes before front() is read, so the two threads don't touch it at
            // once.
            std::vector<LogRecord> made;
            std::thread([&] { made.push_back(Record("R.T", "Info", text)); }).join();
            return made.front();
        }

        LogRoot m_root;
    };

    TEST_F(FormatterTest, CsvTimeIsTruncatedToMillisecondsWithMonthBeforeDay)
    {
        using boost::posix_time::ptime;
        using boost::posix_time::time_from_string;
        // Digits past the third are cut, not rounded: .042915 gives .042, and .999999 stays .999
        // instead of carrying into the next second, day and year. March 17 settles the order of
        // the date, since 17 can't be a month.
        const std::pair<const char*, const wchar_t*> cases[] = {
            {"2024-03-17 09:05:07.042915", L"09:05:07.042 03/17"},
            {"2023-12-31 23:59:59.999999", L"23:59:59.999 12/31"},
            {"2025-01-01 00:00:00.000000", L"00:00:00.000 01/01"},
            {"2024-11-05 14:30:01.000999", L"14:30:01.000 11/05"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(CsvTimeText(time_from_string(c.first)), c.second) << c.first;
    }

    TEST_F(FormatterTest, CsvRowHasFiveColumnsWithNamedThread)
    {
        const auto csv = CreateCsvFormatter();
        const LogRecord record = Record("R.App", "Warning", L"caf\u00e9 a|b");
        // Taken on the thread that made the record, so it must equal the id in the row's brackets.
        const std::string id = Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());

        const std::string row = Narrow(csv->Format(record));
        EXPECT_TRUE(std::regex_match(row, std::regex(c_time + "\\|main \\[" + id + "\\]\\| \\[R\\.App\\] \\| \\[Warning\\] \\|caf\xC3\xA9 a\\|b")))
            << row;
        // The time column is 18 characters: 12 for the time, one blank and 5 for the date. It must
        // come from the record's own time, not from the moment of formatting.
        EXPECT_EQ(row.substr(0, 18), Narrow(CsvTimeText(record.Time())));
    }

    TEST_F(FormatterTest, CsvThreadWithoutNameIsTheBareId)
    {
        const LogRecord record = RecordOnUnnamedThread(L"x");
        // Guards the rest of the test: with a name present the column would be "name [id]" and the
        // bare id below would not match.
        ASSERT_TRUE(record.ThreadName().empty());
        const std::string row = Narrow(CreateCsvFormatter()->Format(record));
        const std::string id = Platform::ThreadUtils::ThreadIdToStr(record.ThreadId());
        EXPECT_TRUE(std::regex_match(row, std::regex(c_time + "\\|" + id + "\\| \\[R\\.T\\] \\| \\[Info\\] \\|x"))) << row;
    }

    TEST_F(FormatterTest, CsvLineBreaksContinueInTheDataColumn)
    {
        // A continued line starts with four bars, one for each column before the data, so its text
        // still lands in the fifth. A break at the end therefore leaves a row with an empty data
        // column.
        const std::pair<std::wstring, std::wstring> cases[] = {
            {L"one\r\ntwo", L"one\n||||two"},
            {L"one\n\ntwo", L"one\n||||two"},      // empty lines disappear
            {L"one\n\r\r\ntwo", L"one\n||||two"},  // any run is one break
            {L"one\rtwo\nthree", L"one\n||||two\n||||three"},
            {L"ends\n", L"ends\n||||"},
            {L"\nstarts", L"\n||||starts"},
            {L"", L""},
            {L"a|b", L"a|b"}, // nothing is escaped
        };
        const auto csv = CreateCsvFormatter();
        for (const auto& c : cases)
        {
            const std::wstring row = csv->Format(Record("R", "Info", c.first));
            // The first match is the end of the tag column, so what follows it is the data exactly
            // as written, including bars of its own.
            const std::wstring prefix = L" [Info] |";
            const std::size_t data = row.find(prefix);
            ASSERT_NE(data, std::wstring::npos) << Narrow(row);
            EXPECT_EQ(row.substr(data + prefix.size()), c.second) << Narrow(c.first);
        }
    }

    TEST_F(FormatterTest, HeadersAndFooters)
    {
        EXPECT_EQ(CreateCsvFormatter()->Header(), L"time|thread|path|tag|data");
        const boost::shared_ptr<IFormatter> others[] = {CreateQuickFormatter(), boost::make_shared<NullFormatter>(),
                                                        boost::make_shared<FormatterCollector>()};
        for (const auto& f : others)
            EXPECT_EQ(f->Header(), L"");
        // The CSV formatter joins the list here because it has a header but, like the others, no
        // footer.
        for (const auto& f : {CreateCsvFormatter(), others[0], others[1], others[2]})
            EXPECT_EQ(f->Footer(), L"");
        EXPECT_EQ(CreateCsvFormatter()->Info(), L"");
        EXPECT_EQ(boost::make_shared<NullFormatter>()->Format(Record("R", "Info", L"text")), L"");
    }

    TEST_F(FormatterTest, QuickPadsPathAndTagByBytesAndKeepsTheText)
    {
        struct Case
        {
            std::string path;
            std::string tag;
            std::string expected; // after the time
        };
        // Widths are minimums of 18 and 8: "R.App" gets 13 blanks and "Info" gets 4, while the
        // 22-byte path and the 9-byte tag are kept whole. The break in the text stays as it is,
        // unlike in a CSV row.
        const Case cases[] = {
            {"R.App", "Info", " [R.App             ] [Info    ] one\r\ntwo"},
            {"R.Longer.Than.Eighteen", "Important", " [R.Longer.Than.Eighteen] [Important] one\r\ntwo"},
            {"R.Exactly.18.bytes", "LogError", " [R.Exactly.18.bytes] [LogError] one\r\ntwo"},
        };
        const auto quick = CreateQuickFormatter();
        for (const Case& c : cases)
        {
            const std::string line = Narrow(quick->Format(Record(c.path, c.tag, L"one\r\ntwo")));
            EXPECT_TRUE(std::regex_match(line.substr(0, 18), std::regex(c_time))) << line;
            EXPECT_EQ(line.substr(18), c.expected);
        }

        // Two bytes, whatever the locale makes of them: padded to 18 bytes, so
        // 11 blanks follow the 7-byte path.
        const std::wstring wide = quick->Format(Record("R.Caf\xC3\xA9", "Info", L"x"));
        const std::wstring tail = std::wstring(11, L' ') + L"] [Info    ] x";
        ASSERT_GT(wide.size(), tail.size()) << Narrow(wide);
        // Only the end of the line is compared, as the number of wide characters before the blanks
        // depends on how the two bytes were converted.
        EXPECT_EQ(wide.substr(wide.size() - tail.size()), tail) << Narrow(wide);
        // Without this, 12 or more blanks would pass too, because the tail would still match.
        EXPECT_NE(wide[wide.size() - tail.size() - 1], L' ') << Narrow(wide);
    }

    TEST_F(FormatterTest, CollectorKeepsFullCopiesUntilTaken)
    {
        FormatterCollector collector;
        EXPECT_EQ(collector.Info(), L"stored 0 record(s)");
        // Format() returns no text here; its effect is to store the record, in the order of the
        // calls.
        for (const wchar_t* text : {L"a", L"b", L"c"})
            EXPECT_EQ(collector.Format(Record("R.X", "Error", text)), L"");
        collector.Format(RecordOnUnnamedThread(L"d"));
        EXPECT_EQ(collector.Info(), L"stored 4 record(s)");

        // Taking hands over the four records and leaves the collector empty, which both the info
        // text and the count must show.
        const std::vector<LogRecord> taken = collector.TakeRecords();
        EXPECT_EQ(collector.Info(), L"stored 0 record(s)");
        EXPECT_EQ(collector.Count(), 0u);
        ASSERT_EQ(taken.size(), 4u);
        EXPECT_EQ(taken[0].Text(), L"a");
        EXPECT_EQ(taken[2].Text(), L"c");
        EXPECT_EQ(taken[1].Path(), "R.X");
        EXPECT_EQ(taken[1].Tag(), "Error");
        EXPECT_EQ(taken[1].Level(), 7);
        EXPECT_EQ(taken[1].ThreadName(), "main");
        EXPECT_EQ(taken[1].ThreadId(), Platform::GetCurrentThreadID());
        // The fourth record was made on the other thread, and its stored id must still say so
        // after that thread has ended.
        EXPECT_NE(taken[3].ThreadId(), Platform::GetCurrentThreadID());
        EXPECT_TRUE(taken[3].ThreadName().empty());
    }
}
