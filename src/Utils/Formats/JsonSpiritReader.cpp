#include "Utils/Formats/JsonSpirit.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

// RapidJSON 1.1.0's work stack starts as a null pointer, and its first push
// tests null plus an offset against its end before it allocates: harmless,
// but clang's pointer-overflow check stops there. Later RapidJSON compares
// sizes instead; until then that check is off for RapidJSON's own functions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

namespace json_spirit
{
    FixUtf16Hook g_fixUtf16Hook;

    void ThrowWrongType(Value_type actual, Value_type expected)
    {
        std::ostringstream os;
        os << "value type is " << actual << " not " << expected;
        throw std::runtime_error(os.str());
    }

    namespace
    {
        using WideEncoding = rapidjson::UTF32<wchar_t>;
        using Iter = std::wstring::const_iterator;

        // Invalid digits count as 0.
        wchar_t HexToNum(wchar_t c)
        {
            if (c >= L'0' && c <= L'9')
                return c - L'0';
            if (c >= L'a' && c <= L'f')
                return c - L'a' + 10;
            if (c >= L'A' && c <= L'F')
                return c - L'A' + 10;
            return 0;
        }

        // it stands on 'x' or 'u', followed by digits hex digits.
        wchar_t HexStrToChar(Iter it, int digits)
        {
            wchar_t result = 0;
            for (int i = 0; i < digits; ++i)
                result = (result << 4) + HexToNum(*++it);
            return result;
        }

        // it stands on the character after a backslash; on return it stands
        // on the last character the escape used. An unknown escape yields
        // nothing, a truncated "\x" or "\u" likewise.
        void AppendEscCharAndIncrIter(std::wstring& s, Iter& it, Iter end)
        {
            switch (*it)
            {
            case L't': s += L'\t'; break;
            case L'b': s += L'\b'; break;
            case L'f': s += L'\f'; break;
            case L'n': s += L'\n'; break;
            case L'r': s += L'\r'; break;
            case L'\\': s += L'\\'; break;
            case L'/': s += L'/'; break;
            case L'"': s += L'"'; break;
            case L'x':
                if (end - it >= 3)
                {
                    s += HexStrToChar(it, 2);
                    it += 2;
                }
                break;
            case L'u':
                if (!g_fixUtf16Hook.empty())
                {
                    const std::size_t used = g_fixUtf16Hook(s, it - 1, end);
                    if (used != 0)
                    {
                        it += static_cast<std::ptrdiff_t>(used) - 2;
                        break;
                    }
                }
                if (end - it >= 5)
                {
                    s += HexStrToChar(it, 4);
                    it += 4;
                }
                break;
            default:
                break;
            }
        }
    }

    std::wstring substitute_esc_chars(Iter begin, Iter end)
    {
        if (end - begin < 2)
            return std::wstring(begin, end);

        std::wstring result;
        result.reserve(end - begin);
        const Iter endMinus1 = end - 1;
        Iter substrStart = begin;
        Iter it = begin;
        for (; it < endMinus1; ++it)
        {
            if (*it != L'\\')
                continue;
            result.append(substrStart, it);
            ++it;
            AppendEscCharAndIncrIter(result, it, end);
            substrStart = it + 1;
        }
        result.append(substrStart, end);
        return result;
    }

    namespace
    {
        // RapidJSON decodes escapes its own way and refuses raw control
        // characters in strings, so it sees every string as "" and the
        // builder unescapes the caller's text of each string it is handed,
        // in text order: strings the parse never reaches (past the first
        // value or a syntax error) are never unescaped. Segments map offsets
        // in the rewritten text back to the caller's.
        struct Segment
        {
            std::size_t newBegin;
            std::size_t newEnd;
            std::size_t origBegin;
            std::size_t origEnd;
        };

        // A string's content in the caller's text, without the quotes.
        struct Content
        {
            std::size_t begin;
            std::size_t end;
        };

        // RapidJSON's full-precision path normalises a zero significand with
        // clz(0), which is undefined: "0e38" came back as a huge number. Such
        // an exponent is zeroed here. The significand also wraps to zero when
        // the significant digits start with 2^64 - 1 and the next one rounds
        // it up: that digit is lowered to 4, a change far below a double's
        // precision. Digits stay digits, so the length and every offset stay
        // too. Returns the index after the token.
        std::size_t AppendNumber(std::wstring& out, const std::wstring& text, std::size_t i)
        {
            const std::size_t end = text.find_first_not_of(L"0123456789+-.eE", i);
            std::wstring token = text.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i);
            const std::size_t e = std::min(token.find_first_of(L"eE"), token.size());
            const std::size_t first = token.find_first_of(L"123456789");
            if (first >= e)
            {
                for (std::size_t k = e; k < token.size(); ++k)
                    if (token[k] >= L'0' && token[k] <= L'9')
                        token[k] = L'0';
            }
            else
            {
                const std::wstring c_wrapping = L"18446744073709551615";
                std::size_t matched = 0;
                for (std::size_t k = first; k < e; ++k)
                {
                    if (token[k] == L'.')
                        continue;
                    if (matched == c_wrapping.size())
                    {
                        if (token[k] >= L'5')
                            token[k] = L'4';
                        break;
                    }
                    if (token[k] != c_wrapping[matched++])
                        break;
                }
            }
            out += token;
            return i + token.size();
        }

