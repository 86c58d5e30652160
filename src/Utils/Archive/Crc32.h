#pragma once

// The CRC-32 of the wire formats: the reflected CRC-32 with the IEEE 802.3
// polynomial (0xEDB88320 in its reflected form), the one zlib computes.
//
// The register is taken and returned as the formats define it: the start
// value is used unchanged (not inverted on entry) and the result is inverted
// only when asked. The standard CRC-32 of a buffer is therefore
// UpdateCRC32(data, size, 0xFFFFFFFF, true); over several pieces, pass each
// result on as the next register and invert on the last piece only:
//
//     std::uint32_t reg = Utils::UpdateCRC32(head, headSize, 0xFFFFFFFF, false);
//     const std::uint32_t crc = Utils::UpdateCRC32(body, bodySize, reg, true);
//
// Stateless, no allocation; any thread. Nothing is fatal.

#include <cstdint>

namespace Utils
{
    // A length of 0 or less leaves the register as it is (still inverted
    // when invert is set); data may then be null.
    std::uint32_t UpdateCRC32(const void* data, std::int32_t length, std::uint32_t crc, bool invert);
}
