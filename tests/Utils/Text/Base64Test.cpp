/*
 * Runs the Base64 encoder and decoder against fixed pairs, a shared case table and round trips.
 * The helpers turn the byte arrays and pointer-with-length arguments of the interface into
 * strings, so that results can be compared directly. Rejected input is checked through the message
 * of the DecodeError, which has to name the character and its offset.
 */
#include "Utils/Text/Base64.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/Text/Base64Cases.h"

namespace
{
    using Utils::Base64;

    // Empty arrays are answered here and are not passed to ByteArrayToString.
    std::string DecodedText(const Utils::ByteArray& ba)
    {
        return ba.IsEmpty() ? std::string() : Utils::ByteArrayToString(ba);
    }

    std::string EncodeText(const std::string& bytes)
    {
        return Base64::Encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    TEST(Base64Test, EncodesGroupsWithPadding)
    {
        const struct
        {
            std::string bytes;
            std::string text;
        } cases[] = {
            {"", ""},
            {"A", "QQ=="},
            {"AB", "QUI="},
            {"ABC", "QUJD"},
            {"ABCD", "QUJDRA=="},
            {std::string("\x00\xff\x00\x7f", 4), "AP8Afw=="},
            {"\xfb\xff\xbf", "+/+/"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(EncodeText(c.bytes), c.text) << c.text;
    }

    TEST(Base64Test, EncodesLongInputOnOneLine)
    {
        // 300 bytes are exactly 100 groups of three, so the text has 100 * 4 = 400 characters and
        // needs no "=".
        const std::string bytes(300, '\x5a');
        const std::string text = EncodeText(bytes);
        EXPECT_EQ(text.size(), 400u);
        EXPECT_EQ(text.find_first_of("\r\n="), std::string::npos);
    }

    TEST(Base64Test, DecodesTheCaseTable)
    {
        for (const Base64Test::DecodeCase& c : Base64Test::DecodeCases())
        {
            SCOPED_TRACE(c.name);
            if (c.badOffset == Base64Test::c_decodes)
            {
                const Utils::ByteArray ba = Base64::Decode(c.text);
                // Text that decodes to nothing, such as "" or "Q", must still give an array that
                // is not null.
                ASSERT_FALSE(ba.IsNull());
                EXPECT_EQ(DecodedText(ba), c.bytes);
                // Four characters carry three bytes, so the text length bounds the buffer: "QQ=="
                // allows 3 bytes, and "Q" allows 1 * 3 / 4 = 0.
                EXPECT_LE(ba.Capacity(), c.text.size() * 3 / 4);
            }
            else
            {
                try
                {
                    Base64::Decode(c.text);
                    ADD_FAILURE() << "decoded";
                }
                catch (const Base64::DecodeError& e)
                {
                    const std::wstring at = L"at offset " + std::to_wstring(c.badOffset);
                    EXPECT_NE(e.Message().find(L"outside the alphabet"), std::wstring::npos) << e.what();
                    // Compared with the end of the message, so an expected offset 4 is not
                    // satisfied by 40.
                    EXPECT_EQ(e.Message().substr(e.Message().size() - at.size()), at) << e.what();
                }
            }
        }
    }

    TEST(Base64Test, NamesTheRejectedCharacter)
    {
        try
        {
            // Where char is signed this byte is negative; it must be shown as 0xC3, without sign
            // extension.
            Base64::Decode("QUJD\xc3");
            FAIL() << "decoded";
        }
        catch (const Base64::DecodeError& e)
        {
            EXPECT_EQ(e.Message(), L"Base64 text holds a character outside the alphabet: 0xC3 at offset 4");
        }
    }

    TEST(Base64Test, EveryByteValueRoundTripsAtEveryLength)
    {
        std::string bytes;
        for (int i = 0; i < 256; ++i)
            bytes += static_cast<char>(i);
        for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 255u, 256u})
        {
            // Takes the tail of the 256 values, so short parts use the high bytes: length 2 gives
            // 0xFE 0xFF. The lengths cover all three remainders modulo 3, hence every form of
            // padding.
            const std::string part = bytes.substr(256 - length);
            EXPECT_EQ(DecodedText(Base64::Decode(EncodeText(part))), part) << length;
        }
    }

    TEST(Base64Test, AlphabetIsTheStandardOne)
    {
        ASSERT_EQ(Utils::base64_chars.size(), 64u);
        EXPECT_EQ(Utils::base64_chars.substr(0, 26), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        EXPECT_EQ(Utils::base64_chars.substr(26, 26), "abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(Utils::base64_chars.substr(52), "0123456789+/");
    }
} // namespace
