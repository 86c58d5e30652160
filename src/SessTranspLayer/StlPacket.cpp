#include "SessTranspLayer/StlPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/Archive/Crc32.h"

namespace SessTranspLayer
{
    namespace
    {
        constexpr std::size_t c_magicSize = 4;
        constexpr std::size_t c_headerCrcOffset = 28;

        // The standard CRC-32 of any number of bytes (UpdateCRC32 takes at
        // most INT32_MAX at once).
        std::uint32_t Crc32(const std::uint8_t* data, std::size_t size)
        {
            constexpr std::size_t c_piece = 1u << 30;
            std::uint32_t reg = 0xFFFFFFFF;
            while (size > c_piece)
            {
                reg = Utils::UpdateCRC32(data, static_cast<std::int32_t>(c_piece), reg, false);
                data += c_piece;
                size -= c_piece;
            }
            return Utils::UpdateCRC32(data, static_cast<std::int32_t>(size), reg, true);
        }

        void Put16(std::uint8_t* p, std::uint16_t v)
        {
            p[0] = static_cast<std::uint8_t>(v >> 8);
            p[1] = static_cast<std::uint8_t>(v);
        }

        void Put32(std::uint8_t* p, std::uint32_t v)
        {
            p[0] = static_cast<std::uint8_t>(v >> 24);
            p[1] = static_cast<std::uint8_t>(v >> 16);
            p[2] = static_cast<std::uint8_t>(v >> 8);
            p[3] = static_cast<std::uint8_t>(v);
        }

        void Put64(std::uint8_t* p, std::uint64_t v)
        {
            Put32(p, static_cast<std::uint32_t>(v >> 32));
            Put32(p + 4, static_cast<std::uint32_t>(v));
        }

        std::uint16_t Get16(const std::uint8_t* p)
        {
            return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        }

        std::uint32_t Get32(const std::uint8_t* p)
        {
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }

        std::uint64_t Get64(const std::uint8_t* p)
        {
            return (std::uint64_t(Get32(p)) << 32) | Get32(p + 4);
        }

        constexpr std::size_t c_dataSizeOffset = 20;
        constexpr std::size_t c_dataCrcOffset = 24;

        // A received packet's fields from its header, without its data.
        StlPacket HeaderFields(const std::uint8_t* header)
        {
            StlPacket p;
            p.m_magic = Get32(header);
            p.m_srcId = Get64(header + 4);
            p.m_sessionId = Get32(header + 12);
            p.m_num = Get16(header + 16);
            p.m_cmd = Get16(header + 18);
            p.m_dataSize = Get32(header + c_dataSizeOffset);
            p.m_dataCrc = Get32(header + c_dataCrcOffset);
            p.m_headerCrc = Get32(header + c_headerCrcOffset);
            return p;
        }

        // Finds packets in a run of buffered bytes without moving them: what
        // the passes drop only advances m_pos, and the caller keeps the bytes
        // from m_pos on.
        class RecvParser
        {
        public:
            // The magic's wire bytes, built once per process.
            static const Utils::ByteArray& MagicStr()
            {
                static const Utils::ByteArray g_magic = [] {
                    std::uint8_t bytes[c_magicSize];
                    Put32(bytes, StlPacket::c_magic);
                    return Utils::ByteArray(bytes, sizeof(bytes), 0);
                }();
                return g_magic;
            }

            RecvParser(const std::uint8_t* bytes, std::size_t size)
                : m_bytes(bytes), m_size(size), m_magic(MagicStr().Data())
            {
            }

            // Runs passes until one yields a packet or drops nothing.
            void Run(StlPacketSerializer::ParseResult& result)
            {
                while (true)
                {
                    const std::size_t before = m_pos;
                    const bool found = Pass(result);
                    result.m_skipped += m_pos - before - (found ? m_consumed : 0);
                    if (found || m_pos == before)
                        return;
                }
            }

            std::size_t Pos() const { return m_pos; }
            // The search stopped at a header that passed its checks, at Pos(),
            // and its data has not all come.
            bool AwaitsData() const { return m_awaitsData; }

