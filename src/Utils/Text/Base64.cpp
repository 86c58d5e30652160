/*
 * Encodes bytes as Base64 and decodes them again, both by way of 24-bit groups: three bytes on one
 * side, four 6-bit digits on the other. Encode looks digits up in base64_chars; Decode uses the
 * reverse table that MakeDecodeTable derives from the same string, so the two cannot disagree. An
 * unacceptable character leaves Decode through ThrowForeign, and the bytes gathered so far are
 * lost.
 */
#include "Utils/Text/Base64.h"

#include <array>
#include <cstdio>

#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace Utils
{
    const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    namespace
    {
        // Both marks are negative, so they cannot be mistaken for a digit value, 0 to 63.
        const int c_blank = -1;
        const int c_foreign = -2;

        std::array<int, 256> MakeDecodeTable()
        {
            std::array<int, 256> table;
            table.fill(c_foreign);
            for (std::size_t i = 0; i < base64_chars.size(); ++i)
                table[static_cast<unsigned char>(base64_chars[i])] = static_cast<int>(i);
            for (char c : {' ', '\t', '\r', '\n'})
                table[static_cast<unsigned char>(c)] = c_blank;
            return table;
        }

        [[noreturn]] void ThrowForeign(unsigned char c, std::size_t offset)
        {
            // Room for the longest message: 87 characters with a 20-digit offset, and the
            // terminator.
            char text[96];
            std::snprintf(text, sizeof(text),
                          "Base64 text holds a character outside the alphabet: 0x%02X at offset %zu",
                          static_cast<unsigned>(c), offset);
            ESS::DoExceptionPayload<Base64::DecodeError>(ESS_LOCATION, ESS::ToWide(text), boost::any());
        }
    } // namespace

    std::string Base64::Encode(const void* pData, std::uint32_t length)
    {
        const unsigned char* p = static_cast<const unsigned char*>(pData);
        std::string out;
        // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
        out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
        std::uint32_t i = 0;
        for (; i + 3 <= length; i += 3)
        {
            // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
            const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
            out += base64_chars[(v >> 18) & 0x3f];
            out += base64_chars[(v >> 12) & 0x3f];
            out += base64_chars[(v >> 6) & 0x3f];
            out += base64_chars[v & 0x3f];
        }
        const std::uint32_t rest = length - i;
        if (rest != 0)
        {
            // Absent bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
            const std::uint32_t v = (p[i] << 16) | (rest == 2 ? (p[i + 1] << 8) : 0);
            out += base64_chars[(v >> 18) & 0x3f];
            out += base64_chars[(v >> 12) & 0x3f];
            out += (rest == 2) ? base64_chars[(v >> 6) & 0x3f] : '=';
            out += '=';
        }
        return out;
    }

    ByteArray Base64::Decode(const std::string& text)
    {
        static const std::array<int, 256> c_table = MakeDecodeTable();

        // Every four accepted characters give three bytes, and blanks only
        // lower the count: three quarters of the length always suffice.
        ByteArray out(std::size_t(0), std::uint8_t(0), text.size() / 4 * 3 + (text.size() % 4) * 3 / 4);
        std::uint32_t quad = 0;
        int count = 0;
        for (std::size_t i = 0; i < text.size() && text[i] != '='; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            const int v = c_table[c];
            // A blank leaves quad and count alone, so a group may run on across a line break.
            if (v == c_blank)
                continue;
            if (v == c_foreign)
                ThrowForeign(c, i);
            quad = (quad << 6) | static_cast<std::uint32_t>(v);
            if (++count == 4)
            {
                const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(quad >> 16),
                                               static_cast<std::uint8_t>(quad >> 8), static_cast<std::uint8_t>(quad)};
                out.Append(bytes, 3, false);
                quad = 0;
                count = 0;
            }
        }
        if (count >= 2)
        {
            // Moves a short group to where a full one would have its bits: "TQ" is 19 and 16, so
            // 0x4D0, and shifted by 12 it is 0x4D0000, whose top byte is "M". Two digits give one
            // byte and three give two; the bits left over are dropped unchecked.
            quad <<= 6 * (4 - count);
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(quad >> 16), static_cast<std::uint8_t>(quad >> 8)};
            out.Append(bytes, static_cast<std::size_t>(count - 1), false);
        }
        return out;
    }
} // namespace Utils
