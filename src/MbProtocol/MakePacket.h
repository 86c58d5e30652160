#pragma once

// A record as one complete control packet: the 25 header bytes, then the
// record's msgpack payload, built in one buffer (the payload is written behind
// the room left for the header, then only the header is copied in).
//
// The header's five fields are the caller's; only payloadSize and headerCrc
// are computed here.

#include <algorithm>
#include <cstdint>

#include "ESS/Assert.h"
#include "MbProtocol/PackHeader.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "Utils/ByteArray.h"

namespace MbProtocol
{
    template <class T>
    Utils::ByteArray MakePacket(const PackHeader& header, T& record)
    {
        Utils::ByteArray serealizedData(HeaderSize(), 0, HeaderSize());
        QmMeta::QmMetaMsgpackSerializer::Serialize(record, serealizedData);
        ESS_ASSERT(serealizedData.Size() >= HeaderSize());

        const HeaderBytes headerBytes =
            MakeHeader(header, static_cast<std::uint32_t>(serealizedData.Size() - HeaderSize()));
        ESS_ASSERT(headerBytes.size() == HeaderSize());
        std::copy(headerBytes.begin(), headerBytes.end(), serealizedData.Data());
        return serealizedData;
    }
}
