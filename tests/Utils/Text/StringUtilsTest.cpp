/*
 * Checks helpers for narrow and wide strings: padding, case, trimming, comparison, character
 * classes, shortening, substitution and copying into fixed buffers. Many tests walk a table of
 * rows and run the narrow form and, through Wide, the wide form against the same expected text.
 * Broken preconditions end the process by SIGTERM, so those calls run in the child of a death
 * test. One test swaps the global locale, which the whole process shares, and has to put it back.
 */
#include <csignal>
#include <cstring>
#include <locale>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Text/StringUtils.h"

namespace
{
    using testing::KilledBySignal;

    // Converts each char by value, so it suits ASCII only: where char is signed, a byte above 0x7F
    // would become a huge or negative wide character.
    std::wstring Wide(const std::string& s)
    {
        return std::wstring(s.begin(), s.end());
    }

    TEST(StringUtilsTest, PadFillsUpToWidthAndNeverCuts)
    {
        // The width is a minimum for the whole result: "7" at width 3 gets two fill characters,
        // and a longer text stays whole.
        const struct
        {
            const char* text;
            size_t width;
            char fill;
            const char* left;
            const char* right;
        } cases[] = {
            {"7", 3, '0', "007", "700"},
            {"abcd", 2, ' ', "abcd", "abcd"},
            {"abc", 3, '*', "abc", "abc"},
            {"", 2, '-', "--", "--"},
            {"ab", 0, '-', "ab", "ab"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Utils::PadLeft(std::string(c.text), c.width, c.fill), c.left) << c.text;
            EXPECT_EQ(Utils::PadRight(std::string(c.text), c.width, c.fill), c.right) << c.text;
            EXPECT_EQ(Utils::PadLeft(Wide(c.text), c.width, c.fill), Wide(c.left)) << c.text;
            EXPECT_EQ(Utils::PadRight(Wide(c.text), c.width, c.fill), Wide(c.right)) << c.text;
        }
        // Starts with old content to show that the result replaces it and is not appended. The
        // true pads on the left.
        std::wstring out = L"stale";
        Utils::PadString(std::wstring(L"x"), 3, true, '.', out);
        EXPECT_EQ(out, L"..x");
    }

