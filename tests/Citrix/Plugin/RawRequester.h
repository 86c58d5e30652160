#pragma once

// A session side that sends control requests as a softphone that keeps to
// no bound of its own: each request goes to the channel whole as soon as
// the window lets it, however large, and the answers are read as they come.
// The relay's early-request tests and the relay benchmark use it where the
// softphone's own transport would end its session first (its send backlog
// is bounded).
// It answers the plug-in's pings between whole packets, so that a session
// carrying many megabytes stays up.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Citrix/Plugin/RawSessionSide.h"
#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "SessTranspLayer/StlPacket.h"

namespace RelayEndToEnd
{
    struct RawRequest
    {
        std::string type; // the record's type name, e.g. "DevVolume"
        std::string packet;
        // Sent only once every request before it is answered: a burst that
        // comes mid-session.
        bool afterAnswers = false;
    };

    // requests, the first of them sent only once those before are answered.
    inline std::vector<RawRequest> Burst(std::vector<RawRequest> requests)
    {
        if (!requests.empty())
            requests.front().afterAnswers = true;
        return requests;
    }

    inline RawRequest VolumeRequest()
    {
        MediaBridgeControl::DevVolume record;
        record.m_deviceType = 0;
        record.m_deviceName = L"USB Headset";
        record.m_deviceVolume = 0.8f;
        return {"DevVolume", RequestPacket(record)};
    }

    // A ringtone of bytes bytes; the largest packet the protocol allows for 0.
    inline RawRequest RingtoneRequest(std::size_t bytes)
    {
        if (bytes == 0)
            return {"SpkMp3Binary", LargestRingtoneRequest()};
        MediaBridgeControl::SpkMp3Binary record;
        record.m_data = Utils::ByteArray(bytes, 0x5A);
        return {"SpkMp3Binary", RequestPacket(record)};
    }

    // What a run of the requests came to.
    struct RawRun
    {
        // For each request answered, in order, the answer's type.
        std::vector<std::string> answers;
        // Sessions opened, and requests sent again in a later one.
        std::size_t sessions = 0;
        std::size_t resent = 0;
        // The stream closed.
        bool closed = false;
        // A control packet that could not be one (a broken stream).
        bool broken = false;
    };

    class RawRequester
    {
    public:
        RawRequester(const std::string& socketPath, std::vector<RawRequest> requests, std::size_t window,
                     std::size_t frameBytes, std::chrono::milliseconds safetyLimit)
            : m_side(socketPath, safetyLimit), m_requests(std::move(requests)), m_window(window),
              m_frameBytes(frameBytes)
        {
        }

        // Opens the session the plug-in asks for; false when none came.
        bool Accept()
        {
            const boost::optional<std::uint32_t> session = m_side.AcceptSession();
            if (session)
                NewSession(*session);
            return static_cast<bool>(session);
        }

        // Sends and reads until every request is answered, the stream
        // closes, or limit has passed (then the run says how far it got).
        // A session the plug-in ends is answered, and the requests it left
        // unanswered go again, in order, in the next one it opens.
        RawRun Run(std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (m_run.answers.size() < m_requests.size() && !m_run.closed && !m_run.broken &&
                   !m_stop.load(std::memory_order_relaxed))
            {
                while (m_up && m_next < m_requests.size() && m_next - m_run.answers.size() < m_window &&
                       (!m_requests[m_next].afterAnswers || m_next == m_run.answers.size()))
                {
                    if (m_next < m_sentBefore)
                        ++m_run.resent;
                    m_toSend.push_back(m_next++);
                }
                if (m_frames.empty() && !m_toSend.empty())
                    NextPacketFrames();
                bool read = false;
                if (m_side.SendSome(m_frames))
                {
                    while (const auto packet = m_side.TryNextPacket(m_run.closed))
                    {
                        read = true;
                        OnPacket(*packet);
                    }
                }
                else
                    m_run.closed = true;
                if (read || m_run.closed || (m_frames.empty() && !m_toSend.empty()))
                    continue;
                // Short waits: Stop is looked at between them.
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline)
                    break;
                m_side.WaitForIo(!m_frames.empty(), std::min(deadline, now + std::chrono::milliseconds(100)));
            }
            return m_run;
        }

        // Run returns soon, from any thread.
        void Stop() { m_stop.store(true, std::memory_order_relaxed); }

        // The type each request's answer must have: the stand-in media
        // bridge answers a DevVolume with a DevVolume, the rest with Errors.
        static std::vector<std::string> ExpectedAnswers(const std::vector<RawRequest>& requests)
        {
            std::vector<std::string> res;
            for (const RawRequest& request : requests)
                res.push_back(request.type == "DevVolume" ? "DevVolume" : "Error");
            return res;
        }