        private:
            // Offset of the first magic at or after m_pos, or m_size.
            std::size_t FindMagic() const
            {
                const std::uint8_t* p = m_bytes + m_pos;
                const std::uint8_t* const last = m_bytes + m_size - c_magicSize;
                while (p <= last)
                {
                    p = static_cast<const std::uint8_t*>(std::memchr(p, m_magic[0], last - p + 1));
                    if (p == nullptr)
                        break;
                    if (std::memcmp(p + 1, m_magic + 1, c_magicSize - 1) == 0)
                        return p - m_bytes;
                    ++p;
                }
                return m_size;
            }

            // One pass; true when it produced a packet (its m_consumed bytes
            // then count as taken, not skipped).
            bool Pass(StlPacketSerializer::ParseResult& result)
            {
                m_consumed = 0;
                m_awaitsData = false;
                if (m_size - m_pos < c_magicSize)
                    return false;

                const std::size_t at = FindMagic();
                if (at == m_size)
                {
                    // The last three bytes may begin a magic that the next chunk completes.
                    m_pos = m_size - (c_magicSize - 1);
                    return false;
                }
                m_pos = at;
                if (m_size - m_pos < StlPacket::c_headerSize)
                    return false;

                const std::uint8_t* const header = m_bytes + m_pos;
                const std::uint32_t headerCrc = Get32(header + c_headerCrcOffset);
                const std::uint32_t dataSize = Get32(header + c_dataSizeOffset);
                // A size beyond the limit is as untrustworthy as a bad CRC:
                // waiting for it could stall the stream or exhaust memory.
                if (Crc32(header, c_headerCrcOffset) != headerCrc || dataSize > StlPacketSerializer::c_maxDataSize)
                {
                    ++m_pos;
                    return false;
                }
                if (m_size - m_pos - StlPacket::c_headerSize < dataSize)
                {
                    m_awaitsData = true;
                    return false;
                }

                const std::uint8_t* const dataBytes = header + StlPacket::c_headerSize;
                const std::uint32_t dataCrc = Get32(header + c_dataCrcOffset);
                // Checked in place, so that broken data costs no copy.
                if (dataSize != 0 && Crc32(dataBytes, dataSize) != dataCrc)
                {
                    ++m_pos;
                    return false;
                }

                StlPacket p = HeaderFields(header);
                if (dataSize != 0)
                    p.m_data = Utils::ByteArray(dataBytes, dataSize, 0);
                result.m_packet = std::move(p);

                m_consumed = StlPacket::c_headerSize + dataSize;
                m_pos += m_consumed;
                return true;
            }

            const std::uint8_t* const m_bytes;
            const std::size_t m_size;
            const std::uint8_t* const m_magic;
            std::size_t m_pos = 0;
            std::size_t m_consumed = 0;
            bool m_awaitsData = false;
        };
    }

    std::string StlCmdName(std::uint16_t cmd)
    {
        StlCmd named;
        if (named.FromInt(QmMeta::EnumValue(cmd), false))
            return named.ToString();
        return std::to_string(cmd);
    }

    StlPacket::StlPacket(std::uint64_t srcId, std::uint32_t sessionId, std::uint16_t num, StlCmd::EnumType cmd,
                         const Utils::ByteArray& data)
        : m_srcId(srcId), m_sessionId(sessionId), m_num(num), m_cmd(static_cast<std::uint16_t>(cmd)),
          m_dataSize(static_cast<std::uint32_t>(data.Size())), m_data(data)
    {
        if (m_dataSize != 0)
            m_dataCrc = Crc32(data.Data(), m_dataSize);
    }

    std::string StlPacket::ToLogString() const
    {
        return fmt::format("Cmd:{}, SessionId:{}, num:{}, sz:{}", StlCmdName(m_cmd), m_sessionId, m_num, m_dataSize);
    }

    Utils::ByteArray StlPacketSerializer::Serialize(const StlPacket& p)
    {
        ESS_ASSERT(p.m_data.Size() == p.m_dataSize);

        std::uint8_t header[StlPacket::c_headerSize];
        Put32(header, p.m_magic);
        Put64(header + 4, p.m_srcId);
        Put32(header + 12, p.m_sessionId);
        Put16(header + 16, p.m_num);
        Put16(header + 18, p.m_cmd);
        Put32(header + 20, p.m_dataSize);
        Put32(header + 24, p.m_dataCrc);
        Put32(header + c_headerCrcOffset, Crc32(header, c_headerCrcOffset));

        Utils::ByteArray raw(header, sizeof(header), StlPacket::c_headerSize + p.m_dataSize);
        if (p.m_dataSize != 0)
            raw.Append(p.m_data.Data(), p.m_dataSize, false);
        return raw;
    }

