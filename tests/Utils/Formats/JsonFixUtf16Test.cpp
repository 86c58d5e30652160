#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/HookLog.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Formats/JsonFixUtf16.h"
#include "Utils/Formats/JsonSpirit.h"
#include "Utils/Text/Utf16Decoder.h"

namespace
{
    // Takes the literal with its quotes and reads it as the only element of an array. Text that is
    // no valid JSON throws instead of returning an empty string.
    std::wstring ReadString(const std::wstring& quoted)
    {
        json_spirit::wumValue value;
        json_spirit::read_string_or_throw(L"[" + quoted + L"]", value);
        return value.get_array().at(0).get_str();
    }

    struct Stats
    {
        // sscanf leaves a field alone when its number is not matched, so -1 marks a count that was
        // not read.
        int converted = -1;
        int exceptions = -1;
    };

    Stats ReadStats()
    {
        Stats s;
        // The counters are only available as text, so the wording here has to match that of
        // GetJsonFixUtf16Stats exactly.
        std::sscanf(Utils::GetJsonFixUtf16Stats().c_str(), "seq converted %d, exceptions %d", &s.converted,
                    &s.exceptions);
        return s;
    }

    // Gives the counts of a single step: the totals run on from one read to the next.
    Stats operator-(const Stats& a, const Stats& b)
    {
        return Stats{a.converted - b.converted, a.exceptions - b.exceptions};
    }

    // A test may put its own callable into the global hook, even one that refers to its local
    // variables. Installing again in TearDown drops that callable before another test can reach
    // it.
    class JsonFixUtf16Test : public testing::Test
    {
    protected:
        void SetUp() override { Utils::detail::InstallJsonFixUtf16(); }
        void TearDown() override { Utils::detail::InstallJsonFixUtf16(); }
    };

    // Reads a JSON string and tells what the fix counted meanwhile.
    std::wstring ReadCounting(const std::wstring& quoted, Stats& counted)
    {
        // The first reading has to come before the string is read. If the read throws, counted
        // keeps the value the caller gave it.
        const Stats before = ReadStats();
        std::wstring text = ReadString(quoted);
        counted = ReadStats() - before;
        return text;
    }

    TEST_F(JsonFixUtf16Test, ReadsRunsOfEscapesAsUtf16)
    {
        // Each row is a literal and the text expected from it, one wchar_t per code point: D83D
        // DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Literals such as L"\xFFFD" L"A" are
        // split because the A would otherwise count as another hex digit. The row with U+0000
        // passes a length, as the zero would end the string.
        const std::vector<std::pair<std::wstring, std::wstring>> cases = {
            {LR"("\uD83D\uDE00")", L"\x1F600"},
            {LR"("\ud83d\ude00")", L"\x1F600"},
            {LR"("\u00E9")", L"\u00e9"},
            {LR"("\uD83D")", L"\xD83D"}, // a single escape keeps the reader's decoding
            {LR"("\uD800\u0041")", L"\xFFFD" L"A"},
            {LR"("\u0041\u0042")", L"AB"},
            {LR"("x\uD83D\uDE00\u00e9y\u00e9")", L"x\x1F600\u00e9y\u00e9"},
            // Byte-order marks are characters here, not instructions to the decoder.
            {LR"("\uFEFF\u0041")", L"\xFEFF" L"A"},
            {LR"("\uFFFE\u0041")", L"\xFFFE" L"A"},
            {LR"("\u0041\uFEFF")", L"A\xFEFF"},
            // Pairs at the edges of the surrogate ranges; every unpaired half is U+FFFD.
            {LR"("\uD800\uDC00")", L"\x10000"},
            {LR"("\uDBFF\uDFFF")", L"\x10FFFF"},
            {LR"("\uDE00\uD83D")", L"\xFFFD\xFFFD"},
            {LR"("\uD83D\uD83D\uDE00")", L"\xFFFD\x1F600"},
            {LR"("\uD83D\uDE00\uDE00")", L"\x1F600\xFFFD"},
            {LR"("\uDFFF\u0041")", L"\xFFFD" L"A"},
            {LR"("\u0000\uFFFF")", std::wstring(L"\0\xFFFF", 2)},
            // A run the hook cannot read goes back to the reader escape by escape.
            {LR"("\uZZ41\u0042")", L"AB"},
            {LR"("\u0041\u004")", L"A004"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, ReadString(c.first)) << std::string(c.first.begin(), c.first.end());
    }

    // A run that breaks off at an escape it cannot read is decoded escape by
    // escape, each escape before the break counted as one refusal, then the
    // breaking escape itself as one more.
    TEST_F(JsonFixUtf16Test, BrokenRunsAreDecodedEscapeByEscape)
    {
        const struct
        {
            std::wstring quoted;
            std::wstring text;
            // Counts runs of two or more escapes decoded as one. A lone readable escape adds to
            // neither counter.
            int converted;
            int exceptions;
        } cases[] = {
            {LR"("\u0041\u0042\uZZ41")", L"ABA", 0, 3},
            {LR"("\uD83D\uDE00\u12")", L"\xD83D\xDE00" L"12", 0, 3},
            {LR"("\uD83D\uDE00\uZZ41\uD83D\uDE00")", L"\xD83D\xDE00" L"A\x1F600", 1, 3},
            {LR"("x\u0041\u00")", L"xA00", 0, 2},
            {LR"("\uZZZZ\uZZZZ\uZZZZ")", std::wstring(3, L'\0'), 0, 3},
            {LR"("\u\u0041")", std::wstring(L"\0" L"41", 3), 0, 1},
            {LR"("\u\u")", L"", 0, 2},
            {LR"("\u0041\u0042")", L"AB", 1, 0},
            {LR"("\u0041")", L"A", 0, 0},
            {LR"("\u0041\\u0042")", L"A\\u0042", 0, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.quoted.begin(), c.quoted.end()));
            Stats counted;
            EXPECT_EQ(c.text, ReadCounting(c.quoted, counted));
            EXPECT_EQ(c.converted, counted.converted);
            EXPECT_EQ(c.exceptions, counted.exceptions);
        }
    }

