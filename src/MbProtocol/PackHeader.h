#pragma once

// The control packet header: 25 bytes in front of every payload.
//
//   offset size field              (multi-byte fields big-endian)
//   0      1    isRequest          1 request, 0 response; non-zero reads as request
//   1      4    cmd                the record type's command number
//   5      4    contextToDispatch  the receiver's dispatch context
//   9      4    contextToReply     the sender's context for answers
//   13     4    ver                protocol version, c_protoVersion
//   17     4    payloadSize        payload bytes behind the header, unsigned
//   21     4    headerCrc          CRC-32 (zlib's) of bytes 0 to 16
//
// The CRC leaves payloadSize and the payload out: the stream below is trusted
// for integrity. A receiver refuses a payloadSize above c_maxPayloadSize
// before buffering anything for it: a larger count can only come from a
// broken or hostile peer that would otherwise make the receiver hold up to
// 4 GiB. A sender refuses to build such a packet (MakePacket.h), so a record
// too big (a long SpkMp3Binary) never costs the link.
//
// Stateless functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "MbProtocol/CommandId.h"

namespace MbProtocol
{
    const int c_protoVersion = 1;

    const std::uint32_t c_maxPayloadSize = 4 * 1024 * 1024;

    // The logical header: the five fields the CRC covers.
    struct PackHeader
    {
        std::int8_t isRequest = 0;
        CommandId cmd{0};
        ContextId contextToDispatch = 0;
        ContextId contextToReply = 0;
        std::int32_t ver = 0;
    };

    // The header as it travels.
    struct StreamPackHeader : PackHeader
    {
        std::uint32_t payloadSize = 0;
        std::uint32_t headerCrc = 0;
    };

    using HeaderBytes = std::array<std::uint8_t, 25>;

    // The largest packet a peer may send: a header and the largest payload.
    const std::size_t c_maxPacketSize = std::tuple_size<HeaderBytes>::value + c_maxPayloadSize;

    // 25: the length of a serialized header.
    std::size_t HeaderSize();

    // The CRC of the five logical fields as serialized.
    std::uint32_t HeaderCrc(const PackHeader& header);

    // All seven fields, headerCrc computed here.
    HeaderBytes MakeHeader(const PackHeader& header, std::uint32_t payloadSize);

    // The seven fields as they are in bytes; checks nothing.
    StreamPackHeader ParseHeader(const HeaderBytes& bytes);

    // Why a payload over c_maxPayloadSize is refused, by the receiver and by
    // the sender alike: "Payload size too big: actual(<size>) > limit(<limit>)".
    std::wstring PayloadTooBigText(std::uint64_t payloadSize);
}
