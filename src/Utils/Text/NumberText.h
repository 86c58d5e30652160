#pragma once

// Integers as decimal and hexadecimal text, byte dumps as hexadecimal text and
// back, and integers and doubles read from text. Stateless; any thread.
//
// Fatal: IntToHexString's text form with minAddBytes outside 0 to 4, a dump of
// a null pointer ("pData != 0"), and a malformed dump given to HexDumpToVector.
// StringToDouble lets BadLexicalCast through.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils
{
    // Writes the decimal text and a terminator; false, writing nothing, when
    // buffSize is below 12 (sign, ten digits, terminator).
    bool IntToString(int value, char* buff, std::size_t buffSize);
    // "0" characters put in front (of the sign too) until minLength is reached.
    std::string IntToString(int value, int minLength);
    // "+" in front of a positive value.
    std::string IntToStringSign(int value);

    // Lower-case digits without leading zeros, at least 2 * minAddBytes of them,
    // "0x" first with add0xPrefix. False, writing nothing, when buffSize is
    // below 9 (11 with the prefix) or minAddBytes is outside 0 to 4.
    bool IntToHexString(std::uint32_t value, char* buff, std::size_t buffSize, bool add0xPrefix, int minAddBytes);
    std::string IntToHexString(std::uint32_t value, bool add0xPrefix, int minAddBytes);

    // Two lower-case digits per byte, one blank between bytes. When maxBytes is
    // not 0 and below size only maxBytes bytes are shown, followed by a blank
    // and cutMark. out is replaced.
    void DumpToHexString(const void* pData, std::size_t size, std::string& out, std::size_t maxBytes,
                         const std::string& cutMark);
    // The cut mark is "(...)".
    std::string DumpToHexString(const void* pData, std::size_t size, std::size_t maxBytes);
    // An empty vector gives the empty text.
    void DumpToHexString(const std::vector<std::uint8_t>& data, std::string& out);
    // An empty vector throws std::out_of_range.
    std::string DumpToHexString(const std::vector<std::uint8_t>& data);

    // The inverse of an uncut dump; digits of either case, one trailing blank
    // allowed. Anything else is fatal: feed it only dumps this module wrote.
    std::vector<std::uint8_t> HexDumpToVector(const std::string& s);

    // An optional "-" and one or more decimal digits, nothing else, within
    // int's range. out is 0 after a null or empty text; after a non-digit or
    // a digit that would leave the range, it keeps the digits read so far
    // without the sign.
    bool StringToInt(const char* p, int& out);
    bool StringToInt(const std::string& s, int& out);
    // The same syntax within unsigned int's range (0 to 4294967295); out is
    // written only on success. A negative text is refused unless allowNegative,
    // and then must lie within int's range and is taken modulo 2^32 ("-1"
    // gives 4294967295). "-0" is 0 either way.
    bool StringToInt(const std::string& s, unsigned int& out, bool allowNegative);

    // 0 to 15 for a hexadecimal digit of either case, -1 otherwise.
    int HexCharToInt(char c);
    // At most 8 digits of either case; with requirePrefix the text starts with
    // "0x" (lower-case x) and at least one character follows. With digitCount
    // above 0 reading stops with true after that many digits; otherwise every
    // character must be a digit. out is updated digit by digit.
    bool HexStringToInt(const char* p, std::uint32_t& out, bool requirePrefix, int digitCount);
    bool HexStringToInt(const std::string& s, std::uint32_t& out, bool requirePrefix);

    // For unsigned decimal numbers with "." or "," as the separator: the text is
    // trimmed; the first run of non-digits is taken as the separator; whatever
    // does not read as a number ends it. Independent of the process's locale.
    double StringToDouble(const std::string& text);
    // Each character narrowed to its low 8 bits first.
    double StringToDouble(const std::wstring& text);
}
