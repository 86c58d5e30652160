// Fuzz target: the control packet receiver over the media bridge command set
// and over the test command lists, fed in chunks that the input chooses.
//
// Input: byte 0 picks the list (bit 0: responses, else requests; bit 1: the
// media bridge's RequestList or RespList, else the test lists); byte 1
// gives the count n (1 to 8) of the chunk lengths that follow, each byte + 1,
// used in turn; the rest is the stream.
//
// Outcomes: packets (without a record when their command is not in the
// list), and ESS::Exception (CRC mismatch, oversized payload,
// BadIncomingPacket). Findings: any other exception, any fatal assertion, a
// sanitizer report, an allocation above -malloc_limit_mb, a decoded record
// that does not survive being packed, received and packed again unchanged,
// a packet without a record whose command the list has, and one whose header
// and payload do not come back as they were when framed again.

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
#include "MbProtocol/PackHeader.h"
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

    bool InList(const MbProtocol::CommandList& list, MbProtocol::CommandId cmd)
    {
        return cmd.Value() >= 0 && static_cast<std::size_t>(cmd.Value()) < list.Count();
    }

    bool SameHeader(const MbProtocol::PackHeader& a, const MbProtocol::PackHeader& b)
    {
        return a.isRequest == b.isRequest && a.cmd.Value() == b.cmd.Value() &&
               a.contextToDispatch == b.contextToDispatch && a.contextToReply == b.contextToReply && a.ver == b.ver;
    }

    // A command the list does not have: no record, and the same header and
    // payload when framed again.
    void CheckUnknown(const MbProtocol::CommandList& list, const MbProtocol::Packet& p)
    {
        if (InList(list, p.Header().cmd) || !p.CommandType().empty())
            std::abort();
        const MbProtocol::HeaderBytes header =
            MbProtocol::MakeHeader(p.Header(), static_cast<std::uint32_t>(p.Payload().Size()));
        Utils::ByteArray framed(header.data(), header.size(), header.size() + p.Payload().Size());
        if (p.Payload().Size() != 0)
            framed.Append(p.Payload().Data(), p.Payload().Size(), false);
        const boost::shared_ptr<MbProtocol::Packet> back = ReadBack(list, framed);
        if (back->Data() || !SameHeader(back->Header(), p.Header()) || !SameBytes(back->Payload(), p.Payload()))
            std::abort();
    }

    void Check(const MbProtocol::CommandList& list, const MbProtocol::Packet& p)
    {
        if (!p.Data())
        {
            CheckUnknown(list, p);
            return;
        }
        if (!InList(list, p.Header().cmd) || p.CommandType() != list.At(p.Header().cmd).m_name)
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
