/*
 * Converts packet headers between fields and their 25 bytes. PutLogical is the one place that lays
 * out the five logical fields, and both MakeHeader and HeaderCrc use it, so a CRC recomputed from
 * a parsed header can be compared with the received one. Parsing reads the same offsets back
 * without judging the values.
 */
#include "MbProtocol/PackHeader.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Utils/Archive/Crc32.h"

namespace MbProtocol
{
    namespace
    {
        // One byte for isRequest plus four fields of four bytes; payloadSize starts right behind,
        // at offset 17.
        const std::size_t c_crcCovered = 17;

        void PutBe32(std::uint8_t* p, std::uint32_t value)
        {
            // The casts keep the low byte: 0x01020304 is stored as 01 02 03 04 on a host of either
            // byte order.
            p[0] = static_cast<std::uint8_t>(value >> 24);
            p[1] = static_cast<std::uint8_t>(value >> 16);
            p[2] = static_cast<std::uint8_t>(value >> 8);
            p[3] = static_cast<std::uint8_t>(value);
        }

        std::uint32_t GetBe32(const std::uint8_t* p)
        {
            // Each byte is widened to unsigned before shifting; promoted to int, a byte of 0x80 or
            // more shifted by 24 would reach the sign bit.
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }

        // The first c_crcCovered bytes.
        void PutLogical(const PackHeader& header, std::uint8_t* p)
        {
            p[0] = static_cast<std::uint8_t>(header.isRequest);
            PutBe32(p + 1, static_cast<std::uint32_t>(header.cmd.Value()));
            PutBe32(p + 5, static_cast<std::uint32_t>(header.contextToDispatch));
            PutBe32(p + 9, static_cast<std::uint32_t>(header.contextToReply));
            PutBe32(p + 13, static_cast<std::uint32_t>(header.ver));
        }
    }

    std::size_t HeaderSize()
    {
        // Measured once from a real header, on the first call.
        static const std::size_t size = MakeHeader(PackHeader(), 0).size();
        return size;
    }

    std::uint32_t HeaderCrc(const PackHeader& header)
    {
        std::uint8_t bytes[c_crcCovered];
        PutLogical(header, bytes);
        return Utils::UpdateCRC32(bytes, c_crcCovered, 0xFFFFFFFF, true);
    }

    HeaderBytes MakeHeader(const PackHeader& header, std::uint32_t payloadSize)
    {
        HeaderBytes bytes;
        PutLogical(header, bytes.data());
        PutBe32(bytes.data() + 17, payloadSize);
        // Runs over bytes PutLogical has already written, with the same seed and flag as
        // HeaderCrc; changing either call alone would make the two disagree.
        PutBe32(bytes.data() + 21, Utils::UpdateCRC32(bytes.data(), c_crcCovered, 0xFFFFFFFF, true));
        return bytes;
    }

    StreamPackHeader ParseHeader(const HeaderBytes& bytes)
    {
        const std::uint8_t* p = bytes.data();
        StreamPackHeader header;
        // Keeps all eight bits, so a byte such as 2 goes back into HeaderCrc unchanged instead of
        // being reduced to 1.
        header.isRequest = static_cast<std::int8_t>(p[0]);
        header.cmd = CommandId(static_cast<std::int32_t>(GetBe32(p + 1)));
        header.contextToDispatch = static_cast<std::int32_t>(GetBe32(p + 5));
        header.contextToReply = static_cast<std::int32_t>(GetBe32(p + 9));
        header.ver = static_cast<std::int32_t>(GetBe32(p + 13));
        header.payloadSize = GetBe32(p + 17);
        header.headerCrc = GetBe32(p + 21);
        return header;
    }

    std::wstring PayloadTooBigText(std::uint64_t payloadSize)
    {
        // A payload one byte over reads "actual(4194305) > limit(4194304)".
        return fmt::format(L"Payload size too big: actual({}) > limit({})", payloadSize, c_maxPayloadSize);
    }
}