        class Rewrite
        {
        public:
            explicit Rewrite(const std::wstring& text)
            {
                m_text.reserve(text.size());
                const std::size_t n = text.size();
                std::size_t i = 0;
                while (i < n)
                {
                    const wchar_t c = text[i];
                    if (c == L'"')
                    {
                        std::size_t j = i + 1;
                        while (j < n && text[j] != L'"')
                            j += (text[j] == L'\\') ? 2 : 1;
                        if (j >= n)
                            break; // unterminated: left for the parser to refuse
                        m_segments.push_back(Segment{m_text.size(), m_text.size() + 2, i, j + 1});
                        m_strings.push_back(Content{i + 1, j});
                        m_text += L"\"\"";
                        i = j + 1;
                    }
                    else if (c == L'/' && i + 1 < n && text[i + 1] == L'/')
                    {
                        // A lone CR ends the comment too, which RapidJSON does not
                        // know: the comment becomes blanks of the same length.
                        const std::size_t close = text.find_first_of(L"\r\n", i + 2);
                        const std::size_t stop = (close == std::wstring::npos) ? n : close;
                        m_text.append(stop - i, L' ');
                        i = stop;
                    }
                    else if (c == L'/' && i + 1 < n && text[i + 1] == L'*')
                    {
                        const std::size_t close = text.find(L"*/", i + 2);
                        const std::size_t stop = (close == std::wstring::npos) ? n : close + 2;
                        m_text.append(text, i, stop - i);
                        i = stop;
                    }
                    else if (c == L'-' || (c >= L'0' && c <= L'9'))
                    {
                        i = AppendNumber(m_text, text, i);
                    }
                    else
                    {
                        m_text += c;
                        ++i;
                    }
                }
                if (i < n)
                    m_text.append(text, i, n - i);
            }

            const std::wstring& Text() const { return m_text; }
            const std::vector<Content>& Strings() const { return m_strings; }

            std::size_t OriginalOffset(std::size_t offset) const
            {
                const auto after = std::upper_bound(m_segments.begin(), m_segments.end(), offset,
                                                    [](std::size_t o, const Segment& s) { return o < s.newBegin; });
                if (after == m_segments.begin())
                    return offset;
                const Segment& s = *(after - 1);
                if (offset < s.newEnd)
                    return s.origBegin + std::min(offset - s.newBegin, s.origEnd - s.origBegin - 1);
                return s.origEnd + (offset - s.newEnd);
            }

        private:
            std::wstring m_text;
            std::vector<Segment> m_segments; // in text order
            std::vector<Content> m_strings;  // in text order
        };

        // Builds a value from the parser's events; refuses nesting beyond c_maxDepth.
        template <class Value>
        class Builder : public rapidjson::BaseReaderHandler<WideEncoding, Builder<Value>>
        {
            using Config = typename Value::Config_type;
            using Text = typename Value::String_type;

        public:
            // Strings are taken from text in the order of strings.
            Builder(Value& root, const std::wstring& text, const std::vector<Content>& strings)
                : m_root(root), m_text(text), m_strings(strings)
            {
            }

            bool DepthExceeded() const { return m_depthExceeded; }

            bool Null() { return Add(Value()); }
            bool Bool(bool b) { return Add(Value(b)); }
            bool Int(int i) { return Add(Value(static_cast<std::int64_t>(i))); }
            bool Uint(unsigned u) { return Add(Value(static_cast<std::int64_t>(u))); }
            bool Int64(std::int64_t i) { return Add(Value(i)); }
            bool Uint64(std::uint64_t u)
            {
                // Unsigned only beyond the signed range.
                if (u <= static_cast<std::uint64_t>(INT64_MAX))
                    return Add(Value(static_cast<std::int64_t>(u)));
                return Add(Value(u));
            }
            bool Double(double d) { return Add(Value(d)); }
            bool String(const wchar_t*, rapidjson::SizeType, bool) { return Add(Value(NextString())); }
            bool Key(const wchar_t*, rapidjson::SizeType, bool)
            {
                m_stack.back().key = NextString();
                return true;
            }
            bool StartObject() { return Open(Value(typename Value::Object())); }
            bool StartArray() { return Open(Value(typename Value::Array())); }
            bool EndObject(rapidjson::SizeType) { return Close(); }
            bool EndArray(rapidjson::SizeType) { return Close(); }

