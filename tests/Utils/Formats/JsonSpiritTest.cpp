/*
 * Pins down how json_spirit reads and writes wide text: number kinds, escapes, error positions,
 * the nesting limit, layout options and the digits of reals. The read tests mostly use wumValue,
 * whose objects are looked up by name; the write tests build wValue, whose objects keep their
 * members as a list in order. Both fixtures take the global UTF-16 hook out for the length of a
 * test, since it affects how escaped surrogate pairs are decoded. Several write tests feed their
 * output back to the reader, so the two halves check each other.
 */
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ScopedCtype.h"
#include "Utils/Formats/JsonSpirit.h"

namespace
{
    using json_spirit::wumValue;
    using json_spirit::wValue;

    // Lets the Error_position of a syntax error pass to the caller, which ReadError relies on.
    wumValue Read(const std::wstring& text)
    {
        wumValue value;
        json_spirit::read_string_or_throw(text, value);
        return value;
    }

    // Takes the string literal with its quotes and puts it in an array of one. The text must hold
    // exactly one JSON string, or at(0) or get_str throws.
    std::wstring ReadString(const std::wstring& quoted)
    {
        return Read(L"[" + quoted + L"]").get_array().at(0).get_str();
    }

    json_spirit::Error_position ReadError(const std::wstring& text)
    {
        try
        {
            Read(text);
        }
        catch (const json_spirit::Error_position& e)
        {
            return e;
        }
        // Building the narrow string from wide iterators cuts each character to a char, which is
        // enough for the ASCII texts used here.
        ADD_FAILURE() << "no error for: " << std::string(text.begin(), text.end());
        return json_spirit::Error_position();
    }

    // Gives arrays nested to the given depth, the innermost one empty: 2 gives [[]].
    std::wstring Nested(std::size_t depth)
    {
        return std::wstring(depth, L'[') + std::wstring(depth, L']');
    }

    // The reader's own escape decoding, whatever another test installed.
    class JsonSpiritReadTest : public testing::Test
    {
    protected:
        // The first swap parks the installed hook in m_saved and leaves an empty one in the
        // global. The second puts it back, and a hook set during the test then dies with the
        // fixture.
        void SetUp() override { m_saved.swap(json_spirit::g_fixUtf16Hook); }
        void TearDown() override { m_saved.swap(json_spirit::g_fixUtf16Hook); }

    private:
        json_spirit::FixUtf16Hook m_saved;
    };

