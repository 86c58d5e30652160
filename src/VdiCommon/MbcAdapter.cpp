#include "VdiCommon/MbcAdapter.h"

#include <algorithm>
#include <deque>
#include <string>

#include "AppUtils/AppConfig.h"
#include "ESS/Assert.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "VdiCommon/PacketLossEmulator.h"
#include "VdiCommon/RetryDelays.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"

namespace VdiCommon
{
    namespace
    {
        using MediaBridgeControl::MbcTranspState;
        using MediaBridgeControl::TranspState;
        using SessTranspLayer::DiscCause;
        using SessTranspLayer::SrcId;

        constexpr const char* c_maxPacketSizeKey = "MbcAdapterMaxPacketSize";
        constexpr std::uint32_t c_respTimeoutMs = 8000;
        constexpr std::uint32_t c_pingIntervalMs = 12000;
        constexpr std::uint32_t c_fragmentationTimeoutMs = 1200;
        constexpr const wchar_t* c_llFailure = L"Unrecoverable ll-transport error.";
        constexpr const wchar_t* c_backlogGivenUp = L"Send backlog over its bound.";
        // How soon a refused slice is offered again; the client polls the
        // driver's queue every few milliseconds.
        constexpr int c_retryMs = 5;

        // The configured cap, when the key holds an unsigned number above 0.
        boost::optional<std::uint64_t> ConfiguredMaxPacketSize(const QmLogV2::Log& log)
        {
            const boost::optional<std::string> raw = AppUtils::AppConfigInstance().GetRawValue(c_maxPacketSizeKey);
            if (!raw)
                return boost::none;
            // boost's conversion takes "-1" for a huge unsigned number.
            const bool digits =
                !raw->empty() && std::all_of(raw->begin(), raw->end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits)
            {
                try
                {
                    const std::uint64_t value = LexicalCast<std::uint64_t>(*raw);
                    if (value > 0)
                        return value;
                }
                catch (const BadLexicalCast&)
                {
                }
            }
            log.Add(QmLogV2::g_warning, "{} '{}' ignored: not an unsigned number above 0", c_maxPacketSizeKey, *raw);
            return boost::none;
        }

        std::string HexId(SrcId id)
        {
            return fmt::format("{0:#x}", id.Value());
        }

        // A piece of one packet of the connection's, as the channel takes it.
        struct Slice
        {
            Utils::ByteArray bytes;
            // The payload packet it belongs to; 0 for the connection's own packets.
            std::size_t packet;
            // Of the listener's payload bytes: what the slice carries beside
            // the packet's header, which counts against no bound.
            std::size_t payloadBytes;
        };

