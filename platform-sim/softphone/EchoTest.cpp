/*
 * Plays the sending side of an echo run and measures it. RunEchoTest creates a peer on a message
 * thread of its own and waits there for completion or the deadline. The peer is driven by
 * transport events: the first connection starts packet 0, received data is joined until a packet's
 * worth is there and compared, and that comparison starts the next packet. The run state has no
 * lock, because it is built, read and destroyed on the peer's thread; only the completion object
 * is waited on from the caller's thread.
 */
#include "softphone/EchoTest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "VdiCommon/VdiServer.h"
#include "common/SocketChannelHandle.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "softphone/SessionSide.h"

namespace PlatformSim
{
    namespace
    {
        // The numbers 0 to c_echoSeriesLength - 1 make one series.
        constexpr std::uint32_t c_echoSeriesLength = 10000;
        constexpr int c_echoRetryMs = 10;

        // Lives on the peer's thread: the channel transport's listener and the run.
        class EchoPeer : public iCore::MsgObject, public VdiCommon::ILowLevelTransportEvents
        {
        public:
            // Runs on `thread` itself, through RunEchoTest. The packets are all built up front, so
            // a packet size out of range asserts here, before any transport exists.
            EchoPeer(iCore::MsgThread& thread, const EchoTestOptions& options, QmLogV2::Log& parentLog,
                     const SoftphoneLineSink& sink, RunCompletion& completion)
                : iCore::MsgObject(thread, OwnedByCreator),
                  m_log(parentLog, "EchoPeer", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_sink(sink),
                  m_completion(completion),
                  m_packets(EchoSeriesPackets(options.packetSize))
            {
                m_summary.packets = m_packets.size();
                // The info callback reports the same Citrix session and client names on every call
                // instead of querying the system. The packet size doubles as the channel's limit,
                // so a whole packet fits in one send.
                const VdiCommon::VdiServerEnv env{thread, m_log, *this,
                                                  []() -> boost::optional<VdiCommon::VdiInfo> {
                                                      return VdiCommon::VdiInfo{VdiCommon::VdiKind::Citrix,
                                                                                L"sim-session", L"sim-client"};
                                                  },
                                                  SocketChannelMaker(options.socketPath, options.packetSize)};
                m_transport = VdiCommon::CreateLowLevelTransport(env);
                ESS_ASSERT(m_transport);
                // Started last, once the packets, the summary and m_transport that the event
                // handlers use are in place.
                m_transport->Start();
            }

            ~EchoPeer() override
            {
                // Its log is a child of ours, and its events must not reach a
                // half-destroyed peer.
                m_transport.reset();
            }

            // Works out the percentiles in the returned copy only; the running m_summary keeps
            // zeros there. RunEchoTest calls it on the peer's thread, also in mid-run after a
            // time-out.
            EchoTestSummary Summary() const
            {
                EchoTestSummary res = m_summary;
                res.rttP50Ms = Percentile(m_rttMs, 0.50);
                res.rttP99Ms = Percentile(m_rttMs, 0.99);
                return res;
            }

            // A loss ends the run for good, since Finish sets m_done and a later connection is
            // then ignored. m_started keeps a repeated "connected" event from starting a second
            // packet while one is in flight.
            void OnConnected(bool connected, unsigned long maxPacketSize) override
            {
                if (m_done)
                    return;
                if (!connected)
                {
                    Line("channel down");
                    m_summary.channelLost = true;
                    Finish();
                    return;
                }
                Line("channel up max " + std::to_string(maxPacketSize));
                if (m_started)
                    return;
                m_started = true;
                StartPacket();
            }

            // Joins pieces until they reach the size of the packet in flight. With a 4000-byte
            // packet and pieces of 1400, 1400 and 1200 bytes, the first two calls return early at
            // 1400 and 2800, and the third compares all 4000. m_next is a valid index here because
            // reaching the end of the series sets m_done.
            void OnDataRecv(const Utils::ByteArray& data) override
            {
                if (m_done)
                    return;
                ++m_summary.pieces;
                m_summary.bytesReceived += data.Size();
                m_summary.largestPiece = std::max(m_summary.largestPiece, data.Size());
                if (!data.IsEmpty())
                    m_echo.insert(m_echo.end(), data.Data(), data.Data() + data.Size());
                const Utils::ByteArray& packet = m_packets[m_next];
                if (m_echo.size() < packet.Size())
                    return;
                // The sizes are compared first: a piece that carries the total past the packet's
                // size is a mismatch even if the leading bytes agree, and memcmp then never reads
                // beyond the packet.
                if (m_echo.size() == packet.Size() && std::memcmp(m_echo.data(), packet.Data(), packet.Size()) == 0)
                {
                    ++m_summary.echoed;
                    m_rttMs.push_back(
                        std::chrono::duration<double, std::milli>(PhoneClock::now() - m_firstOffer).count());
                }
                else
                {
                    ++m_summary.mismatches;
                    Line("mismatch " + std::to_string(m_next) + " got " + std::to_string(m_echo.size()) +
                         " bytes, expected " + std::to_string(packet.Size()));
                }
                // Advances after a mismatch too, so one damaged echo costs one packet and not the
                // run.
                ++m_next;
                StartPacket();
            }

        private:
            // Sends packet m_next, or ends the run when none is left. The echo buffer must be
            // emptied before the offer, or the old bytes would count towards the new packet.
            void StartPacket()
            {
                if (m_next == m_packets.size())
                {
                    Finish();
                    return;
                }
                m_echo.clear();
                // Taken here and not in Offer, so the round trip includes the time spent on
                // refused offers.
                m_firstOffer = PhoneClock::now();
                Offer();
            }

            void Offer()
            {
                // Captured by value, so the result is booked against the packet that was offered
                // even if m_next has moved on by then.
                const std::size_t index = m_next;
                m_transport->SendPacket(m_packets[index],
                                        [this, index](const VdiCommon::SendDataRes& res) { OnSent(index, res); });
            }

            // Books the channel's answer to one offer. Packets and bytes are counted on Ok only,
            // so a packet refused twice and then taken adds one to `sent`.
            void OnSent(std::size_t index, const VdiCommon::SendDataRes& res)
            {
                if (m_done)
                    return;
                if (res == VdiCommon::SendDataRes::Ok)
                {
                    ++m_summary.sent;
                    m_summary.bytesSent += m_packets[index].Size();
                    return;
                }
                if (res == VdiCommon::SendDataRes::TryLater || res == VdiCommon::SendDataRes::RemoteNotReady)
                {
                    // There is no limit on the number of retries; the deadline in RunEchoTest or a
                    // lost channel stops them. m_done is checked again because the run can end
                    // during the delay.
                    PutFunctor(
                        [this]() {
                            if (!m_done)
                                Offer();
                        },
                        c_echoRetryMs, false);
                    return;
                }
                Line("send failed " + std::to_string(index));
                m_summary.sendFailed = true;
                Finish();
            }

            // Sets m_done before waking the waiter. The event handlers, the send result and the
            // retry all test it first, so the summary stays as it is from here on.
            void Finish()
            {
                m_done = true;
                m_completion.Set();
            }

            void Line(const std::string& text)
            {
                m_log.Add(QmLogV2::g_info, "{}", text);
                m_sink(text);
            }

            QmLogV2::Log m_log;
            const SoftphoneLineSink m_sink;
            RunCompletion& m_completion;
            const std::vector<Utils::ByteArray> m_packets;
            EchoTestSummary m_summary;
            std::vector<double> m_rttMs;
            bool m_started = false;
            bool m_done = false;
            std::size_t m_next = 0;             // the packet in flight
            std::vector<std::uint8_t> m_echo;   // what came back of it so far
            PhoneClock::time_point m_firstOffer; // of the packet in flight
            std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
        };
    }

