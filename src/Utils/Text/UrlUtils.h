#pragma once

// URL building and splitting: percent-encoding, the scheme of a URL, a URL's
// parts with its decoded query parameters, a SIP address in angle brackets,
// and a query string made from a map.
//
// Percent-encoding works on bytes; the wide forms go through UTF-8. Query
// parameters are always decoded as UTF-8, while the wide ParseUrl narrows the
// rest of the URL with the locale's encoding.
//
//     Utils::UrlParts url;
//     url.ParseUrl("ftp://u:p@nas:21/a/b?x=1");   // protocol "ftp", host "nas" ...
//     std::wstring x = url.GetParam(L"x", L"");     // L"1"
//
// Nothing here reads past the end of its text or is fatal for any input.
// Stateless functions, callable from any thread; a UrlParts is a plain value.

#include <map>
#include <string>

namespace Utils
{
    // ASCII letters and digits stay; every other byte becomes "%XX".
    std::string EncodeURLParam(const std::string& text);
    std::wstring EncodeURLParam(const std::wstring& text);

    // "%XX" with two hexadecimal digits becomes its byte; any other "%" stays.
    std::string UrlDecode(const std::string& text, bool plusIsSpace);
    std::wstring UrlDecode(const std::wstring& text, bool plusIsSpace);

    // Unreserved characters stay, and reserved ones too unless encodeReserved.
    std::string UrlEncode(const std::string& text, bool encodeReserved);
    std::wstring UrlEncode(const std::wstring& text, bool encodeReserved);

    // The upper-cased text before the first ":", or the upper-cased default
    // when there is none.
    std::wstring GetUrlProtocol(const std::wstring& url, const std::wstring& defaultProtocol);

    // GetUrlProtocol, and the scheme, its ":" and a following "//" are cut
    // from url.
    std::wstring CutUrlProtocol(std::wstring& url, const std::wstring& defaultProtocol);

    // A URL split as scheme://user@host:port/path?query. Every part is
    // optional; texts are kept as written, only the parameters are decoded.
    class UrlParts
    {
    public:
        using Params = std::map<std::wstring, std::wstring>;

        // Always true.
        bool ParseUrl(const std::string& url);
        bool ParseUrl(const std::wstring& url);

        // Adds the pieces of a query (without its "?") split at "&": the name
        // is the text before a piece's first "=", the value all after it. A
        // later piece of the same name wins.
        void ParseParams(const std::string& query);

        // "Name <sip:user@host;transport=tcp>" or a bare address; false, and
        // the object unchanged, for a "<" without a ">" after it.
        bool ParseSipUrl(const std::string& text);

        bool ParamExist(const std::wstring& key) const;
        // std::out_of_range for a missing key.
        std::wstring GetParamThrow(const std::wstring& key) const;
        std::wstring operator[](const std::wstring& key) const;
        std::wstring GetParam(const std::wstring& key, const std::wstring& defaultValue) const;

        void clear();

        std::string m_protocol;
        std::string m_user;
        std::string m_host;
        std::string m_port;
        std::string m_path;
        Params m_params;
    };

    // "" for an empty map, else "?k=v&k=v" in key order, both through EncodeURLParam.
    std::string MakeEncodedParams(const std::map<std::string, std::string>& params);
    std::wstring MakeEncodedParams(const std::map<std::wstring, std::wstring>& params);

    std::string MakeURL(const std::string& base, const std::map<std::string, std::string>& params);
    std::wstring MakeURL(const std::wstring& base, const std::map<std::wstring, std::wstring>& params);
} // namespace Utils
