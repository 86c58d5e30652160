// Fuzz target: the URL helpers over arbitrary text. The bytes are split as a
// URL, as a SIP address and as a query, decoded, and encoded back; read as
// raw 32-bit wide characters (any values: lone surrogates, past U+10FFFF),
// they are split by the wide ParseUrl too.
//
// Findings: any fatal assertion or read past the end; ParseUrl returning
// false; a part holding a separator that should have ended it; parts longer
// than the input; parameters without a "?" in the input; ParseSipUrl's answer
// not following the "<" ... ">" rule, or a refused address changing the
// object; a decode of either encoding that does not give the bytes back; the
// wide ParseUrl (locale codec UTF-8) splitting differently from the narrow one
// of the same text in UTF-8, or giving parts longer than that text.

#include <QTextCodec>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FatalAsFinding.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/UrlUtils.h"

namespace
{
    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    bool Has(const std::string& s, char c)
    {
        return s.find(c) != std::string::npos;
    }

    bool Same(const Utils::UrlParts& a, const Utils::UrlParts& b)
    {
        return a.m_protocol == b.m_protocol && a.m_user == b.m_user && a.m_host == b.m_host && a.m_port == b.m_port &&
               a.m_path == b.m_path && a.m_params == b.m_params;
    }

    void CheckShape(const Utils::UrlParts& url, const std::string& text)
    {
        Check(!Has(url.m_protocol, ':'));
        Check(!Has(url.m_user, '@') && !Has(url.m_user, '/') && !Has(url.m_user, '?'));
        Check(!Has(url.m_host, '/') && !Has(url.m_host, '?'));
        Check(!Has(url.m_port, ':') && !Has(url.m_port, '/') && !Has(url.m_port, '?'));
        Check(url.m_path.empty() || (url.m_path[0] == '/' && !Has(url.m_path, '?')));
        Check(url.m_protocol.size() + url.m_user.size() + url.m_host.size() + url.m_port.size() + url.m_path.size() <=
              text.size());
        Check(url.m_params.empty() || Has(text, '?'));
    }

    void CheckWide(const std::wstring& wide)
    {
        Utils::UrlParts fromWide;
        Check(fromWide.ParseUrl(wide));
        const std::string utf8 = Utils::WstringToUtf8(wide);
        CheckShape(fromWide, utf8);
        Utils::UrlParts fromNarrow;
        fromNarrow.ParseUrl(utf8);
        Check(Same(fromWide, fromNarrow));
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();
    static const bool g_utf8Locale = (QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8")), true);
    (void)g_utf8Locale;

    if (size > static_cast<std::size_t>(1) << 20)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Utils::UrlParts url;
    Check(url.ParseUrl(text));
    CheckShape(url, text);

    // The wide form with a UTF-8 locale is the narrow form of the same text.
    CheckWide(Utils::Utf8ToWstring(text));
    std::wstring units(size / sizeof(wchar_t), L'\0');
    if (!units.empty())
        std::memcpy(&units[0], data, units.size() * sizeof(wchar_t));
    CheckWide(units);

    const Utils::UrlParts before = url;
    const std::size_t open = text.find('<');
    const bool refused = open != std::string::npos && text.find('>', open + 1) == std::string::npos;
    Check(url.ParseSipUrl(text) == !refused);
    if (refused)
        Check(Same(url, before));
    else
        Check(!Has(url.m_host, ';') && (open == std::string::npos || !Has(url.m_host, '>')));

    Utils::UrlParts query;
    query.ParseParams(text);
    Check(!query.m_params.empty());

    for (bool plusIsSpace : {false, true})
    {
        Check(Utils::UrlDecode(text, plusIsSpace).size() <= text.size());
        Check(Utils::UrlDecode(Utils::EncodeURLParam(text), plusIsSpace) == text);
        Check(Utils::UrlDecode(Utils::UrlEncode(text, true), plusIsSpace) == text);
    }
    return 0;
}