    TEST(StringUtilsTest, NarrowCaseChangesAsciiLettersOnly)
    {
        const struct
        {
            std::string text;
            std::string upper;
            std::string lower;
            bool allAscii;
        } cases[] = {
            {"DooM", "DOOM", "doom", true},
            {"~1@ DooM", "~1@ DOOM", "~1@ doom", true},
            {"", "", "", true},
            {"a\xE9z", "A\xE9Z", "a\xE9z", false},
            {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", false},
        };
        for (const auto& c : cases)
        {
            // Set to the opposite of the expected value before each call, so a call that never
            // writes the flag fails in both kinds of row.
            bool ok = !c.allAscii;
            EXPECT_EQ(Utils::StringUpCase(c.text, &ok), c.upper);
            EXPECT_EQ(ok, c.allAscii) << c.text;
            ok = !c.allAscii;
            EXPECT_EQ(Utils::StringLowerCase(c.text, &ok), c.lower);
            EXPECT_EQ(ok, c.allAscii) << c.text;
            EXPECT_EQ(Utils::StringUpCase(c.text), c.upper);

            // This overload writes into an existing string, which must already have the input's
            // length, and returns the ASCII flag instead of storing it through a pointer.
            std::string out(c.text.size(), '?');
            EXPECT_EQ(Utils::StringUpCase(c.text, out), c.allAscii);
            EXPECT_EQ(out, c.upper);
        }
    }

    TEST(StringUtilsDeathTest, CaseConversionIntoOutputOfOtherLengthIsFatal)
    {
        std::string out("ab");
        EXPECT_EXIT(Utils::StringLowerCase(std::string("abc"), out), KilledBySignal(SIGTERM),
                    FatalText("in.size() == out.size()"));
    }

    TEST(StringUtilsTest, WideCaseUsesTheCLibrary)
    {
        EXPECT_EQ(Utils::StringUpCase(std::wstring(L"http:/x1")), L"HTTP:/X1");
        EXPECT_EQ(Utils::StringLowerCase(std::wstring(L"ZIP.Entry")), L"zip.entry");
    }

    TEST(StringUtilsTest, TrimBlanksKnowsFourBlanksTrimStrAllWhiteSpace)
    {
        // The second row separates the two functions: vertical tab and form feed are white space
        // to TrimStr, but TrimBlanks leaves them. Blanks between other characters stay in both.
        const struct
        {
            const char* text;
            const char* blanks;
            const char* str;
        } cases[] = {
            {" \t\r\nab c\n ", "ab c", "ab c"},
            {"\vab\f", "\vab\f", "ab"},
            {" \t ", "", ""},
            {"", "", ""},
            {"x", "x", "x"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Utils::TrimBlanks(std::string(c.text)), c.blanks);
            EXPECT_EQ(Utils::TrimStr(std::string(c.text)), c.str);
            EXPECT_EQ(Utils::TrimBlanks(Wide(c.text)), Wide(c.blanks));
            EXPECT_EQ(Utils::TrimStr(Wide(c.text)), Wide(c.str));
        }
    }

    // A character table in which '_' is white space as well.
    class UnderscoreIsSpace : public std::ctype<char>
    {
    public:
        // The facet is not told to delete the table, because the static vector in MakeTable owns
        // it.
        UnderscoreIsSpace() : std::ctype<char>(MakeTable()) {}

    private:
        // The classic table is constant, so the change is made in a copy. That copy is static
        // because the facet keeps only the pointer and reads it for as long as a locale holds the
        // facet.
        static const mask* MakeTable()
        {
            static std::vector<mask> table(classic_table(), classic_table() + table_size);
            table['_'] |= space;
            return table.data();
        }
    };

    TEST(StringUtilsTest, TrimStrFollowsTheGlobalLocale)
    {
        // The locale owns the facet and deletes it with the last locale that uses it. The call
        // returns the former global locale, needed for putting it back.
        const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new UnderscoreIsSpace));
        const std::string trimmed = Utils::TrimStr(std::string("__a_b _"));
        // Restored before the comparison, so a failing check does not leave the changed locale to
        // later tests.
        std::locale::global(saved);
        EXPECT_EQ(trimmed, "a_b");
    }

    TEST(StringUtilsTest, ClearLastCharIfRemovesOneCharacterAtMost)
    {
        std::string s = "path//";
        Utils::ClearLastCharIf(s, '/');
        EXPECT_EQ(s, "path/");
        Utils::ClearLastCharIf(s, '/');
        EXPECT_EQ(s, "path");
        Utils::ClearLastCharIf(s, '/');
        EXPECT_EQ(s, "path");
        // An empty string has no last character to look at; it must come back unchanged.
        std::string empty;
        Utils::ClearLastCharIf(empty, '/');
        EXPECT_EQ(empty, "");
        std::wstring w = L"a\\";
        Utils::ClearLastCharIf(w, L'\\');
        EXPECT_EQ(w, L"a");
    }

    TEST(StringUtilsTest, Comparisons)
    {
        // Only StringStartWith heeds case: "-PSN_123" does not start with "-psn_" for it, but does
        // for StartedWithNoCase. Empty text begins, ends and lies within everything, yet equals
        // only empty text. In the row "ab" and "abc" the searched text is the longer one, which
        // must give false throughout.
        const struct
        {
            const char* text;
            const char* other;
            bool startWith;
            bool equalNoCase;
            bool containsNoCase;
            bool startedNoCase;
            bool finishedNoCase;
        } cases[] = {
            {"-PSN_123", "-psn_", false, false, true, true, false},
            {"-PSN_123", "-PSN_", true, false, true, true, false},
            {"Config.INI", "config.ini", false, true, true, true, true},
            {"Config.INI", ".ini", false, false, true, false, true},
            {"Config.INI", "FIG.i", false, false, true, false, false},
            {"abc", "", true, false, true, true, true},
            {"", "", true, true, true, true, true},
            {"ab", "abc", false, false, false, false, false},
            {"abc", "abd", false, false, false, false, false},
        };
        for (const auto& c : cases)
        {
            const std::string t(c.text);
            const std::string o(c.other);
            EXPECT_EQ(Utils::StringStartWith(t, o), c.startWith) << t << " / " << o;
            EXPECT_EQ(Utils::StringEqualNoCase(t, o), c.equalNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::StringContainsNoCase(t, o), c.containsNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::StartedWithNoCase(t, o), c.startedNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::FinishedWithNoCase(t, o), c.finishedNoCase) << t << " / " << o;

            EXPECT_EQ(Utils::StringStartWith(Wide(t), Wide(o)), c.startWith) << t << " / " << o;
            EXPECT_EQ(Utils::StringEqualNoCase(Wide(t), Wide(o)), c.equalNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::StringContainsNoCase(Wide(t), Wide(o)), c.containsNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::StartedWithNoCase(Wide(t), Wide(o)), c.startedNoCase) << t << " / " << o;
            EXPECT_EQ(Utils::FinishedWithNoCase(Wide(t), Wide(o)), c.finishedNoCase) << t << " / " << o;
        }
    }

    TEST(StringUtilsTest, CharacterClasses)
    {
        // Empty text passes all three tests, since it has no character that breaks the rule;
        // callers that need at least one digit have to check for that themselves. The byte 0xB2 is
        // above ASCII and belongs to no class.
        const struct
        {
            const char* text;
            bool digits;
            bool alpha;
            bool alnum;
            const char* digitsOnly;
        } cases[] = {
            {"", true, true, true, ""},
            {"0123", true, false, true, "0123"},
            {"abcXYZ", false, true, true, ""},
            {"a1b2", false, false, true, "12"},
            {"+1 2.3", false, false, false, "123"},
            {"\xB2", false, false, false, ""},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Utils::IsDigitsOnly(c.text), c.digits) << c.text;
            EXPECT_EQ(Utils::IsAlphabeticOnly(c.text), c.alpha) << c.text;
            EXPECT_EQ(Utils::IsAlphanumericOnly(c.text), c.alnum) << c.text;
            EXPECT_EQ(Utils::GetDigitsOnly(std::string(c.text)), c.digitsOnly) << c.text;
        }
        // U+0663 is a digit in Unicode, but only the ASCII digits are kept.
        EXPECT_EQ(Utils::GetDigitsOnly(std::wstring(L"+7 (\u0663) 12")), L"712");
    }

    TEST(StringUtilsTest, CutStringEndsExactlyAtTheMaximum)
    {
        // The maximum includes the ending: 5 with ".." leaves room for three characters, "abc..".
        // A text of exactly 5 is not cut and gets no ending.
        const struct
        {
            const char* text;
            size_t size;
            const char* ending;
            const char* expected;
        } cases[] = {
            {"abcdefgh", 5, "..", "abc.."},
            {"abcde", 5, "..", "abcde"},
            {"abcdef", 5, "", "abcde"},
            {"abc", 1, "", "a"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Utils::CutString(std::string(c.text), c.size, std::string(c.ending)), c.expected);
            EXPECT_EQ(Utils::CutString(Wide(c.text), c.size, Wide(c.ending)), Wide(c.expected));
        }
    }

    TEST(StringUtilsDeathTest, CutStringWithEndingNotShorterThanTheMaximumIsFatal)
    {
        // The ending must be strictly shorter than the maximum. Two dots in a size of 2 would
        // leave no room for text, and a size of 0 fails even with an empty ending, as 0 < 0 is
        // false.
        EXPECT_EXIT(Utils::CutString(std::string("abcdefgh"), 2, std::string("..")), KilledBySignal(SIGTERM),
                    FatalText("ending.size() < size"));
        EXPECT_EXIT(Utils::CutString(std::wstring(L"abc"), 0, std::wstring()), KilledBySignal(SIGTERM),
                    FatalText("ending.size() < size"));
    }

    TEST(StringUtilsTest, QuoteStringEscapesNothing)
    {
        // The quote inside the text stays as it is, so the result does not show which quote is the
        // closing one.
        EXPECT_EQ(Utils::QuoteString(L"a'b", L"'"), L"'a'b'");
        EXPECT_EQ(Utils::QuoteString(L"", L"\""), L"\"\"");
    }

    TEST(StringUtilsTest, SubstituteOneStringNeverSearchesAReplacement)
    {
        // The search goes on behind each replacement. With "a" replaced by "aa", looking at the
        // new text again would find another "a" without end; instead "aXa" gives "aaXaa". An empty
        // pattern changes nothing.
        const struct
        {
            const wchar_t* text;
            const wchar_t* pattern;
            const wchar_t* replacement;
            const wchar_t* expected;
        } cases[] = {
            {L"aXa", L"a", L"aa", L"aaXaa"},
            {L"<n> and <n>", L"<n>", L"Name", L"Name and Name"},
            {L"aaaa", L"aa", L"b", L"bb"},
            {L"abc", L"b", L"", L"ac"},
            {L"abc", L"x", L"y", L"abc"},
            {L"abc", L"", L"y", L"abc"},
            {L"", L"a", L"b", L""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::SubstituteOneString<std::wstring>(c.text, c.pattern, c.replacement), c.expected)
                << c.text;
    }

    TEST(StringUtilsTest, SubstituteStringsAppliesPatternsInMapOrderOnTheRunningResult)
    {
        // "<a>" sorts before "<b>": its replacement brings in "<b>", which the
        // later entry then replaces.
        const std::map<std::wstring, std::wstring> patterns{{L"<a>", L"[<b>]"}, {L"<b>", L"B"}};
        const boost::function<std::wstring(const std::wstring&)> none;
        // First "<a>" turns the text into "<b>[<b>]", then "<b>" is replaced in both places. The
        // empty function means that the values are used unconverted.
        EXPECT_EQ(Utils::SubstituteStrings<std::wstring>(L"<b><a>", patterns, none), L"B[B]");
    }

    TEST(StringUtilsTest, SubstituteStringsConverterResultReplacesTheValueUnlessEmpty)
    {
        // The converter gets the map's values, not its keys, in key order: "<app>", "<unused>",
        // "<ver>". It is called for "<unused>" as well, though the text does not hold that
        // pattern. For "<ver>" it returns empty text, so the map's own value "keep" is inserted.
        const std::map<std::wstring, std::wstring> patterns{
            {L"<app>", L"app"}, {L"<ver>", L"keep"}, {L"<unused>", L"x"}};
        std::vector<std::wstring> seen;
        const boost::function<std::wstring(const std::wstring&)> converter = [&seen](const std::wstring& v) {
            seen.push_back(v);
            return v == L"app" ? std::wstring(L"Sonvale") : std::wstring();
        };
        EXPECT_EQ(Utils::SubstituteStrings<std::wstring>(L"<app> <ver>", patterns, converter), L"Sonvale keep");
        EXPECT_THAT(seen, testing::ElementsAre(L"app", L"x", L"keep"));
    }

    TEST(StringUtilsTest, BoundedSubstitutionStopsAtTheFirstStepBeyondTheBound)
    {
        // "<a>" brings in "<b>" twice, and each "<b>" becomes five characters.
        const std::map<std::wstring, std::wstring> patterns{{L"<a>", L"<b><b>"}, {L"<b>", L"12345"}};
        const boost::function<std::wstring(const std::wstring&)> none;
        // The bound is inclusive and is applied to intermediate results. "<a>!" grows to "<b><b>!"
        // with 7 characters, then to 11, so 11 fits and 10 does not. "<a><a>" already has 12 after
        // the first step. "x<c>" is longer than its bound of 2, but nothing is replaced in it.
        const struct
        {
            const wchar_t* text;
            std::size_t maxSize;
            bool fits;
            const wchar_t* result;
        } cases[] = {
            {L"<a>!", 11, true, L"1234512345!"},
            {L"<a>!", 10, false, L""},
            {L"<b>", 5, true, L"12345"},
            {L"<b>", 4, false, L""},
            // The first step alone passes the bound.
            {L"<a><a>", 11, false, L""},
            // Only replacements are measured: a text that none changes fits.
            {L"x<c>", 2, true, L"x<c>"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)) + " " + std::to_string(c.maxSize));
            std::wstring result;
            EXPECT_EQ(Utils::SubstituteStrings<std::wstring>(c.text, patterns, none, c.maxSize, result), c.fits);
            // After a refusal the output is not compared, so the test fixes nothing about what it
            // holds then.
            if (c.fits)
            {
                EXPECT_EQ(result, c.result);
            }
        }
    }

    TEST(StringUtilsTest, CopyStringToBufferAlwaysTerminatesInsideTheBuffer)
    {
        // The size counts the terminator: "abc" needs 4. With 3 the copy is "ab" and the result
        // false; with 1 there is room for the terminator alone.
        const struct
        {
            const char* src;
            size_t buffSize;
            bool whole;
            const char* copied;
        } cases[] = {
            {"", 1, true, ""}, {"a", 1, false, ""}, {"abc", 4, true, "abc"}, {"abc", 3, false, "ab"},
            {"abc", 10, true, "abc"},
        };
        for (const auto& c : cases)
        {
            // Longer than the largest size in the table, 10, so the element just behind the stated
            // size still lies in the array. The fill with 'X' makes a write there visible.
            char buff[12];
            std::memset(buff, 'X', sizeof(buff));
            EXPECT_EQ(Utils::CopyStringToBuffer(buff, c.src, c.buffSize), c.whole) << c.src << " " << c.buffSize;
            EXPECT_STREQ(buff, c.copied);
            EXPECT_EQ(buff[c.buffSize], 'X') << "written past the buffer";

            wchar_t wbuff[12];
            // wmemset counts characters, not bytes, so the length is 12 and not sizeof.
            std::wmemset(wbuff, L'X', 12);
            const std::wstring wsrc = Wide(c.src);
            EXPECT_EQ(Utils::CopyStringToBuffer(wbuff, wsrc.c_str(), c.buffSize), c.whole);
            EXPECT_EQ(std::wstring(wbuff), Wide(c.copied));
            EXPECT_EQ(wbuff[c.buffSize], L'X');
        }
    }

    TEST(StringUtilsDeathTest, CopyIntoZeroSizedBufferIsFatal)
    {
        // Size 0 leaves no room even for the terminator, so there is no valid result to give. The
        // array has one element because C++ allows no empty arrays.
        char buff[1];
        EXPECT_EXIT(Utils::CopyStringToBuffer(buff, "a", 0), KilledBySignal(SIGTERM), FatalText("buffSize >= 1"));
    }
}
