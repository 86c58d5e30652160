#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Utils/Text/OptionMap.h"

namespace
{
    using NarrowMap = std::map<std::string, std::string>;
    using WideMap = std::map<std::wstring, std::wstring>;

    TEST(ParseOptionsMapContTest, ReadsTrimmedPairs)
    {
        const struct
        {
            const char* text;
            NarrowMap expected;
        } cases[] = {
            {"", {}},
            {" ; ; ", {}},
            {" a = 1 ;; b=x=y; c= ", {{"a", "1"}, {"b", "x=y"}, {"c", ""}}},
            {"=5", {{"", "5"}}},
            {"\tkey one =\tvalue two\t;", {{"key one", "value two"}}},
            {"z=1;a=2", {{"a", "2"}, {"z", "1"}}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::ParseOptionsMapCont(c.text), c.expected) << "'" << c.text << "'";
    }

    TEST(ParseOptionsMapContTest, MalformedTextThrowsWithTheOffendingPiece)
    {
        const struct
        {
            const char* text;
            const wchar_t* message;
        } cases[] = {
            {"a", L"Can't find '=' in a"},
            {"x=1;  no value here  ;y=2", L"Can't find '=' in no value here"},
            {"a=1;a=2", L"Duplicate key 'a'"},
            {" k =1; k= 2", L"Duplicate key 'k'"},
            {"=1;=2", L"Duplicate key ''"},
        };
        for (const auto& c : cases)
        {
            try
            {
                Utils::ParseOptionsMapCont(c.text);
                ADD_FAILURE() << "no exception for '" << c.text << "'";
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_EQ(e.Message(), c.message) << "'" << c.text << "'";
                EXPECT_TRUE(e.Payload().empty());
            }
        }
    }

    TEST(SplitComplexStringTest, SkipsMalformedPiecesAndKeepsTheLastRepeat)
    {
        const struct
        {
            const char* text;
            const char* pairSeps;
            const char* kvSep;
            NarrowMap expected;
        } cases[] = {
            {"a:1, b : 2;junk;a:3", ";,", ":", {{"a", "3"}, {"b", "2"}}},
            {"a:1,,;;b:2", ";,", ":", {{"a", "1"}, {"b", "2"}}},
            {" :1, k: ,x", ",", ":", {{"k", ""}}},
            // The key-value separator is a whole string, found first.
            {"k=>v=>w; q=v", ";", "=>", {{"k", "v=>w"}}},
            // An empty separator is found at the start: every key is empty.
            {"a:1;b", ";", "", {}},
            {"a=1", "", "=", {{"a", "1"}}},
            {"", ";", "=", {}},
        };
        for (const auto& c : cases)
        {
            for (bool keepEmptyPieces : {false, true})
            {
                EXPECT_EQ(Utils::SplitComplexString<std::string>(c.text, c.pairSeps, c.kvSep, keepEmptyPieces),
                          c.expected)
                    << "'" << c.text << "' keepEmptyPieces " << keepEmptyPieces;
            }
        }
    }

    TEST(SplitComplexStringTest, WideText)
    {
        const WideMap expected{{L"\u0438\u043c\u044f", L"\u0437\u043d\u0430\u0447"}, {L"b", L"2"}};
        EXPECT_EQ(Utils::SplitComplexString<std::wstring>(L" \u0438\u043c\u044f = \u0437\u043d\u0430\u0447 ;b=2;;c",
                                                          L";", L"=", false),
                  expected);
    }
}
