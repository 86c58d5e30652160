/*
 * Queues incoming chunks and turns them into packets in two steps, header first and payload
 * second. The parsed header is kept between calls, so a call that finds too few payload bytes is
 * resumed by a later one. Both steps draw on one routine that consumes what it reads, despite the
 * Peek in the names.
 */
#include "MbProtocol/PackReceiver.h"

#include <algorithm>
#include <string>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"

namespace MbProtocol
{
    PackReceiver::PackReceiver(int version, const CommandList& commands) : m_version(version), m_commands(commands)
    {
    }

    void PackReceiver::Put(const Utils::ByteArray& chunk)
    {
        if (chunk.IsEmpty())
            return;
        m_buffer.push_back(chunk);
        m_bufferSize += chunk.Size();
    }

    boost::shared_ptr<Packet> PackReceiver::PeekPacket()
    {
        // A header kept from an earlier call is reused: its bytes have already left the queue and
        // cannot be read again.
        if (!m_header)
        {
            if (m_bufferSize < HeaderSize())
                return boost::shared_ptr<Packet>();
            m_header = PeekHeader();
        }

        const std::uint32_t payloadSize = m_header->payloadSize;
        // The header's bytes are already off the count, so this compares payload bytes only. A
        // payloadSize of 0 passes at once.
        if (m_bufferSize < payloadSize)
            return boost::shared_ptr<Packet>();

        Utils::ByteArray payload(std::size_t(0), std::uint8_t(0), std::size_t(payloadSize));
        PeekPayload(payloadSize, payload);
        const PackHeader header = *m_header;
        // Cleared first: a packet that fails its checks leaves the receiver at
        // the start of the next one.
        m_header.reset();
        return boost::make_shared<Packet>(m_version, header, payload, m_commands);
    }

    boost::shared_ptr<StreamPackHeader> PackReceiver::PeekHeader()
    {
        HeaderBytes headerBytes;
        std::size_t filled = 0;
        // The header may span several chunks, so the sink runs once per piece and filled marks
        // where the next piece goes.
        PeekBytes(HeaderSize(),
                  [&](const std::uint8_t* p, std::size_t n)
                  {
                      ESS_ASSERT(filled + n <= headerBytes.size());
                      std::copy(p, p + n, headerBytes.begin() + static_cast<std::ptrdiff_t>(filled));
                      filled += n;
                  });
        ESS_ASSERT(filled == HeaderSize());

        const boost::shared_ptr<StreamPackHeader> header =
            boost::make_shared<StreamPackHeader>(ParseHeader(headerBytes));
        // Checked before the size limit below, which thus judges a payloadSize the CRC has
        // confirmed.
        const std::uint32_t actual = HeaderCrc(*header);
        if (actual != header->headerCrc)
            ESS_THROW(ESS::Exception, ESS::ToWide("CRC code mismatch: actual(" + std::to_string(actual) +
                                                  ") != expected(" + std::to_string(header->headerCrc) + ")"));
        // Refused before it can be pending, so nothing is buffered toward it.
        if (header->payloadSize > c_maxPayloadSize)
            ESS_THROW(ESS::Exception, PayloadTooBigText(header->payloadSize));
        return header;
    }

    void PackReceiver::PeekPayload(std::size_t count, Utils::ByteArray& out)
    {
        PeekBytes(count, [&out](const std::uint8_t* p, std::size_t n) { out.Append(p, n, false); });
    }

    template <class TSink>
    void PackReceiver::PeekBytes(std::size_t bytesCount, TSink sink)
    {
        ESS_ASSERT(bytesCount <= m_bufferSize);
        std::size_t bytesToExtract = bytesCount;
        while (bytesToExtract != 0 && !m_buffer.empty())
        {
            const Utils::ByteArray& chunk = m_buffer.front();
            // With chunks of 10 and 30 bytes and 25 wanted, the first pass takes 10 and pops, the
            // second takes 15 and leaves m_frontTaken at 15; m_bufferSize falls from 40 to 15.
            const std::size_t available = chunk.Size() - m_frontTaken;
            const std::size_t taken = std::min(available, bytesToExtract);
            sink(chunk.Data() + m_frontTaken, taken);
            bytesToExtract -= taken;
            if (taken == available)
            {
                // Popped only after the sink has run, since the sink's pointer leads into this
                // chunk.
                m_buffer.pop_front();
                m_frontTaken = 0;
            }
            else
            {
                m_frontTaken += taken;
            }
        }
        ESS_ASSERT(bytesToExtract == 0);
        m_bufferSize -= bytesCount;
    }
}
