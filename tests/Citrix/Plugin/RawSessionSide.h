#pragma once

// The session side of the channel played by a test itself, for what the real
// session side never sends: junk, or more at once than its own bounds let out
// (the relay tests and the relay benchmark).

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "MbProtocol/CommandId.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Memory/ByteArray.h"
#include "common/FrameSocket.h"
#include "common/LargestPacket.h"

namespace RelayEndToEnd
{
    using Bytes = std::vector<std::uint8_t>;
    using Frames = std::vector<Bytes>;

    // The session side of the channel, played by the test on sim-ica-host's
    // socket: it reads the plug-in's session packets and writes whatever
    // frames a case makes. Every wait gives up after safetyLimit, which only
    // turns a hang into a failure.
    class RawSessionSide
    {
    public:
        static constexpr std::uint64_t c_srcId = 0x5E55101DE;

        RawSessionSide(const std::string& socketPath, std::chrono::milliseconds safetyLimit)
            : m_socket(PlatformSim::ConnectUnix(socketPath)), m_safetyLimit(safetyLimit)
        {
        }

        // The next packet from the plug-in; none when the stream closed or
        // nothing came in time.
        boost::optional<SessTranspLayer::StlPacket> NextPacket()
        {
            const auto deadline = std::chrono::steady_clock::now() + m_safetyLimit;
            Bytes frame;
            for (;;)
            {
                // A frame may hold more than one packet.
                auto buffered = m_parser.ProcessBuffered();
                if (buffered.m_packet)
                    return buffered.m_packet;
                const auto status = m_socket.TryRead(frame);
                if (status == PlatformSim::FrameSocket::ReadStatus::Closed)
                    return boost::none;
                if (status == PlatformSim::FrameSocket::ReadStatus::Frame)
                {
                    if (frame.empty())
                        continue;
                    auto res = m_parser.ProcessData(Utils::ByteArray(frame.data(), frame.size()));
                    if (res.m_packet)
                        return res.m_packet;
                    continue;
                }
                if (!WaitFor(POLLIN, deadline))
                    return boost::none;
            }
        }

        // A packet already buffered or readable now; none without waiting.
        // closed: set when the stream has closed.
        boost::optional<SessTranspLayer::StlPacket> TryNextPacket(bool& closed)
        {
            auto buffered = m_parser.ProcessBuffered();
            if (buffered.m_packet)
                return buffered.m_packet;
            Bytes frame;
            for (;;)
            {
                const auto status = m_socket.TryRead(frame);
                if (status == PlatformSim::FrameSocket::ReadStatus::Closed)
                {
                    closed = true;
                    return boost::none;
                }
                if (status != PlatformSim::FrameSocket::ReadStatus::Frame)
                    return boost::none;
                if (frame.empty())
                    continue;
                auto res = m_parser.ProcessData(Utils::ByteArray(frame.data(), frame.size()));
                if (res.m_packet)
                    return res.m_packet;
            }
        }

        // Hands the socket the frames of queue it takes now, from the front;
        // false once the stream has closed.
        bool SendSome(std::deque<Bytes>& queue)
        {
            if (m_socket.WritePending() && !m_socket.Flush())
                return false;
            while (!queue.empty() && !m_socket.WritePending())
            {
                const auto status = m_socket.TryWrite(queue.front().data(), queue.front().size());
                if (status == PlatformSim::FrameSocket::WriteStatus::Closed)
                    return false;
                if (status != PlatformSim::FrameSocket::WriteStatus::Ok)
                    break;
                queue.pop_front();
            }
            return true;
        }

        // Waits until the plug-in has written, or, with writing, until the
        // socket takes more; false when deadline passed first.
        bool WaitForIo(bool writing, std::chrono::steady_clock::time_point deadline)
        {
            return WaitFor(static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), deadline);
        }

        // Waits for the plug-in's connect; answers it and returns its session id.
        boost::optional<std::uint32_t> AcceptSession()
        {
            for (auto p = NextPacket(); p; p = NextPacket())
            {
                if (p->m_cmd != SessTranspLayer::StlCmd::cmdConnect)
                    continue;
                if (!Send({Packet(c_srcId, p->m_sessionId, 0, SessTranspLayer::StlCmd::cmdConnected)}))
                    return boost::none;
                return p->m_sessionId;
            }
            return boost::none;
        }

        // Each frame in order, all of them handed to the socket on return.
        bool Send(const Frames& frames)
        {
            const auto deadline = std::chrono::steady_clock::now() + m_safetyLimit;
            for (const Bytes& frame : frames)
            {
                for (;;)
                {
                    const auto status = m_socket.TryWrite(frame.data(), frame.size());
                    if (status == PlatformSim::FrameSocket::WriteStatus::Ok)
                        break;
                    if (status == PlatformSim::FrameSocket::WriteStatus::Closed || !WaitFor(POLLOUT, deadline) ||
                        !m_socket.Flush())
                        return false;
                }
            }
            while (m_socket.WritePending())
            {
                if (!WaitFor(POLLOUT, deadline) || !m_socket.Flush())
                    return false;
            }
            return true;
        }

        // A packet's wire bytes; the command as a raw 16-bit value.
        static Bytes Packet(std::uint64_t srcId, std::uint32_t session, std::uint16_t num, std::uint16_t cmd,
                            const std::string& data = "")
        {
            SessTranspLayer::StlPacket p(srcId, session, num, SessTranspLayer::StlCmd::cmdData,
                                         data.empty() ? Utils::ByteArray() : Utils::ByteArray(data.data(), data.size()));
            p.m_cmd = cmd;
            const Utils::ByteArray raw = SessTranspLayer::StlPacketSerializer::Serialize(p);
            return Bytes(raw.Data(), raw.Data() + raw.Size());
        }

    private:
        bool WaitFor(short events, std::chrono::steady_clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_socket.Fd(), events, 0};
            return ::poll(&p, 1, int(left.count())) > 0;
        }

        PlatformSim::FrameSocket m_socket;
        const std::chrono::milliseconds m_safetyLimit;
        SessTranspLayer::StlPacketSerializer m_parser;
    };

    // bytes cut into frames of at most frameBytes, as a channel of that
    // packet size carries them.
    inline Frames Slices(const Bytes& bytes, std::size_t frameBytes)
    {
        Frames frames;
        for (std::size_t at = 0; at < bytes.size(); at += frameBytes)
            frames.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + frameBytes));
        return frames;
    }

    // The control packet of a request, as the softphone sends it.
    template <class T>
    std::string RequestPacket(T record)
    {
        MbProtocol::PackHeader header;
        header.isRequest = 1;
        header.cmd = MediaBridgeControl::RequestList().TypeToCommand(MbProtocol::TypeKey<T>());
        header.ver = MbProtocol::c_protoVersion;
        const Utils::ByteArray bytes = MbProtocol::MakePacket(header, record);
        return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
    }

    // The ringtone request as the largest packet the protocol allows, as the
    // softphone sends it.
    inline std::string LargestRingtoneRequest()
    {
        using MediaBridgeControl::SpkMp3Binary;
        return RequestPacket(PlatformSim::LargestRecord<SpkMp3Binary>([](std::size_t size) {
            SpkMp3Binary ringtone;
            ringtone.m_data = Utils::ByteArray(size, 0x5A);
            return ringtone;
        }));
    }
}
