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
}
