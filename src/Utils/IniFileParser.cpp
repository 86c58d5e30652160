/*
 * Turns raw text lines into lists of tokens. Parse takes each line through comment cutting, then
 * DoSplit, then, if the config asks for it, Unquote, and stores what is left together with the
 * line's index. The comment depth is the one state that passes from line to line, so the lines
 * must be handled in order. The first fault ends the parse, and the error result carries none of
 * the lines already read.
 */
#include "Utils/IniFileParser.h"

#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Utils/IniFile.h"
#include "Utils/StringConv.h"

namespace Utils
{
    namespace
    {
        // Tokens at sep outside double quotes; quotes stay in their tokens and
        // runs of separators give no empty tokens.
        std::vector<std::wstring> DoSplit(const std::wstring& line, wchar_t sep)
        {
            std::vector<std::wstring> tokens;
            std::wstring token;
            bool quoted = false;
            for (wchar_t c : line)
            {
                if (c == L'"')
                    quoted = !quoted;
                // With a space as sep, the line a  "b c" gives the tokens a and "b c": the second
                // space finds token empty and adds nothing, and the space inside the quotes goes
                // to the else branch.
                if (c == sep && !quoted)
                {
                    if (!token.empty())
                        tokens.push_back(token);
                    token.clear();
                }
                else
                {
                    token += c;
                }
            }
            if (!token.empty())
                tokens.push_back(token);
            return tokens;
        }

        std::wstring LineText(std::size_t index, const std::wstring& line)
        {
            return fmt::format(L"line {0} '{1}'", index, line);
        }

        bool Unquote(std::wstring& s, wchar_t quote)
        {
            // DoSplit pushes no empty token, so Parse meets this precondition.
            ESS_ASSERT(!s.empty());
            // Without a leading quote the token must hold no quote at all: abc passes unchanged,
            // a"b is refused.
            if (s.front() != quote)
                return s.find(quote) == std::wstring::npos;
            // The size test refuses a lone quote, which is front and back at once. A pair of
            // quotes passes and becomes an empty string.
            if (s.size() < 2 || s.back() != quote)
                return false;
            s = s.substr(1, s.size() - 2);
            return true;
        }
    } // namespace

    IniFileParser::Res IniFileParser::Parse(const Config& config, const std::vector<std::wstring>& lines)
    {
        std::vector<Line> result;
        int depth = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            std::string fault;
            const std::wstring simple =
                IniFileUtils::CutComments(lines[i], config.m_lineComment, config.m_blockCommentBegin,
                                          config.m_blockCommentEnd, config.m_quoteChar, depth, fault);
            if (!fault.empty())
            {
                return Res(fmt::format(L"Cut comment error '{0}' for {1}", WidenBytes(fault), LineText(i, lines[i])),
                           ESS_LOCATION, std::wstring());
            }
            if (simple.empty())
                continue;

            std::vector<std::wstring> tokens = DoSplit(simple, L' ');
            if (config.m_unquote)
            {
                for (std::wstring& token : tokens)
                {
                    if (!Unquote(token, config.m_quoteChar))
                        return Res(fmt::format(L"Unquote error for {0}", LineText(i, lines[i])), ESS_LOCATION,
                                   std::wstring());
                }
            }
            // The index counts skipped lines too, from 0, so m_line still points into the caller's
            // vector.
            result.push_back(Line{i, tokens});
        }
        return Res(std::move(result));
    }

    template <> int CompareToInt<IniFileParser::Line>(const IniFileParser::Line& a, const IniFileParser::Line& b)
    {
        const int byLine = CompareToInt(a.m_line, b.m_line);
        if (byLine != 0)
            return byLine;
        return CompareContToInt(a.m_tokens, b.m_tokens, &CompareToInt<std::wstring>);
    }
} // namespace Utils
