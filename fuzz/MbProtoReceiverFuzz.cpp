// Fuzz target: the control packet receiver over the media bridge command set
// and over the test command lists, fed in chunks that the input chooses.
//
// Input: byte 0 picks the list (bit 0: responses, else requests; bit 1: the
// media bridge's RequestList or RespList, else the test lists); byte 1
// gives the count n (1 to 8) of the chunk lengths that follow, each byte + 1,
// used in turn; the rest is the stream.
//
// Outcomes: packets, and ESS::Exception (CRC mismatch, oversized payload,
// BadIncomingPacket). Findings: any other exception, any fatal assertion, a
// sanitizer report, an allocation above -malloc_limit_mb, and a decoded
// record that does not survive being packed, received and packed again
// unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ESS/Exception.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackReceiver.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "FatalAsFinding.h"

namespace
{
    bool SameBytes(const Utils::ByteArray& a, const Utils::ByteArray& b)
    {
        return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
    }

    // The packet's record packed again; must read back as a packet.
    Utils::ByteArray Repack(const MbProtocol::Packet& p)
    {
        return MbProtocol::MakePacket(p.Header(), *p.Data());
    }

    boost::shared_ptr<MbProtocol::Packet> ReadBack(const MbProtocol::CommandList& list, const Utils::ByteArray& bytes)
    {
        MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion, list);
        receiver.Put(bytes);
        const boost::shared_ptr<MbProtocol::Packet> p = receiver.PeekPacket(); // any exception: a finding
        if (!p || receiver.BufferSize() != 0)
            std::abort();
        return p;
    }

    void Check(const MbProtocol::CommandList& list, const MbProtocol::Packet& p)
    {
        if (!p.Data() || p.CommandType() != list.At(p.Header().cmd).m_name)
            std::abort();
        const Utils::ByteArray first = Repack(p);
        const Utils::ByteArray second = Repack(*ReadBack(list, first));
        if (!SameBytes(first, second))
            std::abort();
    }

    void Drain(const MbProtocol::CommandList& list, MbProtocol::PackReceiver& receiver)
    {
        for (;;)
        {
            try
            {
                const boost::shared_ptr<MbProtocol::Packet> p = receiver.PeekPacket();
                if (!p)
                    return;
                Check(list, *p);
            }
            catch (const ESS::Exception&)
            {
                // Refused header or packet: the receiver goes on behind it.
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();
    static const MbProtoTest::Requests g_requests;
    static const MbProtoTest::Responses g_responses;
    static const MediaBridgeControl::RequestList g_mbRequests;
    static const MediaBridgeControl::RespList g_mbResponses;
    static const MbProtocol::CommandList* const g_lists[] = {&g_requests, &g_responses, &g_mbRequests, &g_mbResponses};

    if (size < 2)
        return 0;
    const MbProtocol::CommandList& list = *g_lists[data[0] & 3];
    const std::size_t lengthCount = std::min<std::size_t>(data[1] % 8 + 1, size - 2);
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < lengthCount; ++i)
        lengths.push_back(std::size_t(data[2 + i]) + 1);
    if (lengths.empty())
        lengths.push_back(1);

    const std::uint8_t* stream = data + 2 + lengthCount;
    const std::size_t streamSize = size - 2 - lengthCount;
    MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion, list);
    std::size_t put = 0;
    for (std::size_t offset = 0, i = 0; offset < streamSize; ++i)
    {
        const std::size_t length = std::min(lengths[i % lengths.size()], streamSize - offset);
        receiver.Put(Utils::ByteArray(stream + offset, length));
        offset += length;
        put += length;
        Drain(list, receiver);
        if (receiver.BufferSize() > put)
            std::abort();
    }
    return 0;
}
