/*
 * Checks UpdateCRC32 over the 32 bytes 0 to 31, started from 0xFFFFFFFF, against a fixed value.
 * The expected result is the inverted register: 0x6ED98175 with all bits flipped is 0x91267E8A.
 */
#include <cstdint>
#include <vector>

#include "ESS/TutAssert.h"
#include "Utils/Archive/Crc32.h"
#include "Utils/SelfTests/SelfTests.h"

namespace Utils
{
    void TestRawCrc32()
    {
        std::vector<std::uint8_t> data;
        for (std::uint8_t i = 0; i < 32; ++i)
            data.push_back(i);
        // The register before the final inversion is 0x6ED98175.
        const std::uint32_t rawCrc = UpdateCRC32(data.data(), std::int32_t(data.size()), 0xFFFFFFFF, true);
        TUT_ASSERT(rawCrc == 0x91267e8a);
    }
}
