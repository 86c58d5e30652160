#pragma once

// Cuts control packets out of an arbitrarily chunked byte stream. Chunk
// boundaries mean nothing: a packet may arrive in any number of chunks and a
// chunk may carry several packets.
//
//     receiver.Put(chunk);
//     while (boost::shared_ptr<Packet> p = receiver.PeekPacket())
//         Handle(*p);
//
// Chunks are queued as they are (sharing their blocks); each byte is copied
// once, into the header scratch or into the payload, which is allocated once
// at its exact size when the whole payload is there.
//
// Bad input throws out of PeekPacket and leaves the receiver at the start of
// the next header: a header whose CRC does not match or whose payloadSize is
// above c_maxPayloadSize (ESS::Exception; its 25 bytes are consumed, the
// payload it announced is not skipped since its size is not trusted), a
// packet that fails its checks or its decoding (BadIncomingPacket; header and
// payload consumed). There is no resynchronisation. A sound packet whose
// command number the list does not have is no fault: it comes out without a
// record (Packet.h).
//
// Used on one thread, that of its protocol object. The command list must
// outlive the receiver.

#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/shared_ptr.hpp>

#include "MbProtocol/PackHeader.h"
#include "MbProtocol/Packet.h"
#include "Utils/Memory/ByteArray.h"

namespace MbProtocol
{
    class CommandList;

    class PackReceiver
    {
    public:
        PackReceiver(int version, const CommandList& commands);

        PackReceiver(const PackReceiver&) = delete;
        PackReceiver& operator=(const PackReceiver&) = delete;

        // A null or empty chunk is ignored.
        void Put(const Utils::ByteArray& chunk);

        // The next complete packet, or empty while none is complete.
        boost::shared_ptr<Packet> PeekPacket();

        // Bytes received and not yet taken into a header or payload.
        std::size_t BufferSize() const { return m_bufferSize; }
        // A header was taken and its payload is not complete yet.
        bool HeaderPending() const { return static_cast<bool>(m_header); }

    private:
        boost::shared_ptr<StreamPackHeader> PeekHeader();
        void PeekPayload(std::size_t count, Utils::ByteArray& out);
        template <class TSink>
        void PeekBytes(std::size_t count, TSink sink);

        const int m_version;
        const CommandList& m_commands;
        std::size_t m_bufferSize = 0;
        std::deque<Utils::ByteArray> m_buffer; // oldest first, never an empty chunk
        std::size_t m_frontTaken = 0;          // bytes of m_buffer.front() already taken
        boost::shared_ptr<StreamPackHeader> m_header;
    };
}