    // Splits the series by count of numbers. At 12 bytes a packet holds 3 numbers, which gives
    // 3333 full packets and a last one of 4 bytes with the number 9999; at 40000 bytes there is a
    // single packet.
    std::vector<Utils::ByteArray> EchoSeriesPackets(std::size_t packetSize)
    {
        ESS_ASSERT(packetSize % sizeof(std::uint32_t) == 0 && packetSize >= EchoTestOptions::c_minPacketSize &&
                   packetSize <= EchoTestOptions::c_maxPacketSize);
        const std::size_t perPacket = packetSize / sizeof(std::uint32_t);
        std::vector<Utils::ByteArray> packets;
        for (std::uint32_t first = 0; first < c_echoSeriesLength; first += std::uint32_t(perPacket))
        {
            const std::size_t count = std::min<std::size_t>(perPacket, c_echoSeriesLength - first);
            Utils::ByteArray packet(count * sizeof(std::uint32_t), 0);
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint32_t value = first + std::uint32_t(i);
                std::memcpy(packet.Data() + i * sizeof(value), &value, sizeof(value));
            }
            packets.push_back(packet);
        }
        return packets;
    }

    // A run cut short leaves `echoed` below `packets`, so the equality also catches packets that
    // were never offered.
    bool EchoTestSummary::Passed() const
    {
        return !timedOut && !channelLost && !sendFailed && mismatches == 0 && echoed == packets;
    }

