/*
 * Checks two ways of cutting text at a delimiter: Split, which appends the pieces to a standard
 * container, and StringParser, which refills a ManagedList of string pointers. Their last flags
 * have opposite meanings: true keeps empty pieces in Split and drops them in StringParser. They
 * also differ on an empty delimiter, which is fatal for the first and means no cutting for the
 * second.
 */
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/ManagedList.h"
#include "Utils/Text/StringSplit.h"

namespace
{
    using testing::ElementsAre;
    using testing::ElementsAreArray;

    // Copies the strings behind the list's pointers, so that matchers compare text and not
    // addresses.
    std::vector<std::string> Pieces(const Utils::ManagedList<std::string>& list)
    {
        std::vector<std::string> res;
        for (size_t i = 0; i < list.Size(); ++i)
            res.push_back(*list[i]);
        return res;
    }

    TEST(SplitTest, CutsAtWholeDelimiterWithOrWithoutEmptyPieces)
    {
        // A text with n matches has n + 1 pieces before empty ones are dropped, so a trailing
        // delimiter leaves an empty last piece and empty text is one empty piece.
        const struct
        {
            const char* text;
            const char* delim;
            bool keepEmpty;
            std::vector<std::string> expected;
        } cases[] = {
            {"mother north ", " ", false, {"mother", "north"}},
            {"mother north ", " ", true, {"mother", "north", ""}},
            {",a,,b,", ",", true, {"", "a", "", "b", ""}},
            {",a,,b,", ",", false, {"a", "b"}},
            {"", ",", true, {""}},
            {"", ",", false, {}},
            {"abc", ";", false, {"abc"}},
            {"a;b", ";;", true, {"a;b"}},
            // Matches never overlap: the search resumes behind a match.
            {"aaa", "aa", true, {"", "a"}},
            {"x::y:z", "::", true, {"x", "y:z"}},
        };
        for (const auto& c : cases)
        {
            // Fresh for each row, because Split appends and its return value counts what was there
            // before.
            std::vector<std::string> out;
            EXPECT_EQ(Utils::Split(out, std::string(c.text), std::string(c.delim), c.keepEmpty), c.expected.size())
                << "'" << c.text << "' at '" << c.delim << "'";
            EXPECT_EQ(out, c.expected) << "'" << c.text << "' at '" << c.delim << "'";
        }
    }

    TEST(SplitTest, WideTextIntoDeque)
    {
        std::deque<std::wstring> out;
        EXPECT_EQ(Utils::Split(out, L"<>mother<><>north<>", L"<>", true), 5u);
        EXPECT_THAT(out, ElementsAre(L"", L"mother", L"", L"north", L""));
    }

    TEST(SplitTest, AppendsAndCountsWhatTheContainerHeldBefore)
    {
        std::vector<std::string> out{"x", "y", "z"};
        EXPECT_EQ(Utils::Split(out, "a,b", ",", false), 5u);
        EXPECT_THAT(out, ElementsAre("x", "y", "z", "a", "b"));
    }

    TEST(SplitDeathTest, EmptyDelimiterIsFatal)
    {
        std::vector<std::string> out;
        // A precondition, not an error result: the child process must end by SIGTERM and print the
        // failed condition.
        EXPECT_EXIT(Utils::Split(out, "a,b", "", true), testing::KilledBySignal(SIGTERM), FatalText("!delim.empty()"));
    }

    TEST(StringParserTest, SkipEmptyFlagDropsEmptyPieces)
    {
        Utils::ManagedList<std::string> list(true, false);
        // The delimiter matches at 1 and 3, which leaves an empty piece between them. The list is
        // reused without clearing, so each expectation also shows that earlier pieces are gone.
        Utils::StringParser("a::::b", "::", list, false);
        EXPECT_THAT(Pieces(list), ElementsAre("a", "", "b"));
        Utils::StringParser("a::::b", "::", list, true);
        EXPECT_THAT(Pieces(list), ElementsAre("a", "b"));
        Utils::StringParser("::", "::", list, false);
        EXPECT_THAT(Pieces(list), ElementsAre("", ""));
    }

    TEST(StringParserTest, EmptyDelimiterGivesTheWholeText)
    {
        Utils::ManagedList<std::string> list(true, false);
        // The uncut text is still one piece under the flag: empty text gives no entry when empty
        // pieces are dropped, otherwise one.
        Utils::StringParser("a::b", "", list, true);
        EXPECT_THAT(Pieces(list), ElementsAre("a::b"));
        Utils::StringParser("", "", list, true);
        EXPECT_TRUE(list.IsEmpty());
        Utils::StringParser("", "", list, false);
        EXPECT_THAT(Pieces(list), ElementsAre(""));
    }

    TEST(StringParserTest, ReplacesTheListContent)
    {
        Utils::ManagedList<std::string> list(true, false);
        list.Add(new std::string("old1"));
        list.Add(new std::string("old2"));
        Utils::StringParser("host://addr", "://", list, true);
        EXPECT_THAT(Pieces(list), ElementsAre("host", "addr"));
    }

    TEST(StringParserTest, WideForm)
    {
        Utils::ManagedList<std::wstring> list(true, false);
        Utils::StringParser(L"k1=v1;;k2=v2;", L";", list, true);
        // Fatal on a wrong size, because the lines below index the list. The text has four pieces,
        // two of them empty and dropped.
        ASSERT_EQ(list.Size(), 2u);
        EXPECT_EQ(*list[0], L"k1=v1");
        EXPECT_EQ(*list[1], L"k2=v2");
    }
}