    // Strings past the first complete value or past a syntax error are never
    // decoded, so they count for nothing.
    TEST_F(JsonFixUtf16Test, OnlyStringsTheReaderReachesAreDecoded)
    {
        // Text after the first complete value does not make the read fail. In the row with the
        // missing colon the first key is decoded before the error is noticed, hence one conversion
        // although the read fails.
        const struct
        {
            std::wstring text;
            bool read;
            int converted;
        } cases[] = {
            {LR"(["\uD83D\uDE00"])", true, 1},
            {LR"(["\uD83D\uDE00"] "\uD83D\uDE00")", true, 1},
            {LR"([1] ["\uD83D\uDE00", "\uZZ41"])", true, 0},
            {LR"({"\uD83D\uDE00": 1} {"\uD83D\uDE00": 1})", true, 1},
            {LR"([1, x, "\uD83D\uDE00"])", false, 0},
            {LR"({"\uD83D\uDE00" 1, "\uD83D\uDE00": 2})", false, 1},
            {LR"(/* "\uD83D\uDE00" */ [] // "\uD83D\uDE00")", true, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
            const Stats before = ReadStats();
            json_spirit::wumValue value;
            EXPECT_EQ(c.read, json_spirit::read_string(c.text, value));
            const Stats counted = ReadStats() - before;
            EXPECT_EQ(c.converted, counted.converted);
            EXPECT_EQ(0, counted.exceptions);
        }
    }

    // The fix as first designed: each call reads the run from its own escape,
    // so a broken run is read again from every one of its escapes.
    struct RereadingDecoder
    {
        // The decoder is assigned to the hook as a temporary, so it counts through pointers. The
        // counters belong to the caller and must outlive its use as the hook.
        int* converted;
        int* refused;

        // Returns how many characters of input were decoded into out, 12 for one surrogate pair.
        // Zero leaves out as it was and hands the escape to the reader.
        std::size_t operator()(std::wstring& out, std::wstring::const_iterator pos,
                               std::wstring::const_iterator end) const
        {
            const std::wstring::const_iterator begin = pos;
            std::u16string units;
            for (; end - pos >= 2 && pos[0] == L'\\' && pos[1] == L'u'; pos += 6)
            {
                // A cut-off escape refuses the whole run, including the readable escapes before
                // it.
                if (end - pos < 6)
                    return Refuse();
                unsigned unit = 0;
                for (int i = 2; i < 6; ++i)
                {
                    const wchar_t c = pos[i];
                    const bool digit = (c >= L'0' && c <= L'9');
                    const bool lower = (c >= L'a' && c <= L'f');
                    const bool upper = (c >= L'A' && c <= L'F');
                    if (!digit && !lower && !upper)
                        return Refuse();
                    // The 10 is added for letters only, since + binds tighter than the
                    // conditional. For 00E9 the unit goes 0, 0, 14, then 14 * 16 + 9 = 233.
                    unit = unit * 16 + static_cast<unsigned>(digit ? c - L'0' : (lower ? c - L'a' : c - L'A') + 10);
                }
                units += static_cast<char16_t>(unit);
            }
            if (units.empty())
                return Refuse();
            if (units.size() == 1)
                return 0;
            // Created only when the whole run has proved readable, so a refusal cannot leave half
            // a run in out.
            Utils::Utf16Decoder decoder(out, Utils::Utf16Decoder::ReplaceLoneSurrogates);
            for (char16_t unit : units)
                decoder.Add(unit);
            // A high half at the end of the run has no following unit to settle it; finishing
            // turns it into U+FFFD.
            decoder.Finish();
            ++*converted;
            return static_cast<std::size_t>(pos - begin);
        }

        std::size_t Refuse() const
        {
            ++*refused;
            return 0;
        }
    };

    // Every string of up to four pieces, escapes that meet across pieces included.
    TEST_F(JsonFixUtf16Test, ReadsEveryTextAsTheRereadingDecoderDoes)
    {
        const std::wstring pieces[] = {LR"(\u0041)", LR"(\uD83D)", LR"(\uDE00)", LR"(\uZZ41)", LR"(\u00)",
                                       LR"(\u)",     LR"(\)",      L"u0041",     L"x"};
        const std::size_t count = sizeof(pieces) / sizeof(pieces[0]);
        const json_spirit::FixUtf16Hook fix = json_spirit::g_fixUtf16Hook;
        // Indices into pieces, counted up like a number in base nine with the lowest digit first.
        // It starts empty, which tests the empty string.
        std::vector<std::size_t> digits;
        std::size_t compared = 0;
        for (;;)
        {
            std::wstring quoted = L"\"";
            for (std::size_t d : digits)
                quoted += pieces[d];
            quoted += L"\"";

            Stats expected{0, 0};
            // The reference counts into expected, which lives for this round only, so the
            // installed hook has to be put back before the round ends.
            json_spirit::g_fixUtf16Hook = RereadingDecoder{&expected.converted, &expected.exceptions};
            json_spirit::wumValue reference;
            const bool referenceRead = json_spirit::read_string(L"[" + quoted + L"]", reference);

            json_spirit::g_fixUtf16Hook = fix;
            const Stats before = ReadStats();
            json_spirit::wumValue value;
            const bool read = json_spirit::read_string(L"[" + quoted + L"]", value);
            const Stats counted = ReadStats() - before;

            const std::string what(quoted.begin(), quoted.end());
            // Stops at the first difference, since one fault could otherwise be reported for
            // thousands of texts.
            ASSERT_EQ(referenceRead, read) << what;
            ASSERT_EQ(reference, value) << what;
            ASSERT_EQ(expected.converted, counted.converted) << what;
            ASSERT_EQ(expected.exceptions, counted.exceptions) << what;
            compared += read ? 1 : 0;

            // The next sequence of pieces, shortest first.
            std::size_t i = 0;
            // Adds one with carry: 8, 0 becomes 0, 1. When every digit wraps, as with 8, 8, i
            // reaches the size and the sequence grows to 0, 0, 0.
            while (i < digits.size() && ++digits[i] == count)
                digits[i++] = 0;
            if (i == digits.size())
            {
                if (digits.size() == 4)
                    break;
                digits.push_back(0);
            }
        }
        // There are 1 + 9 + 81 + 729 + 6561 = 7381 sequences. The bound makes sure that most
        // comparisons were of texts that could be read, not of two failures.
        EXPECT_GT(compared, 5000u);
    }

    // Hostile text costs time in proportion to its length: a broken run is
    // read once, not again from each of its escapes, and no refusal goes
    // through the exception hooks (each would take a stack trace and copy
    // the rest of the text).
    TEST_F(JsonFixUtf16Test, BrokenRunsAreReadOnceAndRaiseNothing)
    {
        // A copy of the installed hook, which the counting wrapper forwards to; calling the global
        // from inside the wrapper would call the wrapper itself.
        const json_spirit::FixUtf16Hook fix = json_spirit::g_fixUtf16Hook;
        int calls = 0;
        json_spirit::g_fixUtf16Hook = [&calls, fix](std::wstring& out, std::wstring::const_iterator pos,
                                                    std::wstring::const_iterator end) {
            ++calls;
            return fix(out, pos, end);
        };
        // Starts the count afresh for each text. None of the texts holds a complete run of two
        // escapes, so no conversion may be counted.
        const auto callsFor = [&calls](const std::wstring& quoted) {
            calls = 0;
            Stats counted;
            ReadCounting(quoted, counted);
            EXPECT_EQ(0, counted.converted);
            return calls;
        };
        const auto brokenRun = [](int n) {
            std::wstring quoted = L"\"";
            for (int i = 0; i < n; ++i)
                quoted += LR"(\u0041)";
            return quoted + LR"(\uZZ41")";
        };
        HookLog<> log;
        // Only the length of the run differs, so equal numbers show that calls do not grow with
        // it. The rereading decoder would need one call per escape, 2 against 101.
        EXPECT_EQ(callsFor(brokenRun(1)), callsFor(brokenRun(100)));
        EXPECT_EQ(callsFor(brokenRun(1)), callsFor(brokenRun(200)));

        std::wstring badEscapes = L"\"";
        for (int i = 0; i < 200; ++i)
            badEscapes += LR"(\uZZ41)";
        // Here no escape is readable, so none can be taken together with its neighbours and each
        // costs exactly one call.
        EXPECT_EQ(200, callsFor(badEscapes + L"\""));
        EXPECT_TRUE(log.messages.empty()) << log.messages.size();
    }

