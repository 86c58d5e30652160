#pragma once

// A record as one complete control packet: the 25 header bytes, then the
// record's msgpack payload, built in one buffer (the payload is written behind
// the room left for the header, then only the header is copied in).
//
// The header's five fields are the caller's; only payloadSize and headerCrc
// are computed here. A record whose payload would be over c_maxPayloadSize
// throws PayloadTooBig: no receiver takes such a packet, it would only cost
// the link.

#include <algorithm>
#include <cstdint>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "MbProtocol/PackHeader.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "Utils/Memory/ByteArray.h"

namespace MbProtocol
{
    // The text is PayloadTooBigText's.
    class PayloadTooBig : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    template <class T>
    Utils::ByteArray MakePacket(const PackHeader& header, T& record)
    {
        Utils::ByteArray serealizedData(HeaderSize(), 0, HeaderSize());
        QmMeta::QmMetaMsgpackSerializer::Serialize(record, serealizedData);
        ESS_ASSERT(serealizedData.Size() >= HeaderSize());
        if (serealizedData.Size() - HeaderSize() > c_maxPayloadSize)
            ESS_THROW(PayloadTooBig, PayloadTooBigText(serealizedData.Size() - HeaderSize()));

        const HeaderBytes headerBytes =
            MakeHeader(header, static_cast<std::uint32_t>(serealizedData.Size() - HeaderSize()));
        ESS_ASSERT(headerBytes.size() == HeaderSize());
        std::copy(headerBytes.begin(), headerBytes.end(), serealizedData.Data());
        return serealizedData;
    }
}
