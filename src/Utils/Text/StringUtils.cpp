/*
 * Does the character work behind the text helpers. Templates in the unnamed namespace hold one
 * algorithm for narrow and wide text, and the public overloads largely just pick the character
 * type. Case and character classes come from three sources that give different answers: fixed
 * ASCII ranges, the C library's current locale (towupper, isdigit), and the ctype facet of the C++
 * global locale. Substitution runs through ReplaceAll, which builds a new string and checks a
 * length limit before each addition to it. No state is kept between calls.
 */
#include "Utils/Text/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <locale>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        template <class TString>
        TString Pad(const TString& text, std::size_t width, bool left, char fill)
        {
            TString out;
            PadString(text, width, left, fill, out);
            return out;
        }

        bool IsAscii(char c)
        {
            return (static_cast<unsigned char>(c) & 0x80) == 0;
        }

        // Needs out already sized to in's length, since it writes by index and never grows out.
        // Each byte is read before its position is written, so in and out may be the same string.
        template <class TConv>
        bool ConvertCase(const std::string& in, std::string& out, TConv conv)
        {
            ESS_ASSERT(in.size() == out.size());
            bool allAscii = true;
            for (std::size_t i = 0; i < in.size(); ++i)
            {
                // Once false this stays false, but the loop runs on, because the bytes after a
                // non-ASCII one must still be converted.
                allAscii = allAscii && IsAscii(in[i]);
                out[i] = conv(in[i]);
            }
            return allAscii;
        }

        // Fixed ranges rather than toupper, so the locale has no say and the bytes of a multi-byte
        // UTF-8 character pass through unchanged.
        char AsciiUpper(char c)
        {
            return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }

        char AsciiLower(char c)
        {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }

        // Narrows the range [begin, end) from both sides and copies once. For "  ab " begin stops
        // at 2 and end at 4, giving substr(2, 2). In a text of nothing but spaces begin reaches
        // end, the second loop does not run, and the result is empty.
        template <class TString, class TPred>
        TString TrimIf(const TString& text, TPred isSpace)
        {
            std::size_t begin = 0;
            std::size_t end = text.size();
            while (begin < end && isSpace(text[begin]))
                ++begin;
            while (end > begin && isSpace(text[end - 1]))
                --end;
            return text.substr(begin, end - begin);
        }

        bool IsBlank(wchar_t c)
        {
            return c == L' ' || c == L'\n' || c == L'\r' || c == L'\t';
        }

        template <class TString>
        TString TrimByLocale(const TString& text)
        {
            using Char = typename TString::value_type;
            // A copy of the global locale, held until the trim is done: the facet reference below
            // is valid only while some locale object still holds that facet.
            const std::locale loc;
            const auto& ctype = std::use_facet<std::ctype<Char>>(loc);
            return TrimIf(text, [&ctype](Char c) { return ctype.is(std::ctype_base::space, c); });
        }

        // Case-blind character equality by the global locale's upper case.
        template <class Char>
        class NoCaseEqual
        {
        public:
            NoCaseEqual() : m_ctype(std::use_facet<std::ctype<Char>>(m_locale)) {}
            bool operator()(Char a, Char b) const { return m_ctype.toupper(a) == m_ctype.toupper(b); }

        private:
            // Must stay declared before m_ctype, because members are initialised in declaration
            // order and the facet is taken from this locale. The algorithms copy the predicate;
            // each copy holds its own locale object, which keeps the shared facet alive.
            const std::locale m_locale;
            const std::ctype<Char>& m_ctype;
        };

        template <class TString>
        bool EqualNoCase(const TString& a, const TString& b)
        {
            // The length test comes first because std::equal is given no end for b and would read
            // past a shorter one.
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(), NoCaseEqual<typename TString::value_type>());
        }

        template <class TString>
        bool ContainsNoCase(const TString& text, const TString& part)
        {
            // The empty part is handled apart: searching an empty text for it returns begin(),
            // which equals end() there and would read as not found.
            return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end(),
                                               NoCaseEqual<typename TString::value_type>()) != text.end();
        }

        template <class TString>
        bool StartedNoCase(const TString& text, const TString& prefix)
        {
            if (prefix.size() > text.size())
                return false;
            return EqualNoCase(text.substr(0, prefix.size()), prefix);
        }

        template <class TString>
        bool FinishedNoCase(const TString& text, const TString& suffix)
        {
            // Without this test the subtraction below would wrap around for a suffix longer than
            // the text, and substr would throw.
            if (suffix.size() > text.size())
                return false;
            return EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
        }

        // The C classification functions accept only EOF and values that fit an unsigned char, so
        // a byte from 0x80 up must be converted first where char is signed.
        template <class TPred>
        bool AllBytes(const std::string& text, TPred pred)
        {
            return std::all_of(text.begin(), text.end(),
                               [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
        }

        template <class TString>
        TString DigitsOnly(const TString& text)
        {
            TString res;
            for (auto c : text)
            {
                // A plain range test, so digits of other scripts in wide text are dropped whatever
                // the locale.
                if (c >= '0' && c <= '9')
                    res.push_back(c);
            }
            return res;
        }

        // With size 5 and the ending "...", "abcdefgh" keeps 5 - 3 = 2 characters and becomes
        // "ab...".
        template <class TString>
        TString CutStr(const TString& text, std::size_t size, const TString& ending)
        {
            if (text.size() <= size)
                return text;
            // Checked only once a cut is needed, so a short text passes with an ending of any
            // length. The strict comparison leaves at least one character of the text in front of
            // the ending.
            ESS_ASSERT(ending.size() < size);
            return text.substr(0, size - ending.size()) + ending;
        }

        // With buffSize 4, "abc" fills the buffer, src[3] is the terminator and the result is
        // true; for "abcd" the loop also stops at 3, but src[3] is 'd', so the result is false.
        // src must be terminated unless it has at least buffSize characters.
        template <class Char>
        bool CopyToBuffer(Char* dst, const Char* src, std::size_t buffSize)
        {
            ESS_ASSERT(buffSize >= 1);
            std::size_t i = 0;
            // Written as i + 1 < buffSize to keep one place free for the terminator; the bound is
            // tested before src[i] is read.
            for (; i + 1 < buffSize && src[i] != 0; ++i)
                dst[i] = src[i];
            dst[i] = 0;
            return src[i] == 0;
        }
    }

    template <class TString>
    void PadString(const TString& text, std::size_t width, bool left, char fill, TString& out)
    {
        out = text;
        if (out.size() >= width)
            return;
        // The early return above guarantees that this subtraction cannot wrap around. For "7" with
        // width 3 and fill '0' the padding is "00", giving "007" on the left and "700" on the
        // right.
        const TString padding(width - out.size(), static_cast<typename TString::value_type>(fill));
        if (left)
            out.insert(0, padding);
        else
            out.append(padding);
    }

    // The template body is visible only in this source file, so other files can link just the
    // instances named here; a further text type needs its own line.
    template void PadString<std::string>(const std::string&, std::size_t, bool, char, std::string&);
    template void PadString<std::wstring>(const std::wstring&, std::size_t, bool, char, std::wstring&);

    std::string PadLeft(const std::string& text, std::size_t width, char fill)
    {
        return Pad(text, width, true, fill);
    }

    std::wstring PadLeft(const std::wstring& text, std::size_t width, char fill)
    {
        return Pad(text, width, true, fill);
    }

    std::string PadRight(const std::string& text, std::size_t width, char fill)
    {
        return Pad(text, width, false, fill);
    }

    std::wstring PadRight(const std::wstring& text, std::size_t width, char fill)
    {
        return Pad(text, width, false, fill);
    }

    bool StringUpCase(const std::string& in, std::string& out)
    {
        return ConvertCase(in, out, AsciiUpper);
    }

    bool StringLowerCase(const std::string& in, std::string& out)
    {
        return ConvertCase(in, out, AsciiLower);
    }

    std::string StringUpCase(const std::string& text, bool* pAllAscii)
    {
        // Sized up front because ConvertCase halts on a length mismatch and writes by index.
        std::string out(text.size(), '\0');
        // The second argument is a string, not a bool pointer, so this picks the two-string
        // overload and does not call itself.
        const bool allAscii = StringUpCase(text, out);
        if (pAllAscii != nullptr)
            *pAllAscii = allAscii;
        return out;
    }

    std::string StringLowerCase(const std::string& text, bool* pAllAscii)
    {
        std::string out(text.size(), '\0');
        const bool allAscii = StringLowerCase(text, out);
        if (pAllAscii != nullptr)
            *pAllAscii = allAscii;
        return out;
    }

    std::wstring StringUpCase(const std::wstring& text)
    {
        std::wstring out(text);
        // Maps one character to one character, so the length never changes. The C library's locale
        // decides here, while the NoCase comparisons use the C++ global locale; the two can be set
        // apart.
        for (wchar_t& c : out)
            c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
        return out;
    }

    std::wstring StringLowerCase(const std::wstring& text)
    {
        std::wstring out(text);
        for (wchar_t& c : out)
            c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
        return out;
    }

    std::string TrimBlanks(const std::string& text)
    {
        // Going through unsigned char keeps a byte from 0x80 up positive when widened, and none of
        // those values equals one of the four blanks.
        return TrimIf(text, [](char c) { return IsBlank(static_cast<unsigned char>(c)); });
    }

    std::wstring TrimBlanks(const std::wstring& text)
    {
        return TrimIf(text, IsBlank);
    }

    std::string TrimStr(const std::string& text)
    {
        return TrimByLocale(text);
    }

    std::wstring TrimStr(const std::wstring& text)
    {
        return TrimByLocale(text);
    }

    void ClearLastCharIf(std::string& text, char c)
    {
        // The emptiness test has to come first, since back() and pop_back() are undefined on an
        // empty string.
        if (!text.empty() && text.back() == c)
            text.pop_back();
    }

    void ClearLastCharIf(std::wstring& text, wchar_t c)
    {
        if (!text.empty() && text.back() == c)
            text.pop_back();
    }

    bool StringStartWith(const std::string& text, const std::string& prefix)
    {
        return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
    }

    bool StringStartWith(const std::wstring& text, const std::wstring& prefix)
    {
        return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
    }

    bool StringEqualNoCase(const std::string& a, const std::string& b)
    {
        return EqualNoCase(a, b);
    }

    bool StringEqualNoCase(const std::wstring& a, const std::wstring& b)
    {
        return EqualNoCase(a, b);
    }

    bool StringContainsNoCase(const std::string& text, const std::string& part)
    {
        return ContainsNoCase(text, part);
    }

    bool StringContainsNoCase(const std::wstring& text, const std::wstring& part)
    {
        return ContainsNoCase(text, part);
    }

    bool StartedWithNoCase(const std::string& text, const std::string& prefix)
    {
        return StartedNoCase(text, prefix);
    }

    bool StartedWithNoCase(const std::wstring& text, const std::wstring& prefix)
    {
        return StartedNoCase(text, prefix);
    }

    bool FinishedWithNoCase(const std::string& text, const std::string& suffix)
    {
        return FinishedNoCase(text, suffix);
    }

    bool FinishedWithNoCase(const std::wstring& text, const std::wstring& suffix)
    {
        return FinishedNoCase(text, suffix);
    }

    bool IsDigitsOnly(const std::string& text)
    {
        // Wrapped in a lambda because <locale> adds a template overload of std::isdigit, so the
        // bare name could not be deduced as a predicate type. The same holds for isalpha and
        // isalnum below.
        return AllBytes(text, [](int c) { return std::isdigit(c); });
    }

    bool IsAlphabeticOnly(const std::string& text)
    {
        return AllBytes(text, [](int c) { return std::isalpha(c); });
    }

    bool IsAlphanumericOnly(const std::string& text)
    {
        return AllBytes(text, [](int c) { return std::isalnum(c); });
    }

    std::string GetDigitsOnly(const std::string& text)
    {
        return DigitsOnly(text);
    }

    std::wstring GetDigitsOnly(const std::wstring& text)
    {
        return DigitsOnly(text);
    }

    std::string CutString(const std::string& text, std::size_t size, const std::string& ending)
    {
        return CutStr(text, size, ending);
    }

    std::wstring CutString(const std::wstring& text, std::size_t size, const std::wstring& ending)
    {
        return CutStr(text, size, ending);
    }

    std::wstring QuoteString(const std::wstring& text, const std::wstring& quote)
    {
        return quote + text + quote;
    }

    namespace
    {
        // Every occurrence of pattern in text replaced, in one pass: the
        // search goes on behind each occurrence in the original. False when
        // the text would pass maxSize; text is then unspecified.
        template <class TString>
        bool ReplaceAll(TString& text, const TString& pattern, const TString& replacement, std::size_t maxSize)
        {
            // find matches an empty pattern at once and pos would never move on, so the loop below
            // would not end.
            if (pattern.empty())
                return true;
            std::size_t found = text.find(pattern);
            // A text without a match is accepted before any length check, even when it is already
            // longer than maxSize.
            if (found == TString::npos)
                return true;
            TString out;
            std::size_t pos = 0;
            for (; found != TString::npos; found = text.find(pattern, pos))
            {
                // Built so far, the text up to here, the replacement and the rest unchanged.
                const std::size_t rest = text.size() - found - pattern.size();
                // The length the whole text would have after this replacement, tested before
                // anything is appended. With "xAyA", "A" to "123" and maxSize 6, the first match
                // gives 0 + 1 + 3 + 2 = 6 and passes, the second 4 + 1 + 3 + 0 = 8 and fails.
                if (out.size() + (found - pos) + replacement.size() + rest > maxSize)
                    return false;
                out.append(text, pos, found - pos);
                out += replacement;
                pos = found + pattern.size();
            }
            out.append(text, pos, TString::npos);
            text.swap(out);
            return true;
        }
    }

    template <class TString>
    TString SubstituteOneString(const TString& text, const TString& pattern, const TString& replacement)
    {
        TString res(text);
        // No string can be longer than npos, so the limit never applies and the returned flag
        // carries no news.
        ReplaceAll(res, pattern, replacement, TString::npos);
        return res;
    }

    template <class TString>
    bool SubstituteStrings(const TString& text, const std::map<TString, TString>& patterns,
                           const boost::function<TString(const TString&)>& converter, std::size_t maxSize,
                           TString& result)
    {
        // All work is done on this copy and result is swapped in at the end, so result may be the
        // same string as text.
        TString res(text);
        // Key order matters, as later patterns also see text put in by earlier ones: with "A" to
        // "B" and "B" to "C", the text "A" ends as "C".
        for (const auto& entry : patterns)
        {
            TString replacement = entry.second;
            if (!converter.empty())
            {
                // Called once for each pattern, whether or not it occurs in the text. An empty
                // answer means "keep the map's value", so a converter cannot blank out a
                // placeholder.
                TString converted = converter(entry.second);
                if (!converted.empty())
                    replacement = std::move(converted);
            }
            if (!ReplaceAll(res, entry.first, replacement, maxSize))
                return false;
        }
        result.swap(res);
        return true;
    }

    template <class TString>
    TString SubstituteStrings(const TString& text, const std::map<TString, TString>& patterns,
                              const boost::function<TString(const TString&)>& converter)
    {
        TString res;
        SubstituteStrings(text, patterns, converter, TString::npos, res);
        return res;
    }

    // Only the wide forms are instantiated, so a narrow call from another source file would
    // compile but not link.
    template std::wstring SubstituteOneString<std::wstring>(const std::wstring&, const std::wstring&,
                                                            const std::wstring&);
    template std::wstring SubstituteStrings<std::wstring>(const std::wstring&,
                                                          const std::map<std::wstring, std::wstring>&,
                                                          const boost::function<std::wstring(const std::wstring&)>&);
    template bool SubstituteStrings<std::wstring>(const std::wstring&, const std::map<std::wstring, std::wstring>&,
                                                  const boost::function<std::wstring(const std::wstring&)>&,
                                                  std::size_t, std::wstring&);

    bool CopyStringToBuffer(char* dst, const char* src, std::size_t buffSize)
    {
        return CopyToBuffer(dst, src, buffSize);
    }

    bool CopyStringToBuffer(wchar_t* dst, const wchar_t* src, std::size_t buffSize)
    {
        return CopyToBuffer(dst, src, buffSize);
    }
}
