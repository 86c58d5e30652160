#pragma once

// Conversions between narrow text (UTF-8 or the locale's 8-bit encoding) and
// wide text (UTF-32). Stateless; callable from any thread.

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
