#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/HookLog.h"
#include "Utils/DelayInit.h"
#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonSpirit.h"

namespace
{
    // Puts the quoted string into a one-element array, reads that as a document and takes the
    // element out. Malformed JSON throws and so fails the test.
    std::wstring ReadString(const std::wstring& quoted)
    {
        json_spirit::wumValue value;
        json_spirit::read_string_or_throw(L"[" + quoted + L"]", value);
        return value.get_array().at(0).get_str();
    }

    // The fields keep -1 when the statistics text does not match the format. Both reads then give
    // -1 and a difference of 0, which fails the rows expecting a count of 1.
    struct Stats
    {
        int converted = -1;
        int exceptions = -1;
    };

    Stats ReadStats()
    {
        Stats s;
        std::sscanf(Utils::GetJsonFixUtf16Stats().c_str(), "seq converted %d, exceptions %d", &s.converted,
                    &s.exceptions);
        return s;
    }

    class JsonFixUtf16Test : public testing::Test
    {
    protected:
        // Runs before each fixture test and is not undone afterwards, so the hook stays installed
        // for the rest of the process.
        void SetUp() override { Utils::detail::InstallJsonFixUtf16(); }
    };

    TEST_F(JsonFixUtf16Test, ReadsRunsOfEscapesAsUtf16)
    {
        // Raw literals keep the backslashes, so the reader sees the escapes and not the compiler.
        // For D83D DE00 the result is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Some expected
        // texts are split, as in L"\xFFFD" L"A", because the A would otherwise be read as a
        // further hex digit.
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

    TEST_F(JsonFixUtf16Test, HookReportsWhatItConsumedAndCountsRuns)
    {
        // A declined run is a normal answer and not always an error: a lone valid escape gives 0
        // consumed and no exception, whereas a malformed run, or no escape at all, gives 0 and
        // counts one exception.
        struct Case
        {
            std::wstring input;
            // Counted in input characters, six for each escape: two escapes give 12 and four give
            // 24. Text after the run is not included.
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
            {LR"(\u0041\u00)", 0, L"", 0, 1},
            {LR"(x)", 0, L"", 0, 1},
        };
        for (const Case& c : cases)
        {
            const Stats before = ReadStats();
            // Text already in the output must survive, whether the hook appends to it or declines.
            std::wstring out = L">";
            EXPECT_EQ(c.consumed, json_spirit::g_fixUtf16Hook(out, c.input.cbegin(), c.input.cend()));
            EXPECT_EQ(L">" + c.appended, out);
            // The counters keep growing over the whole process, so just the change made by this
            // call can be checked.
            const Stats after = ReadStats();
            EXPECT_EQ(c.converted, after.converted - before.converted);
            EXPECT_EQ(c.exceptions, after.exceptions - before.exceptions);
        }
    }

    TEST_F(JsonFixUtf16Test, FailuresPassTheExceptionHooks)
    {
        const std::vector<std::pair<std::wstring, std::wstring>> cases = {
            {LR"(\u12G4)", L"Bad hex char 'G'"},
            {LR"(\u0041\u00)", L"Not enough chars in '\\u' sequence!"},
            {L"x", L"Unable to convert even one '\\uXXXX' token"},
        };
        for (const auto& c : cases)
        {
            // Created anew for each case, so messages of one input do not mix with those of the
            // next.
            HookLog<> log;
            std::wstring out;
            EXPECT_EQ(0u, json_spirit::g_fixUtf16Hook(out, c.first.cbegin(), c.first.cend()));
            // Two messages are expected per failure, in this order: the bare reason, then the same
            // reason wrapped with the complete input. The hook itself still returns 0 and lets no
            // exception out.
            EXPECT_EQ(std::vector<std::wstring>({c.second, L"Error '" + c.second + L"' for input '" + c.first + L"'"}),
                      log.messages);
        }
    }

    // The hook must still be empty when the child starts, or pairSplitBefore is false. The child
    // reads a pair before DoInit, which stays split and uncounted, and again afterwards, which is
    // joined and gives the count of 1. It reports through its exit code because EXPECT failures
    // inside a child do not reach the parent.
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
