#pragma once

// A control record grown to the largest packet the protocol allows (its
// payload exactly MbProtocol::c_maxPayloadSize bytes), for the stand-ins that
// carry such a packet across the relay.
//
// Any thread.

#include <cstddef>

#include "ESS/Assert.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/PackHeader.h"

namespace PlatformSim
{
    template <class T>
    std::size_t PayloadSize(T record)
    {
        return MbProtocol::MakePacket(MbProtocol::PackHeader(), record).Size() - MbProtocol::HeaderSize();
    }

    // make(n): the record with n bytes in its one field that grows. Beyond
    // 64 KiB msgpack writes every length in the same form, so each byte more
    // there is one more in the payload.
    template <class T, class MakeFn>
    T LargestRecord(const MakeFn& make)
    {
        const std::size_t probe = 128 * 1024;
        const std::size_t overhead = PayloadSize<T>(make(probe)) - probe;
        T record = make(MbProtocol::c_maxPayloadSize - overhead);
        ESS_ASSERT(PayloadSize<T>(record) == MbProtocol::c_maxPayloadSize);
        return record;
    }
}