        private:
            Text NextString()
            {
                // RapidJSON can start a string only at a quote that opens one of them.
                const Content& c = m_strings.at(m_nextString++);
                return substitute_esc_chars(m_text.begin() + static_cast<std::ptrdiff_t>(c.begin),
                                            m_text.begin() + static_cast<std::ptrdiff_t>(c.end));
            }

            struct Level
            {
                Value value;
                Text key; // the member being read, for an object
            };

            bool Open(Value&& container)
            {
                if (m_stack.size() >= c_maxDepth)
                {
                    m_depthExceeded = true;
                    return false;
                }
                m_stack.push_back(Level{std::move(container), Text()});
                return true;
            }

            bool Close()
            {
                Value done = std::move(m_stack.back().value);
                m_stack.pop_back();
                return Add(std::move(done));
            }

            bool Add(Value&& value)
            {
                if (m_stack.empty())
                {
                    m_root = std::move(value);
                    return true;
                }
                Level& top = m_stack.back();
                if (top.value.type() == obj_type)
                    Config::add(top.value.get_obj(), top.key, std::move(value));
                else
                    top.value.get_array().push_back(std::move(value));
                return true;
            }

            Value& m_root;
            const std::wstring& m_text;
            const std::vector<Content>& m_strings;
            std::size_t m_nextString = 0;
            std::vector<Level> m_stack;
            bool m_depthExceeded = false;
        };

        std::string Reason(rapidjson::ParseErrorCode code, bool depthExceeded)
        {
            if (depthExceeded)
                return "nesting too deep";
            switch (code)
            {
            case rapidjson::kParseErrorDocumentEmpty:
            case rapidjson::kParseErrorValueInvalid:
            case rapidjson::kParseErrorStringMissQuotationMark:
            case rapidjson::kParseErrorNumberMissFraction:
            case rapidjson::kParseErrorNumberMissExponent:
                return "not a value";
            case rapidjson::kParseErrorObjectMissName:
                return "not a pair";
            case rapidjson::kParseErrorObjectMissColon:
                return "no colon in pair";
            case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
                return "not an object";
            case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
                return "not an array";
            default:
                return rapidjson::GetParseError_En(code);
            }
        }

        constexpr unsigned c_tabWidth = 4;

        Error_position PositionOf(const std::wstring& text, std::size_t offset, std::string reason)
        {
            Error_position error;
            error.line_ = 1;
            error.column_ = 1;
            error.reason_ = std::move(reason);
            const std::size_t stop = std::min(offset, text.size());
            for (std::size_t i = 0; i < stop; ++i)
            {
                const wchar_t c = text[i];
                if (c == L'\n' || (c == L'\r' && (i + 1 >= text.size() || text[i + 1] != L'\n')))
                {
                    ++error.line_;
                    error.column_ = 1;
                }
                else if (c == L'\t')
                {
                    // Tab stops every four columns, as the classic position iterator counts.
                    error.column_ += c_tabWidth - (error.column_ - 1) % c_tabWidth;
                }
                else if (c != L'\r')
                {
                    ++error.column_;
                }
            }
            return error;
        }

        template <class Value>
        void ReadOrThrow(const std::wstring& text, Value& value)
        {
            // Iterative, so the parser's own depth costs heap rather than stack.
            constexpr unsigned c_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                         rapidjson::kParseCommentsFlag | rapidjson::kParseFullPrecisionFlag;
            const Rewrite rewrite(text);
            Value result;
            Builder<Value> builder(result, text, rewrite.Strings());
            rapidjson::GenericStringStream<WideEncoding> stream(rewrite.Text().c_str());
            rapidjson::GenericReader<WideEncoding, WideEncoding> reader;
            const rapidjson::ParseResult parsed = reader.Parse<c_flags>(stream, builder);
            if (parsed.IsError())
                throw PositionOf(text, rewrite.OriginalOffset(parsed.Offset()),
                                 Reason(parsed.Code(), builder.DepthExceeded()));
            value = std::move(result);
        }

        template <class Value>
        bool Read(const std::wstring& text, Value& value)
        {
            try
            {
                ReadOrThrow(text, value);
                return true;
            }
            catch (const Error_position&)
            {
                return false;
            }
        }
    }

    void read_string_or_throw(const std::wstring& text, wumValue& value)
    {
        ReadOrThrow(text, value);
    }

    void read_string_or_throw(const std::wstring& text, wValue& value)
    {
        ReadOrThrow(text, value);
    }

    bool read_string(const std::wstring& text, wumValue& value)
    {
        return Read(text, value);
    }

    bool read_string(const std::wstring& text, wValue& value)
    {
        return Read(text, value);
    }
}
