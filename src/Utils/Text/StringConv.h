#pragma once

// Conversions between narrow text (UTF-8 or the locale's 8-bit encoding) and
// wide text (UTF-32). Stateless; callable from any thread.
//
// Wide to narrow keeps a byte-order mark and writes what UTF-32 cannot hold
// (a lone surrogate, a value past U+10FFFF) as U+FFFD, so wide text from
// outside (a peer, a file) never narrows to nothing through UTF-8, Qt's locale
// codec for every locale on Linux. A codec that gives nothing for a non-empty
// text is fatal in UnicodeToLocaleString.

#include <string>

namespace Utils
{
    std::wstring Utf8ToWstring(const std::string& text);
    std::string WstringToUtf8(const std::wstring& text);

    // Through Qt's codec for the process locale; the standard narrow-to-wide step.
    std::wstring LocaleStringToUnicode(const std::string& text);
    std::string UnicodeToLocaleString(const std::wstring& text);

    // One wide character per byte, its code the byte's unsigned value: for
    // ASCII and for showing bytes as they are, whatever their encoding.
    inline std::wstring WidenBytes(const std::string& text)
    {
        return std::wstring(reinterpret_cast<const unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    }
}
