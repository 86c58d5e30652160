/*
 * Turns INI-style lines into token lists in one pass: Parse takes the comments out of a line,
 * DoSplit cuts the rest at spaces, and Unquote strips the quotes from the tokens when the config
 * asks for it. The block-comment depth is the one state carried from line to line, so the lines
 * have to come in file order and from the start. A fault ends the parse with a failed result that
 * quotes the input line as it was given. The self-test runs the tokenizer alone first and then the
 * whole path.
 */
#include "Utils/Formats/IniFileParser.h"

#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "ESS/TutAssert.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/StringConv.h"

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
            // Toggled at a double quote, so an unclosed quote keeps the rest of the line, spaces
            // included, in one token.
            bool quoted = false;
            for (wchar_t c : line)
            {
                if (c == L'"')
                    quoted = !quoted;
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
            // The last token has no separator after it and is stored here; after a trailing space
            // it is empty and dropped, so "1 22 " gives 1 and 22.
            if (!token.empty())
                tokens.push_back(token);
            return tokens;
        }

        std::wstring LineText(std::size_t index, const std::wstring& line)
        {
            return fmt::format(L"line {0} '{1}'", index, line);
        }

        // Returns false for a misplaced quote: a token that does not begin with one must hold
        // none, and a token that does must also end with one. The caller must not pass an empty
        // token; DoSplit never produces one.
        bool Unquote(std::wstring& s, wchar_t quote)
        {
            ESS_ASSERT(!s.empty());
            if (s.front() != quote)
                return s.find(quote) == std::wstring::npos;
            // A lone quote is first and last character at once. Without the size test it would
            // pass as an empty quoted token, whose shortest valid form is two quotes.
            if (s.size() < 2 || s.back() != quote)
                return false;
            s = s.substr(1, s.size() - 2);
            return true;
        }

        struct SplitCase
        {
            std::wstring m_line;
            std::vector<std::wstring> m_tokens;
        };

        void TestSplit()
        {
            const SplitCase cases[] = {
                {L"  1   2  ", {L"1", L"2"}},
                {L"1 22 333", {L"1", L"22", L"333"}},
                {L"   ", {}},
                {L"", {}},
                {L"1 22 ", {L"1", L"22"}},
                {L"\"1 22\"  3 \"4 ", {L"\"1 22\"", L"3", L"\"4 "}},
            };
            for (const SplitCase& c : cases)
            {
                const std::vector<std::wstring> res = DoSplit(c.m_line, L' ');
                const std::vector<std::wstring>& refRes = c.m_tokens;
                TUT_ASSERT(CompareContToInt(res, refRes) == 0);
            }
        }

        // The parsed lines, or null for a failed parse.
        const std::vector<IniFileParser::Line>* ParsedLines(const IniFileParser::Res& parsed)
        {
            // The pointer leads into the result, which has to outlive it; UnitTest keeps the
            // result in a local for that reason.
            return parsed.Ok() ? &parsed.Val() : nullptr;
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
            // Blank lines, comment lines and lines inside a block comment are empty by now. They
            // give no Line, which is why the index is stored with the tokens.
            if (simple.empty())
                continue;

            std::vector<std::wstring> tokens = DoSplit(simple, L' ');
            if (config.m_unquote)
            {
                for (std::wstring& token : tokens)
                {
                    // Done after the split, because the quotes are what held the spaces of a token
                    // together.
                    if (!Unquote(token, config.m_quoteChar))
                        return Res(fmt::format(L"Unquote error for {0}", LineText(i, lines[i])), ESS_LOCATION,
                                   std::wstring());
                }
            }
            result.push_back(Line{i, tokens});
        }
        return Res(std::move(result));
    }

    void IniFileParser::UnitTest()
    {
        TestSplit();

        const Config config = {L"//", L"/*", L"*/", L'"', true};

        // The first line fails in CutComments, as no block comment is open. The others fail in
        // Unquote: the last one splits into 15 and 16" 17, whose quote is not at the front.
        const std::wstring badLines[] = {L"*/", L"15 \" 17", L"15 \"16 17", L"15 16\" 17"};
        for (const std::wstring& line : badLines)
        {
            const bool res = Parse(config, {line}).Ok();
            TUT_ASSERT(!res);
        }

        const std::vector<std::wstring> text = {
            L"// header ",
            L"a = b",
            L"",
            L"c 15 \"in // comment \"  63 // comment ",
            L"d     100 \" inside /*\" start /* boom ",
            L"booroom\"  // commented ",
            L"doom*/  ",
            L"zoo-o-o-m \"\" a \"0\"  ",
        };
        const std::vector<Line> refRes = {
            {1, {L"a", L"=", L"b"}},
            {3, {L"c", L"15", L"in // comment ", L"63"}},
            {4, {L"d", L"100", L" inside /*", L"start"}},
            {7, {L"zoo-o-o-m", L"", L"a", L"0"}},
        };
        const Res parsed = Parse(config, text);
        const std::vector<Line>* res = ParsedLines(parsed);
        TUT_ASSERT(res);
        TUT_ASSERT(CompareContToInt(*res, refRes) == 0);
    }

    template <> int CompareToInt<IniFileParser::Line>(const IniFileParser::Line& a, const IniFileParser::Line& b)
    {
        const int byLine = CompareToInt(a.m_line, b.m_line);
        if (byLine != 0)
            return byLine;
        return CompareContToInt(a.m_tokens, b.m_tokens, &CompareToInt<std::wstring>);
    }
} // namespace Utils
