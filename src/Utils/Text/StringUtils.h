#pragma once

// Text helpers: padding, case, trimming, comparison, classification, cutting,
// quoting, substitution and copying into fixed buffers. Most come in a narrow
// and a wide overload of one name; lengths count characters (bytes in narrow
// text). Stateless; any thread. The functions marked "locale" read the
// process's current locale settings on every call.
//
// Fatal: a case conversion into an output of another length
// ("in.size() == out.size()"), cutting to a length not above the ending's
// ("ending.size() < size"), copying into a buffer of size 0 ("buffSize >= 1").

#include <cstddef>
#include <map>
#include <string>

#include <boost/function.hpp>

namespace Utils
{
    // out = text, then fill characters inserted at the front (left) or appended
    // until it is width long; a longer text is never cut. Instances: narrow, wide.
    template <class TString>
    void PadString(const TString& text, std::size_t width, bool left, char fill, TString& out);

    std::string PadLeft(const std::string& text, std::size_t width, char fill);
    std::wstring PadLeft(const std::wstring& text, std::size_t width, char fill);
    std::string PadRight(const std::string& text, std::size_t width, char fill);
    std::wstring PadRight(const std::wstring& text, std::size_t width, char fill);

    // ASCII letters only, byte by byte; other bytes are copied. The result (or
    // *pAllAscii) is false when any byte has its high bit set.
    bool StringUpCase(const std::string& in, std::string& out);
    bool StringLowerCase(const std::string& in, std::string& out);
    std::string StringUpCase(const std::string& text, bool* pAllAscii = nullptr);
    std::string StringLowerCase(const std::string& text, bool* pAllAscii = nullptr);
    // towupper / towlower (locale).
    std::wstring StringUpCase(const std::wstring& text);
    std::wstring StringLowerCase(const std::wstring& text);

    // Strips space, line feed, carriage return and tab at both ends.
    std::string TrimBlanks(const std::string& text);
    std::wstring TrimBlanks(const std::wstring& text);
    // Strips white space as the standard library's global locale classifies it (locale).
    std::string TrimStr(const std::string& text);
    std::wstring TrimStr(const std::wstring& text);

    // Removes the last character when it is c (one at most).
    void ClearLastCharIf(std::string& text, char c);
    void ClearLastCharIf(std::wstring& text, wchar_t c);

    // Case counts; an empty prefix matches.
    bool StringStartWith(const std::string& text, const std::string& prefix);
    bool StringStartWith(const std::wstring& text, const std::wstring& prefix);

    // Characters compared after upper-casing with the standard library's global locale (locale).
    bool StringEqualNoCase(const std::string& a, const std::string& b);
    bool StringEqualNoCase(const std::wstring& a, const std::wstring& b);
    bool StringContainsNoCase(const std::string& text, const std::string& part);
    bool StringContainsNoCase(const std::wstring& text, const std::wstring& part);
    bool StartedWithNoCase(const std::string& text, const std::string& prefix);
    bool StartedWithNoCase(const std::wstring& text, const std::wstring& prefix);
    bool FinishedWithNoCase(const std::string& text, const std::string& suffix);
    bool FinishedWithNoCase(const std::wstring& text, const std::wstring& suffix);

    // Every byte by the C library's classification (locale); true for the empty text.
    bool IsDigitsOnly(const std::string& text);
    bool IsAlphabeticOnly(const std::string& text);
    bool IsAlphanumericOnly(const std::string& text);

    // Only the characters "0" to "9", in order.
    std::string GetDigitsOnly(const std::string& text);
    std::wstring GetDigitsOnly(const std::wstring& text);

    // A text longer than size becomes its first (size - ending length)
    // characters plus ending, exactly size long.
    std::string CutString(const std::string& text, std::size_t size, const std::string& ending);
    std::wstring CutString(const std::wstring& text, std::size_t size, const std::wstring& ending);

    // quote + text + quote; nothing is escaped.
    std::wstring QuoteString(const std::wstring& text, const std::wstring& quote);

    // Every occurrence replaced; the search goes on behind each inserted
    // replacement, so a replacement is never searched again. An empty pattern
    // leaves the text unchanged. One pass over the text. Instance: wide.
    template <class TString>
    TString SubstituteOneString(const TString& text, const TString& pattern, const TString& replacement);

    // The map's patterns replaced one after another in the map's order, each on
    // the result of the previous ones. A non-empty converter result replaces
    // the map's value. Instance: wide.
    template <class TString>
    TString SubstituteStrings(const TString& text, const std::map<TString, TString>& patterns,
                              const boost::function<TString(const TString&)>& converter);

    // The same, but false (result unspecified) as soon as a replacement would
    // make the text longer than maxSize characters: placeholders whose values
    // hold each other grow the text exponentially. Instance: wide.
    template <class TString>
    bool SubstituteStrings(const TString& text, const std::map<TString, TString>& patterns,
                           const boost::function<TString(const TString&)>& converter, std::size_t maxSize,
                           TString& result);

    // Copies at most buffSize - 1 characters and always terminates; false when
    // the source was cut.
    bool CopyStringToBuffer(char* dst, const char* src, std::size_t buffSize);
    bool CopyStringToBuffer(wchar_t* dst, const wchar_t* src, std::size_t buffSize);
}