    TEST_F(JsonFixUtf16Test, HookReportsWhatItConsumedAndCountsRuns)
    {
        struct Case
        {
            std::wstring input;
            // Counted in characters, six per escape. In a broken run it covers the readable
            // escapes before the break, and the breaking escape is left for the next call, so its
            // refusal is not in the count yet.
            std::size_t consumed;
            std::wstring appended;
            int converted;
            int exceptions;
        };
        const std::vector<Case> cases = {
            {LR"(\uD83D\uDE00)", 12, L"\x1F600", 1, 0},
            {LR"(\uD83D\uDE00\u0041 tail)", 18, L"\x1F600" L"A", 1, 0},
            {LR"(\uFEFF\uD83D\uDE00\uD83D)", 24, L"\xFEFF\x1F600\xFFFD", 1, 0},
            {LR"(\u0041)", 0, L"", 0, 0},
            {LR"(\u0041\n)", 0, L"", 0, 0},
            {LR"(\uZZ41)", 0, L"", 0, 1},
            {LR"(\u12G4)", 0, L"", 0, 1},
            {LR"(\u004)", 0, L"", 0, 1},
            {LR"(x)", 0, L"", 0, 1},
            // A broken run: the escapes before the break one by one, unpaired.
            {LR"(\u0041\u00)", 6, L"A", 0, 1},
            {LR"(\uD83D\uDE00\uZZ41\u0041)", 12, L"\xD83D\xDE00", 0, 2},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.input.begin(), c.input.end()));
            const Stats before = ReadStats();
            // Text already present shows that the hook appends to out and does not replace it.
            std::wstring out = L">";
            EXPECT_EQ(c.consumed, json_spirit::g_fixUtf16Hook(out, c.input.cbegin(), c.input.cend()));
            EXPECT_EQ(L">" + c.appended, out);
            const Stats after = ReadStats();
            EXPECT_EQ(c.converted, after.converted - before.converted);
            EXPECT_EQ(c.exceptions, after.exceptions - before.exceptions);
        }
    }

    // The order matters: the pair must first come out as two separate halves with an empty hook,
    // then as one character after DoInit. The counters must show just the second read. The child
    // process keeps the installed hook away from other tests, and only its exit code, 0 when all
    // three checks hold, comes back.
    TEST(JsonFixUtf16InstallTest, DeferredInitialisationInstallsTheHook)
    {
        EXPECT_EXIT(
            {
                const bool pairSplitBefore = json_spirit::g_fixUtf16Hook.empty() &&
                                             ReadString(LR"("\uD83D\uDE00")") == L"\xD83D\xDE00";
                Utils::DelayInitHost::Inst().DoInit();
                const bool pairJoinedAfter = ReadString(LR"("\uD83D\uDE00")") == L"\x1F600";
                const bool counted = Utils::GetJsonFixUtf16Stats() == "seq converted 1, exceptions 0";
                std::exit(pairSplitBefore && pairJoinedAfter && counted ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