    StlPacketSerializer::ParseResult StlPacketSerializer::ProcessData(const Utils::ByteArray& data)
    {
        ESS_ASSERT(!data.IsEmpty());

        std::size_t taken = 0;
        if (!m_data.IsNull())
        {
            taken = std::min(data.Size(), std::size_t(m_dataSize) - m_data.Size());
            m_data.Append(data.Data(), taken, false);
            if (m_data.Size() < m_dataSize)
                return ParseResult();
            ParseResult result;
            if (Crc32(m_data.Data(), m_dataSize) == Get32(m_header.data() + c_dataCrcOffset))
            {
                // The block becomes the packet's data as it is.
                StlPacket p = HeaderFields(m_header.data());
                p.m_data = m_data;
                m_data = Utils::ByteArray();
                result.m_packet = std::move(p);
                if (taken < data.Size())
                {
                    m_buffer = data;
                    m_offset = taken;
                }
                return result;
            }
            // Broken data goes back into the stream, to be searched as any
            // packet that fails its check is: from its magic's next byte.
            m_buffer = Utils::ByteArray(m_header.data(), m_header.size(),
                                        m_header.size() + m_data.Size() + data.Size() - taken);
            m_buffer.Append(m_data.Data(), m_data.Size(), false);
            if (taken < data.Size())
                m_buffer.Append(data.Data() + taken, data.Size() - taken, false);
            m_offset = 0;
            m_data = Utils::ByteArray();
            return ProcessBuffered();
        }

        if (m_buffer.IsNull() || m_offset == m_buffer.Size())
        {
            // Most chunks hold whole packets: parse them where they lie.
            m_buffer = data;
            m_offset = 0;
        }
        else
        {
            // What is left is short: the start of a header, or packets the
            // caller has not taken yet. A long packet waits in m_data.
            const std::size_t rest = m_buffer.Size() - m_offset;
            Utils::ByteArray joined(m_buffer.Data() + m_offset, rest, rest + data.Size());
            joined.Append(data.Data(), data.Size(), false);
            m_buffer = joined;
            m_offset = 0;
        }

        return ProcessBuffered();
    }

    StlPacketSerializer::ParseResult StlPacketSerializer::ProcessBuffered()
    {
        ParseResult result;
        if (!m_data.IsNull() || m_buffer.IsNull() || m_offset == m_buffer.Size())
            return result;
        const Utils::ByteArray& buffer = m_buffer;
        RecvParser parser(buffer.Data() + m_offset, buffer.Size() - m_offset);
        parser.Run(result);

        m_offset += parser.Pos();
        if (!result.m_packet && parser.AwaitsData())
        {
            // From here on the packet's data is received straight into a
            // block of its own, exactly as large as the header announced.
            const std::uint8_t* const header = buffer.Data() + m_offset;
            std::copy_n(header, m_header.size(), m_header.begin());
            m_dataSize = Get32(header + c_dataSizeOffset);
            const std::size_t arrived = buffer.Size() - m_offset - m_header.size();
            m_data = Utils::ByteArray(header + m_header.size(), arrived, m_dataSize);
            m_offset = buffer.Size();
        }
        if (m_offset == buffer.Size())
        {
            m_buffer = Utils::ByteArray();
            m_offset = 0;
        }
        return result;
    }

    std::size_t StlPacketSerializer::BufferedSize() const
    {
        const std::size_t waiting = m_data.IsNull() ? 0 : m_header.size() + m_data.Size();
        return m_buffer.Size() - m_offset + waiting;
    }

    std::size_t StlPacketSerializer::HeldSize() const
    {
        return m_data.IsNull() ? m_buffer.Capacity() : m_header.size() + m_data.Capacity();
    }

    void StlPacketSerializer::Reset()
    {
        m_buffer = Utils::ByteArray();
        m_offset = 0;
        m_data = Utils::ByteArray();
        m_dataSize = 0;
    }
}
