/*
 * Checks UpdateCRC32 against fixed check values, against a slow bitwise reference and against
 * itself with the data cut into pieces. The caller passes the register in and gets it back, and
 * the final inversion is a separate flag. That split is what makes chaining work: pieces before
 * the last must leave the register uninverted. Test data comes from a seeded generator, so a
 * failure repeats with the same bytes.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/Archive/Crc32.h"

namespace
{
    using Utils::UpdateCRC32;

    // Bit by bit, straight from the definition: reflected polynomial, the
    // register taken as it is and inverted only when asked.
    std::uint32_t ReferenceCrc(const std::uint8_t* data, std::size_t size, std::uint32_t reg, bool invert)
    {
        for (std::size_t i = 0; i < size; ++i)
        {
            reg ^= data[i];
            // Eight steps use up the byte from its low bit. With register 0 and byte 1, the first
            // step gives 0xEDB88320 and the other seven turn it into 0x77073096, the value
            // expected for that byte further down.
            for (int bit = 0; bit < 8; ++bit)
                reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        }
        return invert ? ~reg : reg;
    }

    std::vector<std::uint8_t> Bytes(std::size_t size, std::uint32_t seed)
    {
        std::vector<std::uint8_t> res(size);
        for (std::uint8_t& b : res)
        {
            // Unsigned arithmetic wraps at 2^32 by definition. The top byte is taken because the
            // low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        return res;
    }

    std::uint32_t StandardCrc(const std::string& text)
    {
        // Starting from all ones and inverting at the end maps empty text to 0, as the last row of
        // the table below expects.
        return UpdateCRC32(text.data(), static_cast<std::int32_t>(text.size()), 0xFFFFFFFF, true);
    }

    TEST(Crc32Test, StandardCrcMatchesKnownCheckValues)
    {
        struct Case
        {
            std::string text;
            std::uint32_t crc;
        };
        // Starts with a zero byte, so the length has to bound the data, not a terminator.
        std::string zeroTo31;
        for (int i = 0; i < 32; ++i)
            zeroTo31.push_back(static_cast<char>(i));
        const Case cases[] = {
            {"123456789", 0xCBF43926},
            {zeroTo31, 0x91267E8A},
            {"a", 0xE8B7BE43},
            {"The quick brown fox jumps over the lazy dog", 0x414FA339},
            {"", 0x00000000},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.crc, StandardCrc(c.text)) << c.text;

        // The register before the final inversion.
        EXPECT_EQ(0x6ED98175u, UpdateCRC32(zeroTo31.data(), 32, 0xFFFFFFFF, false));
    }

    // One byte from the register 0 gives the byte's entry of the standard table.
    TEST(Crc32Test, SingleByteFromZeroIsTheTableEntry)
    {
        std::uint8_t b = 1;
        EXPECT_EQ(0x77073096u, UpdateCRC32(&b, 1, 0, false));
        b = 255;
        EXPECT_EQ(0x2D02EF8Du, UpdateCRC32(&b, 1, 0, false));
        for (int i = 0; i < 256; ++i)
        {
            b = static_cast<std::uint8_t>(i);
            ASSERT_EQ(ReferenceCrc(&b, 1, 0, false), UpdateCRC32(&b, 1, 0, false)) << i;
        }
    }

    TEST(Crc32Test, AnyRegisterAndInversionMatchTheBitwiseDefinition)
    {
        const std::uint32_t registers[] = {0x00000000, 0xFFFFFFFF, 0x00000001, 0x12345678, 0xDEADBEEF, 0x80000000};
        // Sizes 1, 3 and 7 stay below an eight-byte word, 8 and 64 fill whole words, and 1500 and
        // 65541 leave rests of 4 and 5 bytes, so code that works in larger steps has its tail
        // checked too.
        const std::size_t sizes[] = {1, 3, 7, 8, 64, 1500, 65536 + 5};
        for (std::size_t size : sizes)
        {
            // One byte of headroom: the data also starts off alignment.
            const std::vector<std::uint8_t> data = Bytes(size + 1, static_cast<std::uint32_t>(size));
            for (std::size_t offset : {std::size_t(0), std::size_t(1)})
            {
                for (std::uint32_t reg : registers)
                {
                    for (bool invert : {false, true})
                    {
                        ASSERT_EQ(ReferenceCrc(data.data() + offset, size, reg, invert),
                                  UpdateCRC32(data.data() + offset, static_cast<std::int32_t>(size), reg, invert))
                            << "size " << size << " offset " << offset << " reg " << std::hex << reg << " invert "
                            << invert;
                    }
                }
            }
        }
    }

    TEST(Crc32Test, EmptyOrNegativeLengthLeavesTheRegister)
    {
        const char data[] = "abc";
        for (std::int32_t length : {0, -1, -1000})
        {
            EXPECT_EQ(0x12345678u, UpdateCRC32(data, length, 0x12345678, false)) << length;
            // The inversion applies even when no byte is read: 0x12345678 becomes 0xEDCBA987.
            EXPECT_EQ(~0x12345678u, UpdateCRC32(data, length, 0x12345678, true)) << length;
            // With nothing to read, a null pointer must not be touched.
            EXPECT_EQ(0xFFFFFFFFu, UpdateCRC32(nullptr, length, 0xFFFFFFFF, false)) << length;
        }
    }

    TEST(Crc32Test, ChainedPiecesEqualOneCall)
    {
        const std::uint32_t first = UpdateCRC32("1234", 4, 0xFFFFFFFF, false);
        EXPECT_EQ(0xCBF43926u, UpdateCRC32("56789", 5, first, true));

        const std::vector<std::uint8_t> data = Bytes(70000, 7);
        const std::uint32_t whole = UpdateCRC32(data.data(), static_cast<std::int32_t>(data.size()), 0, false);
        std::uint32_t reg = 0;
        // 70000 bytes make 46 pieces of 1499 and a last one of 1046. The odd step moves the start
        // of successive pieces across alignments.
        for (std::size_t pos = 0; pos < data.size(); pos += 1499)
        {
            const std::size_t piece = std::min<std::size_t>(1499, data.size() - pos);
            reg = UpdateCRC32(data.data() + pos, static_cast<std::int32_t>(piece), reg, false);
        }
        EXPECT_EQ(whole, reg);
    }
}