    // An integer is held signed up to INT64_MAX, unsigned from 2^63 to 2^64 - 1, and becomes a
    // real from 2^64 on. Signed and unsigned share int_type and only is_uint64 tells them apart. A
    // point or an exponent makes a real even of a whole number.
    TEST_F(JsonSpiritReadTest, KeepsIntegersSignedUnlessOnlyUnsignedFits)
    {
        struct Case
        {
            const wchar_t* text;
            json_spirit::Value_type type;
            bool isUint64;
        };
        const Case cases[] = {
            {L"[0]", json_spirit::int_type, false},
            {L"[-0]", json_spirit::int_type, false},
            {L"[4294967296]", json_spirit::int_type, false},
            {L"[9223372036854775807]", json_spirit::int_type, false},
            {L"[-9223372036854775808]", json_spirit::int_type, false},
            {L"[9223372036854775808]", json_spirit::int_type, true},
            {L"[18446744073709551615]", json_spirit::int_type, true},
            {L"[18446744073709551616]", json_spirit::real_type, false},
            {L"[1.0]", json_spirit::real_type, false},
            {L"[1e2]", json_spirit::real_type, false},
            {L"[true]", json_spirit::bool_type, false},
            {L"[null]", json_spirit::null_type, false},
            {L"[\"s\"]", json_spirit::str_type, false},
            {L"[{}]", json_spirit::obj_type, false},
            {L"[[]]", json_spirit::array_type, false},
        };
        for (const Case& c : cases)
        {
            // The element is copied out because the value Read returns is gone at the end of this
            // statement.
            const wumValue v = Read(c.text).get_array().at(0);
            EXPECT_EQ(c.type, v.type()) << std::wstring(c.text).size();
            EXPECT_EQ(c.isUint64, v.is_uint64());
        }
        EXPECT_EQ(INT64_MIN, Read(L"[-9223372036854775808]").get_array()[0].get_int64());
        EXPECT_EQ(UINT64_MAX, Read(L"[18446744073709551615]").get_array()[0].get_uint64());
        EXPECT_DOUBLE_EQ(0.1, Read(L"[0.1]").get_array()[0].get_real());

        // A zero with a large exponent is still zero, sign included.
        const wumValue zeros = Read(L"[0e38, -0E+50, 0.00e400, 0e-400]");
        for (const wumValue& zero : zeros.get_array())
            EXPECT_EQ(0.0, zero.get_real());
        // Zero and minus zero compare equal, so the sign of the second element, -0E+50, needs a
        // check of its own.
        EXPECT_TRUE(std::signbit(zeros.get_array()[1].get_real()));

        // Significant digits of 2^64 - 1 and one that rounds up, wherever the
        // point and however many zeros lead: the nearest double, 2^64 scaled.
        const wumValue wrapping =
            Read(L"[18446744073709551615874, 1844674407370955161.59e1, 0.0018446744073709551615500e25, "
                 L"-184467440737095516159999]");
        // Adding one to 2^64 - 1 in a 64-bit integer gives 0, so rounding such digits up
        // carelessly would lose the whole number. In the second text the digits make
        // 18446744073709551615.9, whose nearest double is 2^64.
        const double c_two64 = 18446744073709551616.0;
        const double expected[] = {c_two64 * 1e3, c_two64, c_two64 * 1e3, -c_two64 * 1e4};
        // The loop below indexes four elements, so a wrong count has to end the test first.
        ASSERT_EQ(4u, wrapping.get_array().size());
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_DOUBLE_EQ(expected[k], wrapping.get_array()[k].get_real()) << k;
    }

    // At this level signed and unsigned integers convert into each other by bit pattern: -1 gives
    // UINT64_MAX and back. JsonNode::AsInt is stricter and refuses a value beyond the signed
    // range.
    TEST_F(JsonSpiritReadTest, TypedReadsConvertIntegersAndRefuseOtherKinds)
    {
        const wumValue minusOne(std::int64_t(-1));
        EXPECT_EQ(UINT64_MAX, minusOne.get_uint64());
        EXPECT_EQ(-1, wumValue(UINT64_MAX).get_int64());
        EXPECT_DOUBLE_EQ(3.0, wumValue(3).get_real());

        try
        {
            wumValue(3).get_str();
            // Reached only if get_str returned; FAIL then leaves the test at once.
            FAIL() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            // The message prints the kinds as enum numbers, 4 for the integer held and 2 for the
            // string asked for, so reordering Value_type would change this text.
            EXPECT_STREQ("value type is 4 not 2", e.what());
        }
        EXPECT_THROW(wumValue(1.0).get_int64(), std::runtime_error);
        EXPECT_THROW(wumValue(L"true").get_bool(), std::runtime_error);
        EXPECT_THROW(wumValue().get_obj(), std::runtime_error);
    }

    TEST_F(JsonSpiritReadTest, SkipsCommentsAndIgnoresTextAfterTheFirstValue)
    {
        // The quote inside the block comment must not open a string, and neither may the unclosed
        // one after the value, since reading stops at the closing brace.
        const wumValue v = Read(L"// lead\n/* block \" */ { \"a\" : /* x */ 1 // end\n } trailing \"junk");
        EXPECT_EQ(1, v.get_obj().at(L"a").get_int64());
        EXPECT_EQ(2, Read(L"[1,2] [3]").get_array().size());
        // A lone carriage return ends a line comment too. If only a newline did, the 2 and the
        // bracket would be swallowed and the array left open.
        EXPECT_EQ(2, Read(L"[1, // old Mac line end\r2]").get_array().size());
    }

