#pragma once

// One packet of the session transport, its wire form and the stream parser
// that finds packets in the bytes a packet channel delivers in arbitrary
// chunks.
//
// Wire form: a 32-byte header, every integer big-endian, then the data.
//
//     offset size  field
//      0      4    magic 45 00 6F A9
//      4      8    source id
//     12      4    session id
//     16      2    packet number
//     18      2    command (StlCmd value; any 16-bit value is carried)
//     20      4    data size
//     24      4    CRC-32 of the data; 0 without data
//     28      4    CRC-32 of header bytes 0..27
//     32      n    data
//
// Both CRCs are the standard (zlib) CRC-32.
//
// Threads: a packet is a plain value. A parser belongs to one connection and
// is used only on that connection's message thread; it holds no lock.
//
// Fatal: serializing a packet whose data does not hold m_dataSize bytes
// ("p.m_data.Size() == p.m_dataSize"); an empty chunk ("!data.IsEmpty()").
// Bytes from the wire are never fatal: what does not parse is skipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"

namespace SessTranspLayer
{
    // nonInitialize is never sent; a received one produces no event.
    class StlCmd : public Utils::ComparableT<StlCmd>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(StlCmd, (cmdConnect, 0), (cmdConnected, 1), (cmdDisc, 2), (cmdDisconnected, 3),
                               (cmdPing, 4), (cmdPong, 5), (cmdData, 6), (nonInitialize, 7))
    };

    // The command's name from the StlCmd table, or its decimal number for a
    // value outside it (the wire carries any 16-bit value), so that naming a
    // received command never throws.
    std::string StlCmdName(std::uint16_t cmd);

    struct StlPacket
    {
        static constexpr std::uint32_t c_magic = 0x45006FA9;
        static constexpr std::size_t c_headerSize = 32;

        // No data, every number 0; the parser fills one from a header.
        StlPacket() = default;

        // A packet for sending. The data block is shared, not copied; its
        // size is kept to 32 bits.
        StlPacket(std::uint64_t srcId, std::uint32_t sessionId, std::uint16_t num, StlCmd::EnumType cmd,
                  const Utils::ByteArray& data);

        // "Cmd:cmdPing, SessionId:77, num:3, sz:0"
        std::string ToLogString() const;

        std::uint32_t m_magic = c_magic;
        std::uint64_t m_srcId = 0;
        std::uint32_t m_sessionId = 0;
        std::uint16_t m_num = 0;
        // The raw wire value: a received packet may carry a number outside
        // the StlCmd table, which StlCmd::EnumType cannot hold.
        std::uint16_t m_cmd = 0;
        std::uint32_t m_dataSize = 0;
        // 0 without data in a packet built for sending; as read from the wire otherwise.
        std::uint32_t m_dataCrc = 0;
        // As read from the wire; 0 in a packet built for sending.
        std::uint32_t m_headerCrc = 0;
        // Null or empty without data.
        Utils::ByteArray m_data;
    };

    class StlPacketSerializer
    {
    public:
        // The largest data size the parser accepts from a header. A header
        // announcing more is treated like one whose CRC fails, so that a
        // corrupt or hostile size neither stalls the stream nor makes it
        // buffer without bound. Above the largest control-protocol packet
        // (4 MiB payload and its header); unrelated to the connection's
        // maximum packet size, which only slices packets for sending.
        static constexpr std::uint32_t c_maxDataSize = 8 * 1024 * 1024;

        struct ParseResult
        {
            boost::optional<StlPacket> m_packet;
            // Bytes this call dropped while searching.
            std::size_t m_skipped = 0;
        };

        // The packet's wire bytes, in a block of exactly their size. The
        // header CRC is computed here; m_headerCrc is not used.
        static Utils::ByteArray Serialize(const StlPacket& p);

        // Appends the chunk to the bytes kept from earlier calls and returns
        // the first packet that passes both CRC checks, if any, with the
        // number of bytes dropped before it in this call. Bytes behind that
        // packet stay buffered for the next call. An unfinished packet waits
        // without limit for its remaining bytes (the caller bounds the wait).
        //
        // Once a packet's header has passed its checks, its data goes
        // straight into a block of exactly the announced size (at most
        // c_maxDataSize), which becomes the packet's data: a packet that
        // arrives in many slices is copied once, and the parser holds the
        // packet under way and a chunk's worth of bytes beside it.
        //
        // A packet whose data fails its check is searched again from its
        // magic's next byte: its bytes and the chunk's rest are copied into
        // a search block while the packet's block is still held, and the
        // search block stays until the search has passed it, beside a packet
        // found in it on its way out or the block of one that starts in it.
        // Two blocks of up to a packet's size, then: 16 MiB and a chunk at
        // the largest.
        ParseResult ProcessData(const Utils::ByteArray& data);

        // The same search over the bytes already kept, without a new chunk:
        // a chunk may hold several packets, and the caller takes each of them
        // before it waits for more. A call that finds no packet leaves
        // nothing for the next one to find or skip.
        ParseResult ProcessBuffered();

        // Forgets the buffered bytes, so that the next session starts with an
        // empty stream.
        void Reset();

        // Bytes kept for the next call.
        std::size_t BufferedSize() const;

        // The memory those bytes keep: the packet under way's block of its
        // announced size and its header; else the whole block the kept
        // bytes lie in (the end of a chunk keeps all of the chunk).
        std::size_t HeldSize() const;

    private:
        // The received bytes from m_offset on are not yet consumed; null
        // when there are none. It may share the block of the last chunk
        // given to ProcessData and then is only read until a copy of its own
        // is made.
        Utils::ByteArray m_buffer;
        // Bytes at the front of m_buffer already taken or skipped: packets
        // taken one by one from a chunk cost no copy of the rest each.
        std::size_t m_offset = 0;
        // The packet whose data is under way: its header, and its data so
        // far in a block of capacity m_dataSize; null when there is none
        // (then m_header and m_dataSize mean nothing). While it is not
        // null, m_buffer is.
        std::array<std::uint8_t, StlPacket::c_headerSize> m_header{};
        std::uint32_t m_dataSize = 0;
        Utils::ByteArray m_data;
    };
}