    std::vector<std::string> EchoTestSummary::Lines() const
    {
        std::vector<std::string> lines;
        lines.push_back("packets " + std::to_string(packets) + " sent " + std::to_string(sent) + " echoed " +
                        std::to_string(echoed) + " mismatches " + std::to_string(mismatches));
        lines.push_back("bytes sent " + std::to_string(bytesSent) + " received " + std::to_string(bytesReceived) +
                        " pieces " + std::to_string(pieces) + " largest " + std::to_string(largestPiece));
        lines.push_back(RoundTripLine(rttP50Ms, rttP99Ms));
        // More than one flag can be set, for instance when the channel drops after the time-out
        // but before the summary is read. The order of the tests decides which cause is named.
        if (Passed())
            lines.emplace_back("result pass");
        else if (channelLost)
            lines.emplace_back("result fail channel");
        else if (sendFailed)
            lines.emplace_back("result fail send");
        else if (timedOut)
            lines.emplace_back("result fail timeout");
        else
            lines.emplace_back("result fail packets");
        return lines;
    }

    EchoTestSummary RunEchoTest(const EchoTestOptions& options, QmLogV2::Log& log, const SoftphoneLineSink& lineSink)
    {
        // Counted from before the thread and the transport exist, so connecting uses up part of
        // the time-out.
        const auto deadline = PhoneClock::now() + options.timeout;
        // Declared outside the inner block because the peer holds a reference to it and must be
        // gone first.
        RunCompletion completion;
        EchoTestSummary summary;
        {
            std::unique_ptr<iCore::MsgThread> thread(
                new iCore::MsgThread("EchoPeer", Platform::Thread::NormalPriority, true, 0));
            std::unique_ptr<EchoPeer> peer;
            iCore::MsgThreadFnBlocked(*thread, [&]() {
                peer = std::make_unique<EchoPeer>(*thread, options, log, lineSink, completion);
            });
            const bool done = completion.WaitUntil(deadline);
            // The peer is read and destroyed on its own thread, so neither can overlap with one of
            // its handlers. This must come before the thread object goes at the end of the block.
            iCore::MsgThreadFnBlocked(*thread, [&]() {
                summary = peer->Summary();
                peer.reset();
            });
            // Set after the copy above, which would overwrite it. An echo that completes the
            // series between the time-out and the copy still leaves the run timed out.
            summary.timedOut = !done;
        }
        return summary;
    }
}
