/*
 * Checks the ways of writing a record through a Log node: Add with or without format arguments,
 * Put, streams taken from Output, and the Tracer calls that put a source location in front.
 * Records end up in a log root owned by the fixture, and the tests take them from there and
 * compare tag, path and text. Level masks switch tags on and off to show when a text is formatted,
 * dropped or reported as an error. Null texts are fatal and run as death tests.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <QString>
#include <boost/format.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/Log.h"
#include "QmLogV2/Stream.h"
#include "QmLogV2/Tracer.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"

namespace
{
    using namespace QmLogV2;
    using ::testing::ElementsAre;
    using ::testing::IsEmpty;

    class WritingTest : public ::testing::Test
    {
    protected:
        // The node "W" under "R" gives records the path "R.W". Take discards whatever was recorded
        // while the node was being created, so tests start with an empty root.
        WritingTest() : m_log(m_root.R(), "W", false, ChildrenDetach::Forbidden) { m_root.Take(); }

        // Texts of this node's records with tag.
        std::vector<std::wstring> Texts(const std::string& tag)
        {
            // Take empties the root, so records with another tag or path are lost as well. A test
            // that needs several tags must call Take itself and sort the records.
            std::vector<std::wstring> res;
            for (const auto& record : m_root.Take())
            {
                if ((record.Tag() == tag) && (record.Path() == "R.W"))
                    res.push_back(record.Text());
            }
            return res;
        }

        // Declared before m_log, because the node is built from it and must be destroyed first.
        LogTestRoot m_root;
        Log m_log;
    };

    TEST_F(WritingTest, FormatWithoutArgumentsIsTheTextItself)
    {
        // With no arguments the text is not parsed: doubled braces stay doubled and "{:>5}" is no
        // error, so texts from elsewhere can be logged as they are.
        m_log.Add(g_info, "as is {} {{x}} {:>5}");
        m_log.Add(g_info, L"wide {} {{");
        m_log.Put("put {} {{", g_info);
        EXPECT_THAT(Texts("Info"), ElementsAre(L"as is {} {{x}} {:>5}", L"wide {} {{", L"put {} {{"));
    }

    TEST_F(WritingTest, ArgumentsFillThePlaceholders)
    {
        // One argument is enough to make the text a format, and "{{x}}" then shrinks to "{x}".
        m_log.Add(g_info, "{} and {{x}}", 5);
        m_log.Add(g_info, "port {} host {}", 5060, "example");
        m_log.Add(g_info, L"{} and {{x}}", 5);
        // Width 4 aligned right puts three spaces before 7, and width 3 aligned left puts one
        // after "ab".
        m_log.Add(g_info, "[{:>4}|{:<3}]", 7, "ab");
        EXPECT_THAT(Texts("Info"), ElementsAre(L"5 and {x}", L"port 5060 host example", L"5 and {x}", L"[   7|ab ]"));
    }

    TEST_F(WritingTest, EveryArgumentKindFormatsInBothWidths)
    {
        const std::int16_t i16 = -5;
        const std::uint16_t u16 = 65535;
        // Both 64-bit values are chosen to expose narrowing: this one does not fit in 32 bits, and
        // the next is above the signed 64-bit maximum.
        const std::int64_t i64 = -9000000000;
        const std::uint64_t u64 = 18000000000000000000u;
        const char array[] = "arr";
        char buffer[8] = "buf";
        const std::string text = "str";
        const std::string_view view = "view";
        const wchar_t wideArray[] = L"warr";
        const std::wstring wide = L"wstr";
        m_log.Add(g_info, "{} {} {} {}", i16, u16, i64, u64);
        // The cast passes a plain pointer, so arrays and pointers are both covered.
        m_log.Add(g_info, "{} {} {}", true, array, static_cast<char*>(buffer));
        m_log.Add(g_info, "{} {} {}", text, view, static_cast<const void*>(nullptr));
        m_log.Add(g_info, L"{} {} {} {}", i16, u16, i64, u64);
        m_log.Add(g_info, L"{} {} {}", array, static_cast<char*>(buffer), text);
        m_log.Add(g_info, L"{} {} {}", view, wideArray, wide);
        m_log.Add(g_info, L"{} {}", static_cast<const wchar_t*>(wideArray), false);
        EXPECT_THAT(Texts("Info"),
                    ElementsAre(L"-5 65535 -9000000000 18000000000000000000", L"true arr buf", L"str view 0x0",
                                L"-5 65535 -9000000000 18000000000000000000", L"arr buf str", L"view warr wstr",
                                L"warr false"));
    }

    TEST_F(WritingTest, NarrowArgumentInAWideFormatIsWidenedUnitByUnit)
    {
        // The two UTF-8 bytes of one letter become two wide characters, U+00C3 and U+00A9. Narrow
        // arguments of a wide format are not decoded, so text outside ASCII should be converted
        // before it is passed.
        m_log.Add(g_info, L"<{}>", "caf\xC3\xA9");
        EXPECT_THAT(Texts("Info"), ElementsAre(L"<caf\u00C3\u00A9>"));
    }

    TEST_F(WritingTest, FormatThatDoesNotFitBecomesALogErrorRecord)
    {
        // One argument for two placeholders fails in either width, and below so does an integer
        // format given a string. The error record replaces the Info record, which is why three
        // calls leave exactly three records.
        m_log.Add(g_info, "{} {}", 1);
        m_log.Add(g_info, L"{} {}", 1);
        m_log.Add(g_info, "{:d}", "text");
        const auto records = m_root.Take();
        ASSERT_EQ(3u, records.size());
        for (const auto& record : records)
        {
            EXPECT_EQ("LogError", record.Tag());
            EXPECT_EQ("R.W", record.Path());
        }
        EXPECT_EQ(L"Unable to format string '{} {}' for 1 args", records[0].Text());
        EXPECT_EQ(L"Unable to format string '{} {}' for 1 args", records[1].Text());
        EXPECT_EQ(L"Unable to format string '{:d}' for 1 args", records[2].Text());

        // The mask for level 2 keeps Error on and turns LogError off.
        m_log.SetLevel(LevelToMask(2), false); // LogError (3) off
        m_root.Take();
        // Error itself is enabled, so formatting is tried and fails, but the report goes out as
        // LogError and is filtered. Nothing is left of the call.
        m_log.Add(g_error, "{} {}", 1);
        EXPECT_THAT(m_root.Take(), IsEmpty());
    }

    TEST_F(WritingTest, DisabledRecordFormatsNothing)
    {
        // Leaves Warning (5) on and Info (7) off.
        m_log.SetLevel(LevelToMask(5), false);
        m_root.Take();
        // These formats would fail if they were tried, and LogError (3) is still on, so an empty
        // result proves that the level is checked before any formatting.
        m_log.Add(g_info, "{} {}", 1);
        m_log.Add(g_info, L"{} {}", 1);
        m_log.Put("text", g_info);
        m_log.Output(g_info) << "text";
        EXPECT_THAT(m_root.Take(), IsEmpty());
        m_log.Add(g_warning, "on");
        EXPECT_THAT(Texts("Warning"), ElementsAre(L"on"));
    }

    TEST_F(WritingTest, StreamGivesOneRecordWhenItsLastCopyGoes)
    {
        {
            // Copies write to one shared text, and the record is made when the last of them is
            // destroyed.
            Stream first = m_log.Output(g_info);
            first << "a";
            {
                Stream second = first;
                Stream third = second;
                second << 1 << std::string("b");
                third << L'c' << QString::fromUtf8("\xC3\xA9") << (boost::wformat(L"<%1%>") % 2);
            }
            // Two copies are gone by now, but the first stream still holds the text, so there is
            // no record yet.
            EXPECT_THAT(Texts("Info"), IsEmpty());
            first << 2.5;
        }
        EXPECT_THAT(Texts("Info"), ElementsAre(L"a1bc\u00E9<2>2.5"));
    }

    TEST_F(WritingTest, StreamWithNothingWrittenIsOneEmptyRecord)
    {
        // The unnamed stream dies at the end of the statement, and that alone writes the record.
        m_log.Output(g_info);
        EXPECT_THAT(Texts("Info"), ElementsAre(L""));
    }

    TEST_F(WritingTest, StreamKeepsTheLevelItWasTakenWith)
    {
        m_log.SetLevel(0, false);
        {
            // Whether the stream writes is settled here, so raising the level afterwards does not
            // bring "lost" back.
            Stream off = m_log.Output(g_info);
            EXPECT_TRUE(off.Empty());
            m_log.SetLevel(0xFFFFFFFF, false);
            off << "lost";
        }
        {
            // The reverse case: taken while the level is on, the stream still delivers its text
            // after the level is turned off.
            Stream on = m_log.Output(g_info);
            m_log.SetLevel(0, false);
            on << "kept";
        }
        EXPECT_THAT(Texts("Info"), ElementsAre(L"kept"));
    }

    TEST_F(WritingTest, StreamOfAFunctionCallsItOnce)
    {
        std::vector<std::wstring> got;
        {
            // Calls the function with the collected text in place of writing to a log. Both
            // streams must be gone before got is read, hence the inner block.
            Stream s([&got](const std::wstring& text) { got.push_back(text); });
            Stream copy = s;
            copy << "x" << 1;
        }
        EXPECT_THAT(got, ElementsAre(L"x1"));
        // A stream without a function to call has nowhere to deliver and reports itself empty.
        EXPECT_TRUE(Stream(Stream::PutFn()).Empty());
    }

    TEST_F(WritingTest, OnceTraceWritesOneRecordPerLocation)
    {
        // Used by a "once" call and a plain call alike: the location being used up silences only
        // the former, so "always {}" appears twice.
        const ESS::CppLocation here("src/a.cpp", "void f()", 7);
        for (int i = 0; i < 2; ++i)
        {
            Tracer::Trace(here, true, m_log, g_info, "once");
            Tracer::Trace(here, false, m_log, g_info, L"always {}");
        }
        const ESS::CppLocation there("src/b.cpp", "void g()", 8);
        // The second round gets a stream that writes nothing, so "stream 1" never appears.
        for (int i = 0; i < 2; ++i)
            Tracer::Trace(there, true, m_log, g_info) << "stream " << i;
        EXPECT_THAT(Texts("Info"),
                    ElementsAre(L"@\"src/a.cpp:7 in void f()\" once", L"@\"src/a.cpp:7 in void f()\" always {}",
                                L"@\"src/a.cpp:7 in void f()\" always {}", L"@\"src/b.cpp:8 in void g()\" stream 0"));
    }

    TEST_F(WritingTest, OnceTraceWithTheLevelOffUsesUpOnlyTheStreamForm)
    {
        // Two different lines, because "once" is tracked by location and the two calls must not
        // use up each other's turn.
        const ESS::CppLocation textHere("src/a.cpp", "f", 1);
        const ESS::CppLocation streamHere("src/a.cpp", "f", 2);
        m_log.SetLevel(0, false);
        // With text, the level is checked before the location is marked, so the later call still
        // writes. The stream form marks the location first, and its second call finds it used.
        Tracer::Trace(textHere, true, m_log, g_info, "text");
        Tracer::Trace(streamHere, true, m_log, g_info) << "stream";
        m_log.SetLevel(0xFFFFFFFF, false);
        Tracer::Trace(textHere, true, m_log, g_info, "text");
        Tracer::Trace(streamHere, true, m_log, g_info) << "stream";
        EXPECT_THAT(Texts("Info"), ElementsAre(L"@\"src/a.cpp:1 in f\" text"));
    }

    TEST(TracerTest, LocationTextDropsRelativeSteps)
    {
        // The steps are cut out of the text and not resolved: "a/../b.cpp" turns into "a/b.cpp"
        // and not "b.cpp". A default location leaves just the empty quotes.
        EXPECT_EQ("@\"src/a.cpp:12 in f\"", Tracer::LocationToStr(ESS::CppLocation("../../src/a.cpp", "f", 12)));
        EXPECT_EQ("@\"src\\a.cpp:1 in f\"", Tracer::LocationToStr(ESS::CppLocation("..\\..\\src\\a.cpp", "f", 1)));
        EXPECT_EQ("@\"a/b.cpp:1 in f\"", Tracer::LocationToStr(ESS::CppLocation("a/../b.cpp", "f", 1)));
        EXPECT_EQ("@\"\"", Tracer::LocationToStr(ESS::CppLocation()));
    }

    TEST_F(WritingTest, ScopeTracerMarksEntryAndExit)
    {
        const ESS::CppLocation here("src/s.cpp", "void h()", 3);
        {
            // The constructor writes "scope>" and the destructor "scope<", so the block has to
            // close before the records are read.
            ScopeTracer scope(m_log, here);
            m_log.Add(g_logTrace, "inside");
        }
        EXPECT_THAT(Texts("LogTrace"), ElementsAre(L"scope> @\"src/s.cpp:3 in void h()\"", L"inside",
                                                   L"scope< @\"src/s.cpp:3 in void h()\""));
    }

    using WritingDeathTest = WritingTest;

    TEST_F(WritingDeathTest, NullTextsAreFatal)
    {
        // Typed variables select the narrow and the wide overloads, which a bare nullptr would not
        // do.
        const char* null = nullptr;
        const wchar_t* wideNull = nullptr;
        EXPECT_DEATH(m_log.Add(g_info, null), FatalText("pMsg != nullptr"));
        EXPECT_DEATH(m_log.Add(g_info, wideNull, 1), FatalText("pMsg != nullptr"));
        EXPECT_DEATH(m_log.Put(null, g_info), FatalText("pData != 0"));
        // The check on the text comes even for a stream that has no function to deliver to.
        EXPECT_DEATH(Stream(Stream::PutFn()) << null, FatalText("p != 0"));
        EXPECT_DEATH(Tracer::Trace(ESS::CppLocation("a", "f", 1), false, m_log, g_info, null), FatalText("pMsg != 0"));
    }
}
