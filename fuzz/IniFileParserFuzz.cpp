// Fuzz target: the INI-style token line parser over arbitrary text, split
// into lines at line feeds.
//
// Input: byte 0 picks the settings (bits 0-1: unquoting with '"', keeping
// quotes, unquoting with '\'' and other comment markers, keeping quotes with
// '\''; bit 2: the rest is raw 32-bit wide characters, any value, else UTF-8).
//
// Outcomes: token lines, or a failed result. Findings: any exception, any
// fatal assertion, a sanitizer report; a failed result whose text is neither
// the comment nor the unquote error; line indexes out of order or past the
// input; a line without tokens; an empty token, or one holding a blank
// outside double quotes, when quotes are kept; the first lines of the input
// parsing alone to anything but the first lines of the whole result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FatalAsFinding.h"
#include "Utils/Formats/IniFileParser.h"
#include "Utils/Text/StringConv.h"

namespace IniFileParserFuzzing
{
    namespace
    {
        using Utils::IniFileParser;

        const IniFileParser::Config c_configs[] = {
            {L"//", L"/*", L"*/", L'"', true},
            {L"//", L"/*", L"*/", L'"', false},
            {L"#", L"(*", L"*)", L'\'', true},
            {L"//", L"/*", L"*/", L'\'', false},
        };

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        bool StartsWith(const std::wstring& text, const std::wstring& head)
        {
            return text.compare(0, head.size(), head) == 0;
        }

        std::vector<std::wstring> SplitLines(const std::wstring& text)
        {
            std::vector<std::wstring> lines;
            std::size_t start = 0;
            for (;;)
            {
                const std::size_t end = text.find(L'\n', start);
                lines.push_back(text.substr(start, end == std::wstring::npos ? end : end - start));
                if (end == std::wstring::npos)
                    return lines;
                start = end + 1;
            }
        }

        // A token that keeps its quotes splits only at blanks outside double quotes.
        bool KeptToken(const std::wstring& token)
        {
            return !token.empty() && (token.find(L' ') == std::wstring::npos || token.find(L'"') != std::wstring::npos);
        }

        void CheckLines(const IniFileParser::Config& config, const std::vector<IniFileParser::Line>& result,
                        std::size_t lineCount)
        {
            std::uint64_t next = 0;
            for (const IniFileParser::Line& line : result)
            {
                Check(line.m_line >= next && line.m_line < lineCount);
                next = line.m_line + 1;
                Check(!line.m_tokens.empty());
                if (config.m_unquote)
                    continue;
                for (const std::wstring& token : line.m_tokens)
                    Check(KeptToken(token));
            }
        }

        // Comments carry over only forward, so the first half of the lines
        // parses alone as it does within the whole.
        void CheckPrefix(const IniFileParser::Config& config, const std::vector<std::wstring>& lines,
                         const std::vector<IniFileParser::Line>& result)
        {
            const std::size_t half = lines.size() / 2;
            const IniFileParser::Res prefix =
                IniFileParser::Parse(config, std::vector<std::wstring>(lines.begin(), lines.begin() + half));
            Check(prefix.Ok());
            std::vector<IniFileParser::Line> expected;
            for (const IniFileParser::Line& line : result)
            {
                if (line.m_line < half)
                    expected.push_back(line);
            }
            Check(Utils::CompareContToInt(prefix.Val(), expected) == 0);
        }

        void Run(const IniFileParser::Config& config, const std::wstring& text)
        {
            const std::vector<std::wstring> lines = SplitLines(text);
            const IniFileParser::Res res = IniFileParser::Parse(config, lines);
            if (!res.Ok())
            {
                Check(StartsWith(res.Err(), L"Cut comment error 'Can't close global comment' for line ") ||
                      StartsWith(res.Err(), L"Unquote error for line "));
                return;
            }
            CheckLines(config, res.Val(), lines.size());
            CheckPrefix(config, lines, res.Val());
        }
    } // namespace
} // namespace IniFileParserFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace IniFileParserFuzzing;

    MakeFatalAFinding();

    if (size < 1 || size > static_cast<std::size_t>(1) << 16)
        return 0;
    const IniFileParser::Config& config = c_configs[data[0] & 3];
    std::wstring text;
    if ((data[0] & 4) != 0)
    {
        text.assign((size - 1) / sizeof(wchar_t), L'\0');
        if (!text.empty())
            std::memcpy(&text[0], data + 1, text.size() * sizeof(wchar_t));
    }
    else
    {
        text = Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    try
    {
        Run(config, text);
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
