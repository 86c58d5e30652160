/*
 * Joins a transport, a packet protocol and a typed dispatcher into one client. Received bytes go
 * from OnRecvData into the protocol object, which calls OnPacket for a packet; the dispatcher then
 * calls the matching method of the user's events. The other way, the Send methods meet in DoSend,
 * and the protocol object's bytes go to the transport. Both ways depend on m_proto, which
 * OnStateChanged makes and drops with the link's state, so nothing is sent or parsed before the
 * first Connected report.
 */
#include "MediaBridgeControl/MbcClient.h"

#include <string>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "MbProtocol/MbDispatcher.h"
#include "MbProtocol/MbProto.h"
#include "MediaBridgeControl/CommandLists.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace MediaBridgeControl
{
    namespace
    {
        // "MbcCmd": every request dispatched and every record sent.
        class TagMbcCmd : public QmLogV2::UserTag
        {
        };

        const TagMbcCmd g_CmdTag;

        using ClientProto = MbProtocol::MbProto<1, RequestList, RespList>;

        class Client : public iCore::MsgObject, public IMbcClient, public IMbcTranspEvents
        {
        public:
            Client(QmLogV2::Log& log, IMbcClientEvents& events, const ClientMbcTranspArg* arg,
                   const MbcTranspFactory& factory)
                : iCore::MsgObject(iCore::MsgObject::OwnedByCreator),
                  m_log(log, "Client", false, QmLogV2::ChildrenDetach::Forbidden), m_events(events),
                  m_dispatcher(events, [this](const MbProtocol::Packet& packet, const QmMeta::Object& record,
                                              const std::string& typeKey) { OnDispMatch(packet, record, typeKey); })
            {
                // Filled before the factory runs. A new handler of IMbcClientEvents needs its own
                // line here; being declared there does not connect it to its packets.
                m_dispatcher.Add(&IMbcClientEvents::OnStreamStartData);
                m_dispatcher.Add(&IMbcClientEvents::OnStreamStopData);
                m_dispatcher.Add(&IMbcClientEvents::OnGlobalState);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfData);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfPlayer);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfDetector);
                m_dispatcher.Add(&IMbcClientEvents::OnSetAudioDeviceRequest);
                m_dispatcher.Add(&IMbcClientEvents::OnSetSpkDigitalLevel);
                m_dispatcher.Add(&IMbcClientEvents::OnSetMicDigitalLevel);
                m_dispatcher.Add(&IMbcClientEvents::OnDevVolume);
                m_dispatcher.Add(&IMbcClientEvents::OnMicLevelTrackingEnable);
                m_dispatcher.Add(&IMbcClientEvents::OnAgcCtrl);
                m_dispatcher.Add(&IMbcClientEvents::OnTestAudioDev);
                m_dispatcher.Add(&IMbcClientEvents::OnSpkMp3Binary);

                // A null arg becomes NoneArg. m_transp is still empty while the factory runs, so a
                // transport must not report a state or data from inside it: the asserts in
                // OnStateChanged and OnRecvData would fail.
                const MbcTranspCtorParams params{getMsgThread(), m_log, *this,
                                                 arg != nullptr ? *arg : ClientMbcTranspArg(NoneArg())};
                m_transp = factory(params);
                // Without a transport the client can still be called: GetState answers FatalError,
                // and as no Connected ever comes, m_proto stays empty and sends are dropped with a
                // record.
                if (!m_transp)
                {
                    m_log.Add(QmLogV2::g_warning, "Transport is null");
                    // Heard after the factory returned, as a transport's first state would be.
                    PutFunctor([this]() { m_events.OnStateChanged(); });
                }
            }

            ~Client() override
            {
                // The protocol object goes first because its send callback uses m_transp. The
                // transport dies at the end of this body, while the log and the other members
                // still exist.
                m_proto.reset();
                // Emptied first: a transport that calls back while it dies finds none.
                const std::unique_ptr<IMbcTransp> transp = std::move(m_transp);
            }

            MbcTranspState GetState() const override
            {
                if (!m_transp)
                    return MbcTranspState(TranspState::FatalError, L"Transport is null");
                return m_transp->GetState();
            }

            void StopTransport() override
            {
                if (m_transp)
                    m_transp->Disconnect(false);
            }

            void SendError(const Error& error) override { DoSend("SendError", error); }
            void SendClientInfo(const ClientInfo& info) override { DoSend("SendClientInfo", info); }
            void SendEvent(const ClientEvent& event) override { DoSend("SendEvent", event); }

            void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& update) override
            {
                DoSend("SendAudioDeviceListUpdate", update);
            }

            void SendPlatformDevLevelChaned(const DevVolume& volume) override
            {
                DoSend("SendPlatformDevLevelChaned", volume);
            }

            void SendMicTracking(int level) override
            {
                MicLevelTracking tracking;
                tracking.m_level = level;
                DoSend("SendMicTracking", tracking);
            }

        private:
            void OnStateChanged() override
            {
                getMsgThread().AssertContext();
                ESS_ASSERT(m_transp);
                const MbcTranspState state = m_transp->GetState();
                m_log.Add(QmLogV2::g_info, L"transp state changed: {}", state.ToString());
                // m_proto is brought in line before the user is told, so a handler may send at
                // once when it hears Connected.
                if (state.state == TranspState::Connected)
                {
                    // A repeated Connected keeps the object, and with it any packet received in
                    // part.
                    if (!m_proto)
                        CreateProto();
                }
                else
                {
                    // A partial packet goes too, so its bytes are not joined with those of the
                    // next connection.
                    m_proto.reset();
                }
                m_events.OnStateChanged();
            }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                getMsgThread().AssertContext();
                ESS_ASSERT(m_transp);
                if (!m_proto)
                {
                    m_log.Add(QmLogV2::g_warning, "ignore data with empty protocol!");
                    return;
                }
                // Cleared for each block because a handler that threw on an earlier one left it
                // true: an exception skips the reset in OnPacket.
                m_inUserHandler = false;
                try
                {
                    m_proto->PutData(data);
                }
                catch (const ESS::Exception& e)
                {
                    // Still true when the throw came out of the dispatcher; it is then passed on,
                    // and the protocol object stays.
                    if (m_inUserHandler)
                        throw;
                    // Left alone, the peer's bytes would end the process that hosts the client.
                    m_log.Add(QmLogV2::g_error, L"Bad data from the peer, the link restarts: {}", e.Message());
                    // Dropped before the disconnect, so blocks that still arrive find no protocol
                    // object and are ignored, not parsed from a lost position in the stream.
                    m_proto.reset();
                    m_transp->Disconnect(true);
                }
            }

            void CreateProto()
            {
                m_proto = std::make_unique<ClientProto>(
                    true, m_log,
                    [this](const Utils::ByteArray& bytes) {
                        ESS_ASSERT(m_transp);
                        m_transp->SendData(bytes);
                    },
                    [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
            }

            // Runs inside PutData. The result is true for an unhandled packet as well: it is
            // logged and does not count as bad data.
            bool OnPacket(const MbProtocol::Packet& packet)
            {
                // Set while the user's handler may run: what it throws is not the peer's fault.
                m_inUserHandler = true;
                const bool handled = m_dispatcher.Dispatch(packet);
                m_inUserHandler = false;
                if (!handled)
                {
                    m_log.Add(QmLogV2::g_warning, "Unhandled packet: {}",
                              MbProtocol::Packet::ToString(packet.Header(), packet.Payload(), packet.CommandType(),
                                                           false, false));
                }
                return true;
            }

            void OnDispMatch(const MbProtocol::Packet& packet, const QmMeta::Object& record, const std::string&)
            {
                // Tested first so that the record's text is not built for a packet marked
                // non-traceable or while the tag is inactive.
                if (packet.NonTraceable() || !m_log.Active(g_CmdTag.Level()))
                    return;
                m_log.Add(g_CmdTag, L"got cmd {}", record.ToString());
            }

            // Common end of the Send methods; name serves the log only. The caller gets no sign of
            // a dropped record, so it has to wait for Connected before sending what matters.
            template <class T>
            void DoSend(const char* name, const T& record)
            {
                if (!m_proto)
                {
                    m_log.Add(QmLogV2::g_error, "'{}' is ignored due to empty protocol", name);
                    return;
                }
                if (m_log.Active(g_CmdTag.Level()))
                    m_log.Add(g_CmdTag, L"DoSend {} Body: {}", name, record.ToString());
                m_proto->Send(0, 0, record);
            }

            // Declared ahead of the transport and the protocol object, which are given it, so that
            // it is destroyed after them.
            QmLogV2::Log m_log;
            IMbcClientEvents& m_events;
            std::unique_ptr<IMbcTransp> m_transp;
            std::unique_ptr<ClientProto> m_proto;
            MbProtocol::MbDispatcher<IMbcClientEvents> m_dispatcher;
            bool m_inUserHandler = false;
        };
    }

    std::unique_ptr<IMbcClient> CreateClient(QmLogV2::Log& log, IMbcClientEvents& events,
                                             const ClientMbcTranspArg* arg, const MbcTranspFactory& factory)
    {
        return std::make_unique<Client>(log, events, arg, factory);
    }
}
