/*
 * Escapes and unescapes URL text, builds query strings and takes URLs apart. The encoders share
 * one byte loop and differ only in which bytes they keep; wide text is turned into UTF-8 first, so
 * each escape stands for one UTF-8 byte. UrlParts::ParseUrl strips one component after another
 * from a working copy, and what is left at the end is the host. ParseSipUrl first reduces its
 * input to the bare address and then takes the same path. The order of the cuts matters, because a
 * separator of one part may occur as plain data in another.
 */
#include "Utils/Text/UrlUtils.h"

#include <cstdio>
#include <stdexcept>

#include "ESS/Assert.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        // UrlEncode leaves these alone unless encodeReserved is set, so a whole URL keeps its
        // structure. The percent sign is not among them, so an existing "%20" is escaped again to
        // "%2520".
        const char* const c_reserved = "!#$&'()*+,/:;=?@[]";

        bool IsAsciiAlnum(unsigned char c)
        {
            // Fixed ranges instead of isalnum, so the result does not vary with the locale and
            // every byte from 0x80 up gets escaped.
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }

        bool IsUnreserved(unsigned char c)
        {
            return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        }

        bool IsReserved(unsigned char c)
        {
            return c != 0 && std::string(c_reserved).find(static_cast<char>(c)) != std::string::npos;
        }

        bool IsHexDigit(char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        }

        // Halts on anything but a hex digit, so callers must ask IsHexDigit first, as UrlDecode
        // does.
        int HexDigitWeight(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            ESS_HALT("Invalid char");
        }

        void AppendPercent(std::string& out, unsigned char c)
        {
            // Room for the percent sign, two digits and the terminator. The value must arrive as
            // an unsigned char: a negative char would print as eight digits and be cut.
            char buff[4];
            std::snprintf(buff, sizeof(buff), "%%%02X", static_cast<unsigned>(c));
            out += buff;
        }

        template <class TKeep> std::string Encode(const std::string& text, TKeep keep)
        {
            std::string out;
            // The worst case, with every byte becoming a three-character escape, so the string
            // does not reallocate in the loop.
            out.reserve(text.size() * 3);
            for (char ch : text)
            {
                const unsigned char c = static_cast<unsigned char>(ch);
                if (keep(c))
                    out += ch;
                else
                    AppendPercent(out, c);
            }
            return out;
        }

        std::string Before(const std::string& s, std::size_t pos)
        {
            return s.substr(0, pos);
        }

        std::string After(const std::string& s, std::size_t pos)
        {
            // A separator in last place gives an empty text, as substr accepts a start equal to
            // the length. pos must be a found position: npos + 1 wraps to 0 and would return
            // everything.
            return s.substr(pos + 1);
        }

        template <class TMap, class TString> TString EncodedParams(const TMap& params, const TString& empty)
        {
            if (params.empty())
                return empty;
            TString out;
            for (const auto& kv : params)
            {
                // out is empty only before the first pair, so that one gets '?' and the later ones
                // '&': a=1 and b="x y" give "?a=1&b=x%20y".
                out += out.empty() ? '?' : '&';
                out += EncodeURLParam(kv.first);
                out += '=';
                out += EncodeURLParam(kv.second);
            }
            return out;
        }
    } // namespace

    std::string EncodeURLParam(const std::string& text)
    {
        // Stricter than UrlEncode: '-', '.', '_' and '~' are escaped too. A space becomes "%20"
        // and a plus "%2B", so the result decodes the same with either setting of plusIsSpace.
        return Encode(text, IsAsciiAlnum);
    }

    std::wstring EncodeURLParam(const std::wstring& text)
    {
        return Utf8ToWstring(EncodeURLParam(WstringToUtf8(text)));
    }

    std::string UrlDecode(const std::string& text, bool plusIsSpace)
    {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const char c = text[i];
            // An incomplete or malformed escape is no error and is copied as it stands, so "100%"
            // stays "100%". Decoded output is not scanned again: "%2541" gives "%41", not "A".
            if (c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2]))
            {
                out += static_cast<char>(HexDigitWeight(text[i + 1]) * 16 + HexDigitWeight(text[i + 2]));
                i += 2;
            }
            else if (c == '+' && plusIsSpace)
            {
                out += ' ';
            }
            else
            {
                out += c;
            }
        }
        return out;
    }

    std::wstring UrlDecode(const std::wstring& text, bool plusIsSpace)
    {
        // Decoding happens on the UTF-8 bytes, because one character may be spread over several
        // escapes: "%C3%A9" must be joined before it is widened to a single character.
        return Utf8ToWstring(UrlDecode(WstringToUtf8(text), plusIsSpace));
    }

    std::string UrlEncode(const std::string& text, bool encodeReserved)
    {
        return Encode(text, [encodeReserved](unsigned char c)
                      { return IsUnreserved(c) || (!encodeReserved && IsReserved(c)); });
    }

    std::wstring UrlEncode(const std::wstring& text, bool encodeReserved)
    {
        return Utf8ToWstring(UrlEncode(WstringToUtf8(text), encodeReserved));
    }

    std::wstring GetUrlProtocol(const std::wstring& url, const std::wstring& defaultProtocol)
    {
        const std::size_t colon = url.find(L':');
        return StringUpCase(colon == std::wstring::npos ? defaultProtocol : url.substr(0, colon));
    }

    std::wstring CutUrlProtocol(std::wstring& url, const std::wstring& defaultProtocol)
    {
        const std::wstring protocol = GetUrlProtocol(url, defaultProtocol);
        const std::size_t colon = url.find(L':');
        if (colon != std::wstring::npos)
        {
            url.erase(0, colon + 1);
            if (url.compare(0, 2, L"//") == 0)
                url.erase(0, 2);
        }
        return protocol;
    }

    // ---------------------------------------------------------------------

    bool UrlParts::ParseUrl(const std::string& url)
    {
        clear();
        std::string s = url;

        // A dot before the colon means host:port, unless "//" follows the colon.
        const std::size_t colon = s.find(':');
        const std::size_t dot = s.find('.');
        if (colon != std::string::npos && !(dot < colon && s.compare(colon + 1, 2, "//") != 0))
        {
            m_protocol = Before(s, colon);
            s = After(s, colon);
            if (s.compare(0, 2, "//") == 0)
                s.erase(0, 2);
        }

        // Cut off first, since a parameter value may contain '/', '@' or ':' that the steps below
        // would take for separators.
        const std::size_t question = s.find('?');
        if (question != std::string::npos)
        {
            ParseParams(After(s, question));
            s.erase(question);
        }

        const std::size_t slash = s.find('/');
        if (slash != std::string::npos)
        {
            m_path = s.substr(slash);
            s.erase(slash);
        }

        const std::size_t at = s.find('@');
        if (at != std::string::npos)
        {
            m_user = Before(s, at);
            s = After(s, at);
        }

        const std::size_t portSep = s.rfind(':');
        if (portSep != std::string::npos)
        {
            m_port = After(s, portSep);
            s.erase(portSep);
        }

        m_host = s;
        return true;
    }

    bool UrlParts::ParseUrl(const std::wstring& url)
    {
        return ParseUrl(UnicodeToLocaleString(url));
    }

    // A name without "=" is stored with an empty value, and when a name occurs twice the later
    // value wins.
    void UrlParts::ParseParams(const std::string& query)
    {
        std::size_t begin = 0;
        for (;;)
        {
            const std::size_t end = query.find('&', begin);
            const std::string piece = query.substr(begin, end == std::string::npos ? std::string::npos : end - begin);

            const std::size_t eq = piece.find('=');
            const std::string name = eq == std::string::npos ? piece : Before(piece, eq);
            const std::string value = eq == std::string::npos ? std::string() : After(piece, eq);
            // Decoded only after the split, so %26 and %3D stay data; a value
            // may hold further "=" (base64 tokens end in them).
            m_params[Utf8ToWstring(UrlDecode(name, true))] = Utf8ToWstring(UrlDecode(value, true));

            if (end == std::string::npos)
                break;
            begin = end + 1;
        }
    }

    bool UrlParts::ParseSipUrl(const std::string& text)
    {
        std::string s = text;
        const std::size_t open = s.find('<');
        if (open != std::string::npos)
        {
            const std::size_t close = s.find('>', open + 1);
            // Returns before ParseUrl has cleared anything, so the parts from an earlier parse are
            // still there after this failure.
            if (close == std::string::npos)
                return false;
            s = s.substr(open + 1, close - open - 1);
        }

        const std::size_t semicolon = s.find(';');
        if (semicolon != std::string::npos)
            s.erase(semicolon);
        return ParseUrl(s);
    }

    bool UrlParts::ParamExist(const std::wstring& key) const
    {
        // Tells a missing parameter from one with an empty value, which GetParam cannot do when
        // its default is empty.
        return m_params.find(key) != m_params.end();
    }

    std::wstring UrlParts::GetParamThrow(const std::wstring& key) const
    {
        const Params::const_iterator i = m_params.find(key);
        // The text of one standard library's map lookup, kept the same on every one.
        if (i == m_params.end())
            throw std::out_of_range("map::at:  key not found");
        return i->second;
    }

    std::wstring UrlParts::operator[](const std::wstring& key) const
    {
        // Unlike a map's own operator, this never inserts: an unknown key throws.
        return GetParamThrow(key);
    }

    std::wstring UrlParts::GetParam(const std::wstring& key, const std::wstring& defaultValue) const
    {
        const Params::const_iterator i = m_params.find(key);
        return i == m_params.end() ? defaultValue : i->second;
    }

    void UrlParts::clear()
    {
        // ParseUrl relies on this to drop the previous result, as it sets only the parts it finds;
        // a part added to the class has to be cleared here too.
        m_protocol.clear();
        m_user.clear();
        m_host.clear();
        m_port.clear();
        m_path.clear();
        m_params.clear();
    }

    // ---------------------------------------------------------------------

    std::string MakeEncodedParams(const std::map<std::string, std::string>& params)
    {
        return EncodedParams(params, std::string());
    }

    std::wstring MakeEncodedParams(const std::map<std::wstring, std::wstring>& params)
    {
        return EncodedParams(params, std::wstring());
    }

    std::string MakeURL(const std::string& base, const std::map<std::string, std::string>& params)
    {
        // The added text starts with '?', so base should not bring a query of its own. With no
        // parameters base comes back unchanged.
        return base + MakeEncodedParams(params);
    }

    std::wstring MakeURL(const std::wstring& base, const std::map<std::wstring, std::wstring>& params)
    {
        return base + MakeEncodedParams(params);
    }
} // namespace Utils
