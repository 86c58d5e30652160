#pragma once

// INI-style text as token lines: comments are removed with the INI reader's
// rules, each remaining line is split into tokens at spaces (a double-quoted
// token keeps its spaces), and quoted tokens may lose their quotes.
//
//     Utils::IniFileParser::Config config = {L"//", L"/*", L"*/", L'"', true};
//     Utils::IniFileParser::Res res = Utils::IniFileParser::Parse(config, lines);
//     if (!res.Ok())
//         ... res.Err() is the text, e.g. "Unquote error for line 3 'a \"b'"
//
// A bad line is returned as a failed result with a wide error text, never
// thrown; the first fault ends the parse. Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/Base/ComparableT.h"
#include "Utils/Base/Result.h"

namespace Utils
{
    class IniFileParser
    {
    public:
        struct Config
        {
            std::wstring m_lineComment;
            std::wstring m_blockCommentBegin;
            std::wstring m_blockCommentEnd;
            wchar_t m_quoteChar;
            // Quoted tokens lose their quotes; a stray quote is an error.
            bool m_unquote;
        };

        // One input line that gave tokens.
        struct Line
        {
            std::uint64_t m_line; // 0-based index of the input line
            std::vector<std::wstring> m_tokens;
        };

        using Res = ResultT<std::vector<Line>, std::wstring>;

        static Res Parse(const Config& config, const std::vector<std::wstring>& lines);

        // Self-test (exported from libSonvale) of the tokenizer and the
        // parser. Throws ESS::TutException at the first failed check.
        static void UnitTest();
    };

    // By line index, then by tokens.
    template <> int CompareToInt<IniFileParser::Line>(const IniFileParser::Line& a, const IniFileParser::Line& b);
} // namespace Utils
