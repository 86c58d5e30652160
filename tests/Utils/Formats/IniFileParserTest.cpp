/*
 * Feeds whole lists of lines to the parser and checks either the tokens it gives for each line or
 * the text of its first error. A table drives the parameterised test; separate tests cover nested
 * comments across lines and the ordering of parsed lines. Expected stands in for the parser's own
 * line type, and the operator that compares the two lets gmock match a whole result against a row.
 */
#include "Utils/Formats/IniFileParser.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace IniFileParserTesting
{
    struct Expected
    {
        std::uint64_t line;
        std::vector<std::wstring> tokens;
    };

    // gmock finds this operator through the type of its argument, so it has to stay in the
    // namespace of Expected. The parsed line comes first because the matcher puts the actual value
    // on the left.
    bool operator==(const Utils::IniFileParser::Line& l, const Expected& e)
    {
        return e.line == l.m_line && e.tokens == l.m_tokens;
    }

    void PrintTo(const Utils::IniFileParser::Line& l, std::ostream* os)
    {
        *os << "{" << l.m_line << ", " << testing::PrintToString(l.m_tokens) << "}";
    }

    // googletest finds this by argument as well and uses it to show the expected line in a failure
    // message.
    void PrintTo(const Expected& e, std::ostream* os)
    {
        *os << "{" << e.line << ", " << testing::PrintToString(e.tokens) << "}";
    }

    namespace
    {
        using testing::HasSubstr;
        using Config = Utils::IniFileParser::Config;

        // The fields are the line comment, block begin, block end, quote character and the unquote
        // flag. With the flag set, quotes around a token are dropped and misplaced ones are
        // errors.
        const Config c_unquote = {L"//", L"/*", L"*/", L'"', true};
        // Differs only in the last flag: ab"c d" stays one token with its quotes here, while
        // c_unquote reports an unquote error for it.
        const Config c_keepQuotes = {L"//", L"/*", L"*/", L'"', false};

        struct Case
        {
            const char* name;
            Config config;
            std::vector<std::wstring> lines;
            std::vector<Expected> result;
            std::wstring error; // empty when the parse succeeds
        };

        // Only blanks part tokens, so the tab in "t\tu" stays inside one. In "a \"\" b" the quoted
        // pair still counts as a token, though an empty one. Error texts quote the input line as
        // given, outer blanks included, and carry its zero-based index; good lines before the
        // faulty one do not appear in the result.
        const std::vector<Case> c_cases = {
            {"NoLines", c_unquote, {}, {}, L""},
            {"BlankAndCommentLines", c_unquote, {L"", L"  \t", L"// c", L"/* x */", L"\r"}, {}, L""},
            {"SpacesSeparate",
             c_unquote,
             {L"  a  b   c  ", L"t\tu v"},
             {{0, {L"a", L"b", L"c"}}, {1, {L"t\tu", L"v"}}},
             L""},
            {"QuotedTokenKeepsSpacesAndComment",
             c_unquote,
             {L"x \"a  // b\" // c", L"a \" b\"  c"},
             {{0, {L"x", L"a  // b"}}, {1, {L"a", L" b", L"c"}}},
             L""},
            {"QuotesKeptWithoutUnquote",
             c_keepQuotes,
             {L"\"a // b\"", L"ab\"c d\"", L"\""},
             {{0, {L"\"a // b\""}}, {1, {L"ab\"c d\""}}, {2, {L"\""}}},
             L""},
            {"TwoQuotesAreAnEmptyToken", c_unquote, {L"a \"\" b"}, {{0, {L"a", L"", L"b"}}}, L""},
            {"BlockCommentSpansLines",
             c_unquote,
             {L"a /* start", L"hidden", L"end */ b"},
             {{0, {L"a"}}, {2, {L"b"}}},
             L""},
            // The quote makes the end marker on its own line invisible.
            {"QuoteInsideBlockComment", c_unquote, {L"/* \" */ x", L"y */ z"}, {{1, {L"z"}}}, L""},
            // The line comment ends the line, end marker included.
            {"LineCommentInsideBlockComment", c_unquote, {L"/* a // */", L"b", L"*/ c"}, {{2, {L"c"}}}, L""},
            {"IndexCountsEveryLine", c_unquote, {L"", L"//", L"", L"", L"", L"", L"", L"tok"}, {{7, {L"tok"}}}, L""},
            {"OtherMarkersAndQuote",
             {L"#", L"(*", L"*)", L'\'', true},
             {L"a # b", L"(* x", L"*) 'c#d' e"},
             {{0, {L"a"}}, {2, {L"c#d", L"e"}}},
             L""},
            // Only the double quote groups tokens, whatever the quote character.
            {"SplitGroupsOnlyAtDoubleQuotes",
             {L"//", L"/*", L"*/", L'\'', false},
             {L"'a b' \"c d\""},
             {{0, {L"'a", L"b'", L"\"c d\""}}},
             L""},
            {"WideText",
             c_unquote,
             {L"\u043a\u043b\u044e\u0447 \"\u0437\u043d\u0430 \u0447\u0435\u043d\u0438\u0435\""},
             {{0, {L"\u043a\u043b\u044e\u0447", L"\u0437\u043d\u0430 \u0447\u0435\u043d\u0438\u0435"}}},
             L""},

            {"EndMarkerAlone",
             c_unquote,
             {L"*/"},
             {},
             L"Cut comment error 'Can't close global comment' for line 0 '*/'"},
            {"EndMarkerAfterGoodLines",
             c_keepQuotes,
             {L"a", L"b", L"  x */  "},
             {},
             L"Cut comment error 'Can't close global comment' for line 2 '  x */  '"},
            {"LoneQuote", c_unquote, {L"x", L"a \" b"}, {}, L"Unquote error for line 1 'a \" b'"},
            {"UnclosedQuote", c_unquote, {L"\"abc"}, {}, L"Unquote error for line 0 '\"abc'"},
            {"QuoteInsideToken", c_unquote, {L"ab\"c d\""}, {}, L"Unquote error for line 0 'ab\"c d\"'"},
            {"QuoteAtTokenEndOnly", c_unquote, {L"  ok abc\"  "}, {}, L"Unquote error for line 0 '  ok abc\"  '"},
        };

        class IniFileParserTest : public testing::TestWithParam<Case>
        {
        };

        TEST_P(IniFileParserTest, TokenLinesOrTheFirstFault)
        {
            const Case& c = GetParam();
            const Utils::IniFileParser::Res res = Utils::IniFileParser::Parse(c.config, c.lines);
            if (c.error.empty())
            {
                // The assertion ends the test here on failure, so Val() is not read from a failed
                // result.
                ASSERT_TRUE(res.Ok()) << testing::PrintToString(res.Err());
                // The matcher also checks the number of lines and their order, so an extra line is
                // a failure.
                EXPECT_THAT(res.Val(), testing::ElementsAreArray(c.result));
                return;
            }
            ASSERT_FALSE(res.Ok());
            EXPECT_EQ(c.error, res.Err());
            // The qualified call reaches the base class's error object, which the derived Err()
            // hides. Its message must be empty, as the text is in the derived error; its location
            // must name the parser's source file.
            EXPECT_EQ(L"", res.ResultBase::Err().Msg());
            EXPECT_THAT(res.ResultBase::Err().Location().ToString(), HasSubstr("IniFileParser.cpp:"));
        }

        INSTANTIATE_TEST_SUITE_P(Cases, IniFileParserTest, testing::ValuesIn(c_cases),
                                 [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

        TEST(IniFileParserDepthTest, BlockCommentDepthCarriesOverAndNests)
        {
            const Utils::IniFileParser::Res res = Utils::IniFileParser::Parse(c_unquote, {L"/* /* a */", L"b */ c */"});
            ASSERT_FALSE(res.Ok());
            EXPECT_EQ(L"Cut comment error 'Can't close global comment' for line 1 'b */ c */'", res.Err());

            // A block comment open at the end is no error.
            EXPECT_TRUE(Utils::IniFileParser::Parse(c_unquote, {L"a /*", L"b"}).Ok());
        }

        TEST(IniFileParserLineTest, CompareByIndexThenTokens)
        {
            using Line = Utils::IniFileParser::Line;
            struct CompareCase
            {
                Line a;
                Line b;
                int result;
            };
            // The largest index against 0 catches a comparison made by subtraction: that
            // difference, taken as signed, would be -1 instead of a positive number.
            const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
            const std::vector<CompareCase> cases = {
                {{1, {L"a"}}, {1, {L"a"}}, 0},
                {{1, {L"z", L"z"}}, {2, {L"a"}}, -1},
                {{big, {}}, {0, {L"a"}}, 1},
                {{1, {L"a"}}, {1, {L"a", L"b"}}, -1},
                {{1, {L"b"}}, {1, {L"a", L"c"}}, 1},
                {{1, {L"ab"}}, {1, {L"b"}}, -1},
                {{1, {}}, {1, {}}, 0},
            };
            for (const CompareCase& c : cases)
            {
                EXPECT_EQ(c.result, Utils::CompareToInt(c.a, c.b)) << testing::PrintToString(c.a);
                // Swapping the sides must turn the sign round, which also covers the reverse of
                // each row.
                EXPECT_EQ(-c.result, Utils::CompareToInt(c.b, c.a)) << testing::PrintToString(c.a);
            }
        }
    } // namespace
} // namespace IniFileParserTesting