        class MbcAdapter : public MediaBridgeControl::IMbcTransp,
                           public SessTranspLayer::IStl2Owner,
                           public SessTranspLayer::IStlTransport,
                           public ILowLevelTransportEvents
        {
        public:
            explicit MbcAdapter(const MbcAdapterEnv& env)
                : m_msgObject(env.m_thread, iCore::MsgObject::OwnedByCreator),
                  m_log(env.m_log, "MbcAdapter", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_isServer(env.m_isServer),
                  m_maxPacketSizeLimit(env.m_maxPacketSizeLimit),
                  m_events(&env.m_events),
                  m_lossEmulator(m_log, AppUtils::AppConfigInstance()),
                  m_state(TranspState::Disconnected),
                  m_autoReconnect(env.m_autoReconnect),
                  m_packetTag("packet", QmLogV2::KnownLogLevel::User),
                  m_retryTimer(env.m_thread)
            {
            }

            ~MbcAdapter() override
            {
                m_msgObject.CheckContext();
                // The connection may still use the channel while it goes.
                m_stlConnection.reset();
                m_llTransport.reset();
            }

            // The channel, made for the env's thread and log with this
            // adapter as its listener; null leaves the adapter inert.
            void Start(const MbcAdapterEnv& env)
            {
                ESS_ASSERT(env.m_createFn);
                m_llTransport = env.m_createFn(LlEnvToCreate{env.m_thread, env.m_log, *this});
                if (m_llTransport)
                {
                    m_log.Add(QmLogV2::g_info, "Starting low level transport; is server {}, auto-reconnect {}",
                              m_isServer, m_autoReconnect);
                    m_llTransport->Start();
                }
                else
                {
                    m_log.Add(QmLogV2::g_info, "Cannot create low level transport");
                    SetState(TranspState::FatalError, true);
                }
            }

            // IMbcTransp

            void SendData(const Utils::ByteArray& data) override
            {
                m_msgObject.CheckContext();
                if (!m_stlConnection)
                    m_log.Add(QmLogV2::g_warning, "Try to SendData to a IMbcTransp that is not created");
                else if (m_endingSession)
                    ++m_droppedPayloads;
                else if (!m_stlConnection->IsConnected())
                    m_log.Add(QmLogV2::g_warning, "Try to SendData to a IMbcTransp that in not connected state");
                else if (data.Size() > c_mbcAdapterMaxBacklogBytes - m_heldBytes)
                    GiveUp(data.Size());
                else
                {
                    if (m_heldBytes == 0)
                        m_takenSinceEmpty = 0;
                    m_payloads.push_back(data);
                    m_heldBytes += data.Size();
                    Pump();
                }
            }

            MbcTranspState GetState() const override
            {
                m_msgObject.CheckContext();
                MbcTranspState res = m_state;
                if (m_stlConnection)
                    res.details = Utils::LocaleStringToUnicode(m_stlConnection->GetStats().ToString());
                return res;
            }

            void Disconnect(bool restart) override
            {
                m_msgObject.CheckContext();
                if (!m_stlConnection)
                {
                    m_log.Add(QmLogV2::g_warning, "Try to Disconnect when there is no stlConnection");
                    return;
                }
                m_log.Add(QmLogV2::g_info, "Disconnect by command");
                // No session is open or closing, so no end of one will take
                // the request: a restart is served here.
                if (restart && !m_isServer && !m_stlConnection->IsConnected() && !m_closingSession)
                {
                    RestartDownLink();
                    return;
                }
                m_restartRequested = restart;
                // What the listener sent before goes out before the disconnect.
                while (!m_payloads.empty())
                    HandOverPayload();
                CloseSession();
            }

            // IStl2Owner

            void Connected(SrcId srcId) override
            {
                m_log.Add(QmLogV2::g_info, "Connected: {}", HexId(srcId));
                m_reconnectDelays.Reset();
                SetState(TranspState::Connected, false);
            }

            void ReceiveData(const Utils::ByteArray& data, SrcId srcId) override
            {
                m_log.Add(QmLogV2::g_info, "ReceiveData, size: {}, id: {}", data.Size(), HexId(srcId));
                m_events->OnRecvData(data);
            }

            void Disconnected(DiscCause cause, SrcId srcId) override
            {
                m_log.Add(QmLogV2::g_info, "Disconnected: {}, cause: {}", HexId(srcId), cause.ToString());
                m_closingSession = false;
                EndSessionSends();
                // A peer that ends the session while the channel refuses our
                // writes has most likely given up waiting for the rest of a
                // packet: the channel dropped the session, the peer did not
                // choose to. The session comes back once the channel takes
                // writes again, as after any other drop of the channel side.
                const bool droppedByChannel = !m_isServer && cause == DiscCause::dcDiscRemote && m_channelRefusing;
                if (droppedByChannel)
                    m_log.Add(QmLogV2::g_info, "The peer ended the session while the channel refused writes");
                SetState(TranspState::Disconnected, false);
                if (m_restartRequested || m_autoReconnect || droppedByChannel)
                    ScheduleReconnect();
            }

            // IStlTransport

            bool IsConnected() const override { return m_llConnected && !m_llBroken; }

            void SetUser(SessTranspLayer::IStlTransport2Owner& user) override
            {
                ESS_ASSERT(!IsStlTransport2OwnerSet());
                m_pIStlTransp2Owner = &user;
            }

            void Send(const Utils::ByteArray& data) override
            {
                ESS_ASSERT(!data.IsNull());
                ESS_ASSERT(!data.IsEmpty());
                ESS_ASSERT(data.Size() <= m_maxPacketSize);
                // Sizes only: a slice may start anywhere in a payload, and the
                // payloads carry keys; the connection records the headers.
                if (PacketRecords())
                    m_log.Add(m_packetTag, "Packet to send [{}]", data.Size());
                if (m_dropUntilSessionEnds)
                {
                    if (PacketRecords())
                        m_log.Add(m_packetTag, "Dropped: the channel failed in this session");
                    return;
                }
                // Numbered: kept whatever the bound, or the peer would find a
                // gap. The connection's own packets are few and small.
                std::size_t payloadBytes = 0;
                if (m_handingOver != 0)
                {
                    const std::size_t header = std::min(data.Size(), m_headerLeft);
                    m_headerLeft -= header;
                    payloadBytes = data.Size() - header;
                    m_heldBytes += payloadBytes;
                }
                // Shares the slice's block: no copy on the way to the channel.
                m_backlog.push_back(Slice{data, m_handingOver, payloadBytes});
                // The connection is cutting a packet into slices: it must not
                // be handed the next payload before the last of them.
                m_inConnectionSend = true;
                Pump();
                m_inConnectionSend = false;
            }

            // ILowLevelTransportEvents

            void OnConnected(bool connected, unsigned long maxPacketSize) override
            {
                m_msgObject.CheckContext();
                std::uint64_t eff = maxPacketSize;
                if (m_maxPacketSizeLimit && *m_maxPacketSizeLimit < eff)
                    eff = *m_maxPacketSizeLimit;
                const boost::optional<std::uint64_t> configured = ConfiguredMaxPacketSize(m_log);
                if (configured && *configured < eff)
                    eff = *configured;
                m_log.Add(QmLogV2::g_info, "LL transport event {}, maxPackSz: {}{}",
                          connected ? "EvTrConn" : "EvTrDisc", eff, eff != maxPacketSize ? " (tweaked)" : "");

                if (connected && eff == 0)
                {
                    // A session needs slices of at least one byte.
                    m_log.Add(QmLogV2::g_warning, "LL transport connected with packet size 0: ignored, no session");
                    return;
                }
                if (connected == m_llConnected)
                {
                    m_log.Add(QmLogV2::g_warning, "Double LL transport event!");
                    return;
                }
                m_llConnected = connected;

                if (connected)
                    SetupStlConnection(static_cast<std::size_t>(eff));
                if (!IsStlTransport2OwnerSet())
                {
                    m_log.Add(QmLogV2::g_error, "IStlTransportOwner not set. Low level transport event is lost");
                    return;
                }
                if (connected)
                {
                    GetStlTransport2Owner().OnConnected();
                }
                else
                {
                    GetStlTransport2Owner().OnError(L"MbcLowLevelTransportEvents disc");
                    m_llBroken = true;
                }
            }

            void OnDataRecv(const Utils::ByteArray& data) override
            {
                m_msgObject.CheckContext();
                if (data.IsNull() || data.IsEmpty())
                {
                    m_log.Add(QmLogV2::g_warning, "OnDataRecv ignored, data is empty");
                    return;
                }
                if (PacketRecords())
                    m_log.Add(m_packetTag, "Packet received [{}]", data.Size());
                if (!IsStlTransport2OwnerSet())
                {
                    m_log.Add(QmLogV2::g_warning, "OnDataRecv ignored, m_pIStlTransp2Owner = 0");
                    return;
                }
                if (m_lossEmulator.DropPacket(data))
                    return;
                GetStlTransport2Owner().OnDataReceived(data);
            }

        private:
            bool PacketRecords() const { return m_log.Active(m_packetTag.Level()); }

            bool IsStlTransport2OwnerSet() const { return m_pIStlTransp2Owner != nullptr; }

            SessTranspLayer::IStlTransport2Owner& GetStlTransport2Owner()
            {
                ESS_ASSERT(m_pIStlTransp2Owner);
                return *m_pIStlTransp2Owner;
            }

            void SetState(TranspState::EnumType next, bool post)
            {
                if (m_state.state == next)
                    return;
                const TranspState newState(next);
                m_log.Add(QmLogV2::g_info, "State changed from: {}, to: {}", m_state.state.ToString(),
                          newState.ToString());
                m_state.state = newState;
                m_state.text = Utils::LocaleStringToUnicode(newState.ToString());
                if (post)
                    m_msgObject.PutFunctor([this]() { m_events->OnStateChanged(); });
                else
                    m_events->OnStateChanged();
            }

            void SetupStlConnection(std::size_t maxPacketSize)
            {
                if (maxPacketSize == m_maxPacketSize)
                {
                    m_log.Add(QmLogV2::g_info, "SetupStlConnection ignored because packet size is not changed");
                    return;
                }
                SessTranspLayer::StlConnectionParam param;
                param.m_mode = m_isServer ? 0 : 1;
                param.m_maxPacketSize = maxPacketSize;
                param.m_respTimeoutMs = c_respTimeoutMs;
                param.m_pingIntervalMs = c_pingIntervalMs;
                param.m_fragmentationTimeoutMs = c_fragmentationTimeoutMs;
                m_log.Add(QmLogV2::g_info, "Init StlConnection on {}, maxPacketSize: {}, respTimeout: {}",
                          m_isServer ? "Server" : "Client", maxPacketSize, c_respTimeoutMs);
                m_pIStlTransp2Owner = nullptr;
                // The old connection goes without reporting its session's end.
                m_closingSession = false;
                // Meant for the old connection's session.
                EndSessionSends();
                // The new connection registers itself while it is built; the
                // old one goes only after that.
                std::unique_ptr<SessTranspLayer::StlConnection> previous = std::move(m_stlConnection);
                m_stlConnection = std::make_unique<SessTranspLayer::StlConnection>(param, m_log, *this, *this);
                previous.reset();
                m_maxPacketSize = maxPacketSize;
            }

            // Hands the kept slices to the channel and, once none is left,
            // the next payload to the connection, which numbers and cuts it:
            // what is numbered must all reach the peer, what waits as a
            // payload can still be dropped without a gap. Stops when the
            // channel has a slice to answer or refused one, or nothing waits.
            void Pump()
            {
                if (m_pumping)
                    return;
                m_pumping = true;
                for (;;)
                {
                    SendBacklog();
                    if (!m_backlog.empty() || m_payloads.empty())
                        break;
                    if (m_inConnectionSend)
                    {
                        PostPump();
                        break;
                    }
                    HandOverPayload();
                }
                m_pumping = false;
            }

            void PostPump()
            {
                if (m_pumpPosted)
                    return;
                m_pumpPosted = true;
                m_msgObject.PutFunctor([this]() {
                    m_pumpPosted = false;
                    Pump();
                });
            }

            void HandOverPayload()
            {
                const Utils::ByteArray payload = m_payloads.front();
                m_payloads.pop_front();
                // From here its bytes count as its slices come.
                m_heldBytes -= payload.Size();
                if (m_stlConnection && m_stlConnection->IsConnected())
                {
                    // Every slice that comes back inside this call is the payload's.
                    m_handingOver = ++m_lastPayloadPacket;
                    m_headerLeft = SessTranspLayer::StlPacket::c_headerSize;
                    m_stlConnection->Send(payload);
                    m_handingOver = 0;
                }
                else
                    ++m_droppedPayloads;
            }

            // The session has ended: what waits unnumbered was meant for it,
            // and so were its payload packets not yet begun, which would hold
            // the next session's connect behind them on a slow channel. The
            // packet under way is finished, or the peer would read the next
            // one's bytes as its rest; the connection's own packets (its
            // answer to the peer's disconnect) still go.
            void EndSessionSends()
            {
                DropPayloads();
                DropPayloadPacketsNotBegun();
                m_endingSession = false;
                m_dropUntilSessionEnds = false;
                if (m_droppedPayloads != 0)
                    m_log.Add(QmLogV2::g_warning, "{} payloads dropped: their session ended before they were sent",
                              m_droppedPayloads);
                m_droppedPayloads = 0;
            }

            void DropPayloads()
            {
                for (const Utils::ByteArray& payload : m_payloads)
                    m_heldBytes -= payload.Size();
                m_droppedPayloads += m_payloads.size();
                m_payloads.clear();
            }

            void DropPayloadPacketsNotBegun()
            {
                std::deque<Slice> kept;
                std::size_t lastDropped = 0;
                for (Slice& slice : m_backlog)
                {
                    if (slice.packet == 0 || slice.packet == m_packetUnderWay)
                    {
                        kept.push_back(std::move(slice));
                        continue;
                    }
                    m_heldBytes -= slice.payloadBytes;
                    // A packet's slices stand together.
                    if (slice.packet != lastDropped)
                        ++m_droppedPayloads;
                    lastDropped = slice.packet;
                }
                m_backlog.swap(kept);
            }

            // Hands the oldest kept slice to the channel, and the next as soon
            // as the answer is in (within the call for a channel that answers
            // at once), until the channel refuses one or nothing is kept.
            void SendBacklog()
            {
                if (m_inSendBacklog)
                    return;
                m_inSendBacklog = true;
                while (!m_backlog.empty() && !m_awaitingAnswer && !m_retryArmed)
                {
                    // Still held until the channel's answer.
                    const Slice slice = m_backlog.front();
                    m_backlog.pop_front();
                    m_packetUnderWay = slice.packet;
                    m_awaitingAnswer = true;
                    m_llTransport->SendPacket(slice.bytes, [this, slice](const SendDataRes& res) {
                        OnSendPacketRes(res, slice);
                    });
                }
                m_inSendBacklog = false;
            }

            void OnSendPacketRes(const SendDataRes& res, const Slice& slice)
            {
                if (PacketRecords())
                    m_log.Add(m_packetTag, "OnSendPacketRes '{}' packet [{}]", res.ToString(), slice.bytes.Size());
                m_awaitingAnswer = false;
                if (res == SendDataRes::TryLater || res == SendDataRes::RemoteNotReady)
                {
                    if (res == SendDataRes::RemoteNotReady && PacketRecords())
                        m_log.Add(m_packetTag, "Remote side couldn't retrieve the packet");
                    m_channelRefusing = true;
                    // Kept in front: the peer checks every packet's number.
                    m_backlog.push_front(slice);
                    m_retryArmed = true;
                    m_retryTimer.Start(
                        [this]() {
                            m_retryArmed = false;
                            Pump();
                        },
                        c_retryMs, false);
                    return;
                }
                // Taken, or lost with the channel: no longer held.
                m_heldBytes -= slice.payloadBytes;
                if (res == SendDataRes::Failed)
                {
                    OnChannelFailed();
                    return;
                }
                ++m_takenSinceEmpty;
                m_channelRefusing = false;
                Pump();
            }

            // The payloads not yet numbered go, the packet under way and the
            // connection's own ones still follow, and the session ends behind
            // them with the session transport's own disconnect, so that the
            // peer hears of it. A client asks for the restart that a new
            // session and a new media bridge follow; a server, which cannot
            // start one, closes its session and the client's checks find it.
            void GiveUp(std::size_t size)
            {
                m_log.Add(QmLogV2::g_warning,
                          "Payload of {} bytes past the send bound: {} bytes wait for the channel already, {} at "
                          "most, and it took {} writes since none waited; the session ends",
                          size, m_heldBytes, c_mbcAdapterMaxBacklogBytes, m_takenSinceEmpty);
                ++m_droppedPayloads; // the one that found the bound
                DropPayloads();
                m_endingSession = true;
                // Posted: the caller may be inside a call of the connection's.
                m_msgObject.PutFunctor([this]() {
                    if (!m_endingSession || !m_stlConnection || !m_stlConnection->IsConnected())
                        return; // the session ended meanwhile
                    if (m_isServer)
                    {
                        GetStlTransport2Owner().OnError(c_backlogGivenUp);
                        return;
                    }
                    m_restartRequested = true;
                    CloseSession();
                });
            }

            // What is kept would follow a gap: the channel gets nothing more
            // of this session. The connection hears of the failure from a
            // message of its own, never inside its Send.
            void OnChannelFailed()
            {
                m_retryTimer.Stop();
                m_retryArmed = false;
                m_channelRefusing = false;
                for (const Slice& slice : m_backlog)
                    m_heldBytes -= slice.payloadBytes;
                m_backlog.clear();
                DropPayloads();
                m_dropUntilSessionEnds = true;
                m_llBroken = true;
                m_msgObject.PutFunctor([this]() {
                    if (IsStlTransport2OwnerSet())
                        GetStlTransport2Owner().OnError(c_llFailure);
                });
            }

            // Asks the connection to end its session; an open one reports
            // the end later, in Disconnected.
            void CloseSession()
            {
                if (m_stlConnection->IsConnected())
                    m_closingSession = true;
                m_stlConnection->Disconnect();
            }

            // A client's session is down and nothing is closing: the
            // connection opens none by itself, except once its channel is
            // back.
            void RestartDownLink()
            {
                m_restartRequested = false;
                if (!m_llConnected)
                    m_log.Add(QmLogV2::g_info, "Restart of a link that is down: it is built when the channel is back");
                else if (m_reconnectScheduled)
                    m_log.Add(QmLogV2::g_info, "Restart of a link that is down: a reconnect is scheduled already");
                else
                    ScheduleReconnect();
            }

            void ScheduleReconnect()
            {
                const int delayMs = m_reconnectDelays.Next();
                m_restartRequested = false;
                m_reconnectScheduled = true;
                m_log.Add(QmLogV2::g_info, "Trying to reconnect in {} ms", delayMs);
                m_msgObject.PutFunctor(
                    [this]() {
                        m_reconnectScheduled = false;
                        if (m_stlConnection)
                            m_stlConnection->Connect();
                    },
                    delayMs, false);
            }

            // First in, last out: whatever it has queued or armed dies with it,
            // after everything that could still post to it.
            iCore::MsgObject m_msgObject;
            QmLogV2::Log m_log;
            const bool m_isServer;
            const boost::optional<std::uint64_t> m_maxPacketSizeLimit;
            MediaBridgeControl::IMbcTranspEvents* const m_events;
            PacketLossEmulator m_lossEmulator;
            RetryDelays m_reconnectDelays; // started over at every Connected
            MbcTranspState m_state;
            std::unique_ptr<ILowLevelTransport> m_llTransport;
            std::unique_ptr<SessTranspLayer::StlConnection> m_stlConnection;
            std::size_t m_maxPacketSize = 0;
            const bool m_autoReconnect;
            SessTranspLayer::IStlTransport2Owner* m_pIStlTransp2Owner = nullptr;
            bool m_llConnected = false;
            // Latched by a lost channel or a failed send.
            bool m_llBroken = false;
            // Set by Disconnect(true) of an open or closing session, taken by
            // the next Disconnected.
            bool m_restartRequested = false;
            // The session was asked to end and has not reported it yet.
            bool m_closingSession = false;
            bool m_reconnectScheduled = false; // its Connect has not run yet
            const QmLogV2::Tag m_packetTag;
            // Payloads the connection has not numbered yet, oldest first.
            std::deque<Utils::ByteArray> m_payloads;
            // Slices not yet handed to the channel, oldest first.
            std::deque<Slice> m_backlog;
            std::size_t m_handingOver = 0;       // the payload packet the connection is cutting, if any
            std::size_t m_lastPayloadPacket = 0; // numbers payload packets from 1
            std::size_t m_packetUnderWay = 0;    // of the last slice handed to the channel
            std::size_t m_headerLeft = 0;        // of the packet being cut, its bytes not yet in a slice
            // The listener's payload bytes not yet taken by the channel:
            // waiting whole, in slices, or in the slice it has to answer.
            std::size_t m_heldBytes = 0;
            std::size_t m_takenSinceEmpty = 0;   // slices the channel took since nothing was held
            std::size_t m_droppedPayloads = 0;   // said when their session has ended
            bool m_awaitingAnswer = false;       // the last one handed is with the channel
            bool m_retryArmed = false;           // the front one was refused; m_retryTimer offers it again
            bool m_channelRefusing = false;      // its last answer was a refusal
            bool m_inSendBacklog = false;
            bool m_pumping = false;
            bool m_pumpPosted = false;
            bool m_inConnectionSend = false;     // the connection is handing over slices
            bool m_endingSession = false;        // given up; cleared by Disconnected or a new connection
            bool m_dropUntilSessionEnds = false; // the channel failed; cleared likewise
            iCore::MsgTimerEx m_retryTimer;
        };
    }

    std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(const MbcAdapterEnv& env)
    {
        env.m_thread.AssertContext();
        auto adapter = std::make_unique<MbcAdapter>(env);
        adapter->Start(env);
        return adapter;
    }
}