    private:
        // Session packets other than requests go before the requests not yet
        // begun; a packet's frames are never split by another's.
        static constexpr std::size_t c_pong = static_cast<std::size_t>(-1);
        static constexpr std::size_t c_disconnected = static_cast<std::size_t>(-2);

        void NewSession(std::uint32_t session)
        {
            m_session = session;
            m_num = 1;
            m_up = true;
            ++m_run.sessions;
            m_sentBefore = std::max(m_sentBefore, m_next);
            m_next = m_run.answers.size();
        }

        void NextPacketFrames()
        {
            using SessTranspLayer::StlCmd;
            const std::size_t item = m_toSend.front();
            m_toSend.pop_front();
            const std::uint16_t num = m_num++;
            const std::uint64_t src = RawSessionSide::c_srcId;
            const Bytes packet =
                item == c_pong           ? RawSessionSide::Packet(src, m_session, num, StlCmd::cmdPong)
                : item == c_disconnected ? RawSessionSide::Packet(src, m_session, num, StlCmd::cmdDisconnected)
                                         : RawSessionSide::Packet(src, m_session, num, StlCmd::cmdData,
                                                                  m_requests[item].packet);
            const Frames frames = Slices(packet, m_frameBytes);
            m_frames.insert(m_frames.end(), frames.begin(), frames.end());
        }

        void OnPacket(const SessTranspLayer::StlPacket& packet)
        {
            using SessTranspLayer::StlCmd;
            if (packet.m_cmd == StlCmd::cmdPing && m_up)
                m_toSend.push_front(c_pong);
            else if (packet.m_cmd == StlCmd::cmdDisc && m_up)
            {
                // What was not begun goes in the next session; the packet
                // under way is finished first, the stream stays whole.
                m_up = false;
                m_toSend.clear();
                m_toSend.push_back(c_disconnected);
                m_stream.clear();
            }
            // A connect of the open session is the plug-in trying again
            // while its first one was on the way: the session transport's
            // server ignores it, and so does this side.
            else if (packet.m_cmd == StlCmd::cmdConnect && !(m_up && packet.m_sessionId == m_session))
            {
                m_toSend.clear();
                m_stream.clear();
                m_frames.push_back(
                    RawSessionSide::Packet(RawSessionSide::c_srcId, packet.m_sessionId, 0, StlCmd::cmdConnected));
                NewSession(packet.m_sessionId);
            }
            else if (packet.m_cmd == StlCmd::cmdData && m_up)
                OnControlBytes(packet.m_data);
        }

        void OnControlBytes(const Utils::ByteArray& data)
        {
            m_stream.append(reinterpret_cast<const char*>(data.Data()), data.Size());
            const std::size_t headerSize = MbProtocol::HeaderSize();
            while (m_stream.size() >= headerSize)
            {
                MbProtocol::HeaderBytes bytes;
                std::copy_n(reinterpret_cast<const std::uint8_t*>(m_stream.data()), bytes.size(), bytes.begin());
                const MbProtocol::StreamPackHeader header = MbProtocol::ParseHeader(bytes);
                if (header.payloadSize > MbProtocol::c_maxPayloadSize)
                {
                    m_run.broken = true;
                    return;
                }
                if (m_stream.size() < headerSize + header.payloadSize)
                    return;
                m_stream.erase(0, headerSize + header.payloadSize);
                m_run.answers.push_back(AnswerType(header));
            }
        }

        static std::string AnswerType(const MbProtocol::PackHeader& header)
        {
            const auto& list = MediaBridgeControl::RespList();
            if (header.cmd == list.TypeToCommand(MbProtocol::TypeKey<MediaBridgeControl::DevVolume>()))
                return "DevVolume";
            if (header.cmd == list.TypeToCommand(MbProtocol::TypeKey<MediaBridgeControl::Error>()))
                return "Error";
            return "command " + std::to_string(header.cmd.Value());
        }

        RawSessionSide m_side;
        const std::vector<RawRequest> m_requests;
        const std::size_t m_window;
        const std::size_t m_frameBytes;
        std::uint32_t m_session = 0;
        bool m_up = false;                 // the session is open
        std::uint16_t m_num = 1;           // the next packet's; the connected answer was 0
        std::size_t m_next = 0;            // the next request to queue
        std::size_t m_sentBefore = 0;      // requests sent in earlier sessions
        std::deque<std::size_t> m_toSend;  // requests (their index) and pongs not yet begun
        std::deque<Bytes> m_frames;        // of the packet under way
        std::string m_stream;              // control bytes not yet a whole packet
        RawRun m_run;
        std::atomic<bool> m_stop{false};
    };
}