    // With wumValue a repeated name keeps the later value. With wValue each member stays, in the
    // order of the text, so b appears twice, first and last.
    TEST_F(JsonSpiritReadTest, ObjectConfigurationsDifferOnRepeatedNames)
    {
        EXPECT_EQ(L"later", Read(L"{\"a\":\"first\",\"a\":\"later\"}").get_obj().at(L"a").get_str());

        wValue ordered;
        json_spirit::read_string_or_throw(L"{\"b\":1,\"a\":2,\"b\":3}", ordered);
        const json_spirit::wObject& members = ordered.get_obj();
        ASSERT_EQ(3u, members.size());
        EXPECT_EQ(L"b", members[0].name_);
        EXPECT_EQ(L"a", members[1].name_);
        EXPECT_EQ(3, members[2].value_.get_int64());
    }

    TEST_F(JsonSpiritReadTest, DecodesEscapesLikeTheClassicReader)
    {
        const std::vector<std::pair<std::wstring, std::wstring>> cases = {
            {LR"("\t\b\f\n\r\\\/\"")", L"\t\b\f\n\r\\/\""},
            {LR"("\x41\x4a")", L"AJ"},
            {LR"("\u00e9\u00C9")", L"\u00e9\u00c9"},
            {LR"("a\qb")", L"ab"},                              // unknown escape: nothing
            {LR"("\uZZ4Z")", L"@"},                             // bad digits count as 0
            {LR"("\u12")", L"12"},                              // truncated: nothing, digits stay
            {LR"("\uD83D\uDE00")", L"\xD83D\xDE00"},            // no hook: two surrogates
            {LR"("\uDE00")", L"\xDE00"},
            {L"\"raw\ttab\nline\x01\"", L"raw\ttab\nline\x01"}, // raw control characters pass
            {LR"("\u0000x")", std::wstring(L"\0x", 2)},
            {L"\"\x1F600\"", L"\x1F600"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, ReadString(c.first)) << std::string(c.first.begin(), c.first.end());

        // Names are unescaped as values are.
        EXPECT_EQ(1u, Read(LR"({"a\"b": 1})").get_obj().count(L"a\"b"));
    }

    // Lines and columns count from 1 and point at the character where reading could not go on, or
    // one past the end if the text ran out, as column 6 for the five characters of the unclosed
    // string. A carriage return with its newline is one line break.
    TEST_F(JsonSpiritReadTest, ErrorsGiveLineColumnAndReasonInTheCallersText)
    {
        struct Case
        {
            std::wstring text;
            unsigned line;
            unsigned column;
            const char* reason;
        };
        // In [1 2] the 2 stands in column 4. In the row with escapes the x is the 20th character
        // as written, though the decoded text is shorter. With a tab after the bracket, the 1
        // moves to column 5 and the 2 to column 7. A broken literal is reported where it stops
        // matching: for tru that is the bracket in column 5.
        const std::vector<Case> cases = {
            {L"", 1, 1, "not a value"},
            {L"   ", 1, 4, "not a value"},
            {L"{\n  \"a\" 1}", 2, 7, "no colon in pair"},
            {L"{\r\n\"a\":1,}", 2, 7, "not a pair"},
            {L"[1 2]", 1, 4, "not an array"},
            {L"{\"a\":1 \"b\":2}", 1, 8, "not an object"},
            {L"[tru]", 1, 5, "not a value"},
            // Escapes shorten the string the parser sees; columns still count the original.
            {L"[\"\\u0041\\u0042\\n\", x]", 1, 20, "not a value"},
            {L"[\"abc", 1, 6, "not a value"},
            {L"{\n\t\"a\" 1}", 2, 9, "no colon in pair"}, // a tab runs to the next of every fourth column
            {L"[\t1 2]", 1, 7, "not an array"},
        };
        for (const Case& c : cases)
        {
            const json_spirit::Error_position e = ReadError(c.text);
            EXPECT_EQ(c.line, e.line_) << std::string(c.text.begin(), c.text.end());
            EXPECT_EQ(c.column, e.column_) << std::string(c.text.begin(), c.text.end());
            EXPECT_EQ(c.reason, e.reason_) << std::string(c.text.begin(), c.text.end());
        }

        // A failed read_string returns false and leaves the target as it was, so the old 7 must
        // still be there.
        wumValue untouched(7);
        EXPECT_FALSE(json_spirit::read_string(L"[1,]", untouched));
        EXPECT_EQ(wumValue(7), untouched);
    }

    // The limit itself is still accepted, and one level more is refused.
    TEST_F(JsonSpiritReadTest, RefusesNestingBeyondTheLimit)
    {
        EXPECT_EQ(json_spirit::array_type, Read(Nested(json_spirit::c_maxDepth)).type());
        const json_spirit::Error_position e = ReadError(Nested(json_spirit::c_maxDepth + 1));
        EXPECT_EQ("nesting too deep", e.reason_);
        // With 200000 levels a reader that recursed without a limit would run out of stack, so
        // this must end in an ordinary error.
        EXPECT_EQ("nesting too deep", ReadError(Nested(200000)).reason_);
    }

    // The order of members does not count for wumValue, but the order of array elements does.
    // Numbers must agree in kind as well as value, so 1 differs from 1.0, and signed 1 from
    // unsigned 1.
    TEST_F(JsonSpiritReadTest, EqualityComparesKindAndContent)
    {
        EXPECT_EQ(Read(L"{\"a\":[1,{\"b\":null}],\"c\":\"x\"}"), Read(L"{\"c\":\"x\",\"a\":[1,{\"b\":null}]}"));
        EXPECT_NE(Read(L"[1]"), Read(L"[1.0]"));
        EXPECT_NE(wumValue(std::int64_t(1)), wumValue(std::uint64_t(1)));
        EXPECT_NE(Read(L"[1,2]"), Read(L"[2,1]"));
    }

    class JsonSpiritWriteTest : public JsonSpiritReadTest
    {
    protected:
        // Holds a value of each kind but real, plus a flat, a nested and an empty array. Members
        // are written in the order they are added, so the layout test depends on this order, and
        // the read-back test on s being first.
        static wValue Sample()
        {
            json_spirit::wObject object;
            // In a C++ literal \x takes all the hex digits that follow, so a letter from a to f or
            // a digit added right after one of these would change the character.
            json_spirit::wConfig::add(object, L"s", wValue(L"q\"\\/\t\x01\u00e9\x1F600"));
            json_spirit::wConfig::add(object, L"n", wValue(std::int64_t(-5)));
            json_spirit::wConfig::add(object, L"u", wValue(UINT64_MAX));
            json_spirit::wConfig::add(object, L"b", wValue(true));
            json_spirit::wConfig::add(object, L"z", wValue());
            json_spirit::wConfig::add(object, L"flat", wValue(json_spirit::wArray{wValue(1), wValue(2)}));
            json_spirit::wConfig::add(object, L"deep",
                                      wValue(json_spirit::wArray{wValue(json_spirit::wObject()), wValue(3)}));
            json_spirit::wConfig::add(object, L"e", wValue(json_spirit::wArray()));
            return wValue(object);
        }
    };

    TEST_F(JsonSpiritWriteTest, LayoutFollowsTheOptions)
    {
        // Hex digits are written in upper case and the slash is left alone. The emoji 0x1F600
        // becomes a pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D and whose
        // lower ten 0x200 give DE00.
        const std::wstring escaped = LR"("q\"\\/\t\u0001\u00E9\uD83D\uDE00")";
        EXPECT_EQ(L"{\"s\":" + escaped +
                      LR"(,"n":-5,"u":18446744073709551615,"b":true,"z":null,"flat":[1,2],"deep":[{},3],"e":[]})",
                  json_spirit::write_string(Sample()));

        // A template for both indented layouts, which differ only at the two markers. An empty
        // object still takes two lines, and an array holding a container is broken up in either
        // layout.
        const std::wstring pretty = L"{\n"
                                    L"    \"s\" : " + escaped + L",\n"
                                    L"    \"n\" : -5,\n"
                                    L"    \"u\" : 18446744073709551615,\n"
                                    L"    \"b\" : true,\n"
                                    L"    \"z\" : null,\n"
                                    L"    \"flat\" : %FLAT%,\n"
                                    L"    \"deep\" : [\n"
                                    L"        {\n"
                                    L"        },\n"
                                    L"        3\n"
                                    L"    ],\n"
                                    L"    \"e\" : %EMPTY%\n"
                                    L"}";
        auto with = [&pretty](const std::wstring& flat, const std::wstring& empty) {
            std::wstring text = pretty;
            // The numbers 6 and 7 are the lengths of the markers and must change with them. The
            // replacing is done on a copy, so the template serves both calls.
            text.replace(text.find(L"%FLAT%"), 6, flat);
            text.replace(text.find(L"%EMPTY%"), 7, empty);
            return text;
        };
        EXPECT_EQ(with(L"[\n        1,\n        2\n    ]", L"[\n    ]"),
                  json_spirit::write_string(Sample(), json_spirit::pretty_print));
        // Plain arrays stay on one line; one holding a container does not.
        EXPECT_EQ(with(L"[ 1, 2 ]", L"[ ]"), json_spirit::write_string(Sample(), json_spirit::single_line_arrays));
    }

    // One character of each kind the writer tells apart.
    struct EscapeCase
    {
        const char* what;
        wchar_t c;
        std::wstring escaped; // without raw_utf8, and always with always_escape_nonascii
        std::wstring raw;     // with raw_utf8
    };

    // One past 0x10FFFF, the last code point: a value that wchar_t can hold but that stands for no
    // character. The table expects the escape of U+FFFD in its place.
    const wchar_t c_beyondUnicode = static_cast<wchar_t>(0x110000);
    // Where wchar_t is signed this lies below 0x20, so a plain comparison would take it for a
    // control character.
    const wchar_t c_negative = static_cast<wchar_t>(-1);

    // Where the two texts agree on an escape, the character is escaped even with raw_utf8: quote,
    // backslash, C0 and C1 controls, DEL, the two separators, lone surrogates, noncharacters and
    // values outside Unicode. Where they differ, raw_utf8 lets the character through as it is.
    // Beyond the BMP the escape is a surrogate pair: 0x1FFFF less 0x10000 is 0xFFFF, which splits
    // into D83F and DFFF.
    const std::vector<EscapeCase> c_escapeCases = {
        {"printable ASCII", L'a', L"a", L"a"},
        {"blank", L' ', L" ", L" "},
        {"slash", L'/', L"/", L"/"},
        {"quote", L'"', L"\\\"", L"\\\""},
        {"backslash", L'\\', L"\\\\", L"\\\\"},
        {"tab", L'\t', L"\\t", L"\\t"},
        {"NUL", L'\0', L"\\u0000", L"\\u0000"},
        {"C0 control", 0x01, L"\\u0001", L"\\u0001"},
        {"last C0 control", 0x1F, L"\\u001F", L"\\u001F"},
        {"DEL", 0x7F, L"\\u007F", L"\\u007F"},
        {"C1 control", 0x85, L"\\u0085", L"\\u0085"},
        {"last C1 control", 0x9F, L"\\u009F", L"\\u009F"},
        {"no-break space", 0xA0, L"\\u00A0", L"\u00A0"},
        {"Latin-1 letter", 0xE9, L"\\u00E9", L"\u00E9"},
        {"CJK", 0x4E2D, L"\\u4E2D", L"\u4E2D"},
        {"private use", 0xE000, L"\\uE000", {wchar_t(0xE000)}},
        {"line separator", 0x2028, L"\\u2028", L"\\u2028"},
        {"paragraph separator", 0x2029, L"\\u2029", L"\\u2029"},
        {"lone high surrogate", 0xD800, L"\\uD800", L"\\uD800"},
        {"lone low surrogate", 0xDFFF, L"\\uDFFF", L"\\uDFFF"},
        {"noncharacter FDD0", 0xFDD0, L"\\uFDD0", L"\\uFDD0"},
        {"noncharacter FFFE", 0xFFFE, L"\\uFFFE", L"\\uFFFE"},
        {"noncharacter FFFF", 0xFFFF, L"\\uFFFF", L"\\uFFFF"},
        {"replacement character", 0xFFFD, L"\\uFFFD", L"\uFFFD"},
        {"first beyond the BMP", 0x10000, L"\\uD800\\uDC00", {wchar_t(0x10000)}},
        {"emoji", 0x1F600, L"\\uD83D\\uDE00", {wchar_t(0x1F600)}},
        {"noncharacter 1FFFF", 0x1FFFF, L"\\uD83F\\uDFFF", L"\\uD83F\\uDFFF"},
        {"last code point, a noncharacter", 0x10FFFF, L"\\uDBFF\\uDFFF", L"\\uDBFF\\uDFFF"},
        {"last printable code point", 0x10FFFD, L"\\uDBFF\\uDFFD", {wchar_t(0x10FFFD)}},
        {"beyond Unicode", c_beyondUnicode, L"\\uFFFD", L"\\uFFFD"},
        {"negative", c_negative, L"\\uFFFD", L"\\uFFFD"},
    };

    TEST_F(JsonSpiritWriteTest, EachCharacterFollowsTheEscapeOptions)
    {
        for (const EscapeCase& c : c_escapeCases)
        {
            // Built by count and character, so that NUL makes a string of length one and not an
            // empty one.
            const wValue value(std::wstring(1, c.c));
            const std::wstring escaped = L'"' + c.escaped + L'"';
            const std::wstring raw = L'"' + c.raw + L'"';
            EXPECT_EQ(escaped, json_spirit::write_string(value)) << c.what;
            EXPECT_EQ(escaped, json_spirit::write_string(value, json_spirit::always_escape_nonascii)) << c.what;
            EXPECT_EQ(escaped, json_spirit::write_string(value, json_spirit::single_line_arrays)) << c.what;
            EXPECT_EQ(raw, json_spirit::write_string(value, json_spirit::raw_utf8)) << c.what;
            // When both flags are set raw_utf8 decides: 0xE9 is written as itself, just as with
            // raw_utf8 alone.
            EXPECT_EQ(raw, json_spirit::write_string(value, json_spirit::raw_utf8 | json_spirit::always_escape_nonascii))
                << c.what;
            EXPECT_EQ(raw, json_spirit::write_string(value, json_spirit::raw_utf8 | json_spirit::pretty_print))
                << c.what;
        }
    }

    // The bytes of one value never depend on the process's character classes.
    TEST_F(JsonSpiritWriteTest, OutputIsTheSameUnderEveryCtypeLocale)
    {
        std::wstring all;
        // The two lone surrogates are neighbours in the table and form a pair here. That does no
        // harm, as the output is compared only with output for the same string.
        for (const EscapeCase& c : c_escapeCases)
            all += c.c;
        json_spirit::wObject object = Sample().get_obj();
        // The string serves as the member's name too, so names are covered as well as values.
        json_spirit::wConfig::add(object, all, wValue(all));
        const wValue value(object);

        const int optionSets[] = {json_spirit::none, json_spirit::raw_utf8, json_spirit::always_escape_nonascii,
                                  json_spirit::single_line_arrays, json_spirit::pretty_print | json_spirit::raw_utf8};
        std::vector<std::wstring> underC;
        {
            // The inner block ends this ScopedCtype before the next one is made, so the two
            // settings do not overlap.
            const ScopedCtype c("C");
            ASSERT_TRUE(c.Ok());
            for (int options : optionSets)
                underC.push_back(json_spirit::write_string(value, options));
        }
        const ScopedCtype utf8("C.UTF-8");
        ASSERT_TRUE(utf8.Ok()) << "C.UTF-8 is built into the C library";
        // Entry i of underC was written with entry i of optionSets, so both must be walked by the
        // same index.
        for (std::size_t i = 0; i < underC.size(); ++i)
            EXPECT_EQ(underC[i], json_spirit::write_string(value, optionSets[i])) << optionSets[i];
    }

    TEST_F(JsonSpiritWriteTest, RealsKeepFullPrecisionOrDropTrailingZeros)
    {
        const std::vector<std::pair<double, std::wstring>> cases = {
            {0.1, L"0.1"}, {1.5, L"1.5"}, {100.0, L"100.0"}, {-2.25e-10, L"-2.25e-10"}, {1e300, L"1.0e+300"}};
        for (const auto& c : cases)
        {
            // One digit stays after the point, so 100.0 and 1.0e+300 still look like reals. For
            // 0.1 the option also drops the rounding digit that the default form shows, which
            // means it prints fewer digits and not merely fewer zeros.
            EXPECT_EQ(c.second, json_spirit::write_string(wValue(c.first), json_spirit::remove_trailing_zeros));
            // Full precision reads back to the same double.
            wumValue back;
            // Reads back the default form, whose 17 significant digits are enough to restore any
            // double exactly.
            ASSERT_TRUE(json_spirit::read_string(L"[" + json_spirit::write_string(wValue(c.first)) + L"]", back));
            EXPECT_EQ(c.first, back.get_array()[0].get_real());
        }
        EXPECT_EQ(L"0.10000000000000001", json_spirit::write_string(wValue(0.1)));
    }

    // The stream's showpoint leaves a point without a digit after it when all
    // the digits it prints come before the point.
    TEST_F(JsonSpiritWriteTest, RealsWithoutFractionDigitsStayJson)
    {
        struct Case
        {
            double value;
            // Counts significant digits, on both sides of the point together.
            unsigned precision;
            const wchar_t* text;
        };
        // The first value has 17 digits before its point, so a precision of 17 leaves none for the
        // fraction and a 0 has to be added. It ends in 60 because doubles of that size lie 16
        // apart. With an exponent the 0 goes before the e, as in 1.0e+20. The last row already has
        // fraction digits and stays as it is.
        const Case cases[] = {
            {-92323720368547758.8, 17, L"-92323720368547760.0"},
            {1e16, 17, L"10000000000000000.0"},
            {1e20, 1, L"1.0e+20"},
            {100.0, 3, L"100.0"},
            {100.0, 17, L"100.00000000000000"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.text);
            const std::wstring text = json_spirit::write_string(wValue(c.value), json_spirit::pretty_print, c.precision);
            EXPECT_EQ(c.text, text);
            wumValue back;
            // Only acceptance is checked here: a number ending in a bare point is not JSON. The
            // value read back is not compared.
            ASSERT_TRUE(json_spirit::read_string(L"[" + text + L"]", back));
        }
    }

    TEST_F(JsonSpiritWriteTest, WrittenTextReadsBackToTheSameValue)
    {
        // Each option is tried by itself, and the reader must take the indented layouts as well as
        // the compact one.
        for (int options : {json_spirit::none, json_spirit::pretty_print, json_spirit::single_line_arrays,
                            json_spirit::raw_utf8})
        {
            wValue back;
            json_spirit::read_string_or_throw(json_spirit::write_string(Sample(), options), back);
            // The pair escape comes back as two surrogates without the hook.
            json_spirit::wObject expected = Sample().get_obj();
            // With raw_utf8 the emoji is written as one character and returns as one, so the
            // sample stands unchanged. This compares the whole option value, so a combination
            // containing raw_utf8 would need a test of the single bit instead.
            if (options != json_spirit::raw_utf8)
                expected[0].value_ = wValue(L"q\"\\/\t\x01\u00e9\xD83D\xDE00");
            EXPECT_EQ(wValue(expected), back) << options;
        }
    }
}
