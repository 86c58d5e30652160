/*
 * Turns integers and byte blocks into text and reads integers, byte dumps and doubles back.
 * Writing rests on Decimal and on the buffer form of IntToHexString, which the dumps call once per
 * byte. The integer readers end in ReadDecimal or ReadHex, which take a begin and end pointer and
 * answer bad input with false, while StringToDouble cuts its text at the separator and rebuilds it
 * for strtod_l. The one object kept between calls is the locale handle in ReadDouble.
 */
#include "Utils/Text/NumberText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

#include "ESS/Assert.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Collects digits from the lowest up and reverses them at the end; the sign is pushed last
        // so that it lands in front. The do-while yields "0" for zero, where a plain while would
        // yield an empty text.
        std::string Decimal(int value)
        {
            // Negating in unsigned arithmetic keeps the lowest int defined: -2147483648 becomes
            // 2147483648, which an int can't hold.
            std::uint32_t magnitude =
                value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
            std::string res;
            do
            {
                res.push_back(static_cast<char>('0' + magnitude % 10));
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0)
                res.push_back('-');
            std::reverse(res.begin(), res.end());
            return res;
        }

        bool IsDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        // [-]digits whose magnitude is at most positiveLimit without the sign and
        // negativeLimit with it. *pProgress, when given, follows the magnitude
        // read so far, so a failure leaves the digits before the offending one.
        bool ReadDecimal(const char* p, const char* end, std::uint32_t positiveLimit, std::uint32_t negativeLimit,
                         bool& negative, std::uint32_t& magnitude, int* pProgress)
        {
            negative = false;
            if (p == end)
                return false;
            negative = (*p == '-');
            if (negative && ++p == end)
                return false;

            const std::uint64_t limit = negative ? negativeLimit : positiveLimit;
            // 64 bits hold one step past either limit, at most 4294967295 * 10 + 9, and the check
            // after each digit stops there, so a text of any length can't overflow.
            std::uint64_t value = 0;
            for (; p != end; ++p)
            {
                if (!IsDigit(*p))
                    return false;
                value = value * 10 + static_cast<std::uint64_t>(*p - '0');
                if (value > limit)
                    return false;
                if (pProgress != nullptr)
                    *pProgress = static_cast<int>(value);
            }
            magnitude = static_cast<std::uint32_t>(value);
            return true;
        }

        // Hands out to ReadDecimal as the progress target, so "-12x" fails with 12 in it: the sign
        // is applied only on success.
        bool ReadInt(const char* p, const char* end, int& out)
        {
            out = 0;
            bool negative = false;
            std::uint32_t magnitude = 0;
            if (!ReadDecimal(p, end, 2147483647u, 2147483648u, negative, magnitude, &out))
                return false;
            out = negative ? static_cast<int>(0u - magnitude) : static_cast<int>(magnitude);
            return true;
        }

        // Empty text or a missing prefix fails before out is touched; later failures leave the
        // digits read so far in it. With digitCount 2, "1fzz" gives 0x1f and true, because the
        // rest isn't looked at, while "1" gives false.
        bool ReadHex(const char* p, const char* end, std::uint32_t& out, bool requirePrefix, int digitCount)
        {
            if (p == end)
                return false;
            if (requirePrefix)
            {
                if (end - p < 3 || p[0] != '0' || p[1] != 'x')
                    return false;
                p += 2;
            }

            out = 0;
            int digits = 0;
            for (; p != end; ++p)
            {
                // A ninth digit would push the first one out of the 32 bits, so it is refused even
                // when the first is a zero.
                const int digit = HexCharToInt(*p);
                if (digit < 0 || digits == 8)
                    return false;
                out = (out << 4) | static_cast<std::uint32_t>(digit);
                if (++digits == digitCount)
                    return true;
            }
            return digitCount <= 0;
        }

        // strtod in the "C" locale: a host may have set a comma as the decimal
        // point, and the separator here is always the "." we put in.
        double ReadDouble(const std::string& text)
        {
            // Built once, under the language's guard for local statics, and kept from then on. If
            // newlocale fails, the exception leaves it unset and the next call tries again.
            static const locale_t c_cLocale = []() {
                const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
                if (loc == static_cast<locale_t>(0))
                    throw std::bad_alloc();
                return loc;
            }();
            // With no end pointer, parsing stops silently at the first character that doesn't fit,
            // and text without a number gives 0.
            return strtod_l(text.c_str(), nullptr, c_cLocale);
        }
    }

    bool IntToString(int value, char* buff, std::size_t buffSize)
    {
        if (buffSize < 12)
            return false;
        const std::string text = Decimal(value);
        std::memcpy(buff, text.c_str(), text.size() + 1);
        return true;
    }

    std::string IntToString(int value, int minLength)
    {
        std::string res = Decimal(value);
        // The sign counts towards the length: -5 with minLength 4 becomes "00-5". Testing for
        // above 0 first keeps a negative minLength from turning into a huge size_t.
        if (minLength > 0 && res.size() < static_cast<std::size_t>(minLength))
            res.insert(0, static_cast<std::size_t>(minLength) - res.size(), '0');
        return res;
    }

    std::string IntToStringSign(int value)
    {
        return value > 0 ? "+" + Decimal(value) : Decimal(value);
    }

    // Fills digits from the lowest nibble up, pads them to the minimum width, then copies them
    // backwards. 0x1a with minAddBytes 2 collects "a", "1", "0", "0" and comes out as "001a".
    // Eight places suffice, since both the value and the padding stop at eight digits.
    bool IntToHexString(std::uint32_t value, char* buff, std::size_t buffSize, bool add0xPrefix, int minAddBytes)
    {
        if (buffSize < (add0xPrefix ? 11u : 9u) || minAddBytes < 0 || minAddBytes > 4)
            return false;

        static const char c_digits[] = "0123456789abcdef";
        char digits[8];
        int count = 0;
        do
        {
            digits[count++] = c_digits[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (count < 2 * minAddBytes)
            digits[count++] = '0';

        char* out = buff;
        if (add0xPrefix)
        {
            *out++ = '0';
            *out++ = 'x';
        }
        while (count > 0)
            *out++ = digits[--count];
        *out = '\0';
        return true;
    }

    std::string IntToHexString(std::uint32_t value, bool add0xPrefix, int minAddBytes)
    {
        // Room for "0x", eight digits and the terminator, so only minAddBytes can make the call
        // below fail.
        char buff[11];
        ESS_ASSERT(IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes));
        return buff;
    }

    void DumpToHexString(const void* pData, std::size_t size, std::string& out, std::size_t maxBytes,
                         const std::string& cutMark)
    {
        // Comes before the size test, so a null pointer is fatal even with size 0.
        ESS_ASSERT(pData != 0);
        out.clear();
        if (size == 0)
            return;

        const bool cut = (maxBytes != 0 && maxBytes < size);
        const std::size_t shown = cut ? maxBytes : size;
        out.reserve(shown * 3 + (cut ? cutMark.size() + 1 : 0));

        const auto* bytes = static_cast<const std::uint8_t*>(pData);
        char buff[9];
        for (std::size_t i = 0; i < shown; ++i)
        {
            if (i != 0)
                out.push_back(' ');
            IntToHexString(bytes[i], buff, sizeof(buff), false, 1);
            out += buff;
        }
        if (cut)
            out += " " + cutMark;
    }

    std::string DumpToHexString(const void* pData, std::size_t size, std::size_t maxBytes)
    {
        std::string out;
        DumpToHexString(pData, size, out, maxBytes, "(...)");
        return out;
    }

    void DumpToHexString(const std::vector<std::uint8_t>& data, std::string& out)
    {
        // data() of an empty vector may be null, which the pointer form treats as fatal, so this
        // case ends here.
        if (data.empty())
        {
            out.clear();
            return;
        }
        DumpToHexString(data.data(), data.size(), out, 0, "");
    }

    std::string DumpToHexString(const std::vector<std::uint8_t>& data)
    {
        std::string out;
        // at(0) does the bounds check that turns an empty vector into an exception; data() would
        // not.
        DumpToHexString(&data.at(0), data.size(), out, 0, "");
        return out;
    }

    // Walks in steps of two digits and one blank: "01 ff" yields 1 at position 0, skips the blank
    // at 2 and yields 255 at 3. Empty text gives an empty vector.
    std::vector<std::uint8_t> HexDumpToVector(const std::string& s)
    {
        std::vector<std::uint8_t> res;
        std::size_t pos = 0;
        while (pos != s.size())
        {
            ESS_ASSERT(pos < s.size());
            const std::string subs = s.substr(pos, 2);
            ESS_ASSERT(subs.size() == 2);
            std::uint32_t val = 0;
            ESS_ASSERT(HexStringToInt(subs, val, false));
            res.push_back(static_cast<std::uint8_t>(val));

            pos += 2;
            if (pos == s.size())
                break;
            ESS_ASSERT(s.at(pos) == ' ');
            ++pos;
        }
        return res;
    }

    bool StringToInt(const char* p, int& out)
    {
        if (p == nullptr)
        {
            out = 0;
            return false;
        }
        return ReadInt(p, p + std::strlen(p), out);
    }

    bool StringToInt(const std::string& s, int& out)
    {
        // The length comes from the string, so an embedded null character counts as a non-digit
        // and fails; the pointer form would end there.
        return ReadInt(s.data(), s.data() + s.size(), out);
    }

    bool StringToInt(const std::string& s, unsigned int& out, bool allowNegative)
    {
        // A negative text is an int's value taken modulo 2^32.
        bool negative = false;
        std::uint32_t magnitude = 0;
        // Without allowNegative the negative limit is 0, which lets "-0" through and refuses "-1"
        // at its first digit.
        if (!ReadDecimal(s.data(), s.data() + s.size(), 4294967295u, allowNegative ? 2147483648u : 0u, negative,
                         magnitude, nullptr))
            return false;
        out = negative ? 0u - magnitude : magnitude;
        return true;
    }

    int HexCharToInt(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool HexStringToInt(const char* p, std::uint32_t& out, bool requirePrefix, int digitCount)
    {
        if (p == nullptr)
            return false;
        return ReadHex(p, p + std::strlen(p), out, requirePrefix, digitCount);
    }

    bool HexStringToInt(const std::string& s, std::uint32_t& out, bool requirePrefix)
    {
        return ReadHex(s.data(), s.data() + s.size(), out, requirePrefix, 0);
    }

    // Cuts at the first non-digit and moves on to the next digit, so "12,5" is rebuilt as "12.5",
    // while "7 kg", with no later digit, is read as "7".
    double StringToDouble(const std::string& text)
    {
        const std::string s = TrimStr(text);
        if (s.empty())
            return 0;

        const auto sep = std::find_if_not(s.begin(), s.end(), IsDigit);
        if (sep == s.end())
            return LexicalCast<double>(s);

        const auto fraction = std::find_if(sep + 1, s.end(), IsDigit);
        if (fraction != s.end())
            return ReadDouble(std::string(s.begin(), sep) + "." + std::string(fraction, s.end()));
        return ReadDouble(std::string(s.begin(), sep));
    }

    double StringToDouble(const std::wstring& text)
    {
        std::string narrow;
        narrow.reserve(text.size());
        for (wchar_t c : text)
            narrow.push_back(static_cast<char>(static_cast<std::uint32_t>(c) & 0xFF));
        return StringToDouble(narrow);
    }
}
