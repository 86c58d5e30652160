#include "MediaBridgeControl/MbcTcpTransp.h"

#include <cstring>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "QmNet/TcpSocket.h"
#include "QmNet/TcpSocketServer.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadRegistry.h"

namespace MediaBridgeControl
{
    namespace
    {
        const Utils::ByteArray c_TcpTranspCmdDisc(std::string("TcpTranspCmd Disc"));

        // Only a block that is the marker and nothing else: TCP may join the
        // marker with data, and then it is data.
        bool IsDisconnectMarker(const Utils::ByteArray& data)
        {
            return data.Size() == c_TcpTranspCmdDisc.Size() &&
                   std::memcmp(data.Data(), c_TcpTranspCmdDisc.Data(), data.Size()) == 0;
        }

        bool IsConnectedState(const MbcTranspState& state)
        {
            return state.state.CastToInt() == TranspState::Connected;
        }

        using TcpLogPtr = std::shared_ptr<QmLogV2::Log>;

        // One TCP connection as a control transport: a client's, or one the
        // server accepted.
        class TranspTcp : public IMbcTransp, public QmNet::ITcpSocketToUser, public virtual Utils::SafeRefServer
        {
        public:
            // connected: an accepted connection, Connected at once (announced
            // later, as every Connected).
            TranspTcp(const TcpLogPtr& log, const boost::shared_ptr<QmNet::TcpSocket>& socket,
                      IMbcTranspEvents& events, bool connected)
                : m_msgObject(iCore::MsgObject::OwnedByCreator), m_log(log), m_socket(socket), m_events(events)
            {
                m_socket->SetUser(Utils::SafeRef<QmNet::ITcpSocketToUser>(this, this));
                if (connected)
                    SetConnected(false);
                m_log->Add(QmLogV2::g_info, "Socket binded");
            }

            ~TranspTcp() override { m_msgObject.CheckContext(); }

            void SendData(const Utils::ByteArray& data) override
            {
                m_msgObject.CheckContext();
                // Connected implies a socket in its connected state: only the
                // socket's error, the marker or the end of our own Disconnect
                // end Connected, and each lets the socket go. Nothing follows
                // our marker: joined with it, it would not be the marker.
                if (IsConnectedState(m_state) && !m_closing)
                    m_socket->SendData(data);
                else
                    m_log->Add(QmLogV2::g_warning, "send data ignored due to state!");
            }

            MbcTranspState GetState() const override
            {
                m_msgObject.CheckContext();
                return m_state;
            }

            void Disconnect(bool restart) override
            {
                m_msgObject.CheckContext();
                if (!m_socket)
                    return;
                if (restart)
                    m_log->Add(QmLogV2::g_warning, "Restart isn`t supported");
                if (m_socket->IsConnected())
                {
                    if (m_closing)
                        return;
                    // The peer lets go on the marker; once it is out, this
                    // side lets go too (AllDataSent), so a peer that ignores
                    // it cannot hold the connection.
                    m_log->Add(QmLogV2::g_info, "Send TcpTranspCmd disconnect {}", c_TcpTranspCmdDisc.IsNull());
                    m_socket->SendData(c_TcpTranspCmdDisc);
                    m_closing = true;
                    return;
                }
                ReleaseSocket();
                m_state = MbcTranspState(TranspState::Disconnected, L"Disconnected by user");
            }

        private:
            void Connected(const QmNet::SocketIdBase*) override { SetConnected(true); }

            // After our marker: the bytes before it went out too. (An earlier
            // report still queued when the marker was sent ends the link a
            // little early; the peer then sees the connection close without
            // the marker, which ends its side as well.)
            void AllDataSent(const QmNet::SocketIdBase*) override
            {
                if (!m_closing)
                    return;
                m_state = MbcTranspState(TranspState::Disconnected, L"Disconnected by user");
                InSocketEvent([this]() { ReleaseSocket(); });
                m_events.OnStateChanged();
            }

            void ReceiveData(boost::shared_ptr<QmNet::SocketData> data) override
            {
                m_msgObject.PutFunctor([this, data]() { OnReceived(data->bytes); });
            }

            void Error(boost::shared_ptr<QmNet::SocketError> error) override
            {
                const std::wstring text = fmt::format(L"sock error: {}", error->errText);
                m_log->Add(QmLogV2::g_info, text.c_str());
                m_state = MbcTranspState(TranspState::FatalError, text);
                m_closing = false;
                InSocketEvent([this]() { m_events.OnStateChanged(); });
            }

            template <class TFn>
            void InSocketEvent(TFn fn)
            {
                m_inSocketEvent = true;
                fn();
                m_inSocketEvent = false;
            }

            void SetConnected(bool withRecord)
            {
                if (withRecord)
                    m_log->Add(QmLogV2::g_info, "connected");
                m_state = MbcTranspState(TranspState::Connected);
                m_msgObject.PutFunctor([this]() { m_events.OnStateChanged(); });
            }

            void OnReceived(const Utils::ByteArray& bytes)
            {
                if (IsDisconnectMarker(bytes))
                {
                    m_log->Add(QmLogV2::g_info, "On TcpTranspCmd disconnect. Reset socket..");
                    m_state =
                        MbcTranspState(TranspState::Disconnected, L"Disconnected by TcpTranspCmd from remote side");
                    ReleaseSocket();
                    m_events.OnStateChanged();
                    return;
                }
                if (IsConnectedState(m_state))
                    m_events.OnRecvData(bytes);
                else
                    m_log->Add(QmLogV2::g_warning, "ReceiveData after disconnect");
            }

            // The socket must outlive its own event: letting it go inside one
            // (a Disconnect from the listener inside Error, the end of our own
            // Disconnect) waits for the next message instead.
            void ReleaseSocket()
            {
                m_closing = false;
                if (!m_inSocketEvent)
                {
                    m_socket.reset();
                    return;
                }
                m_releasedSocket = std::move(m_socket);
                m_msgObject.PutFunctor([this]() { m_releasedSocket.reset(); });
            }

            // First in, last out: what it has queued dies after everything
            // that could still post to it.
            iCore::MsgObject m_msgObject;
            const TcpLogPtr m_log;
            boost::shared_ptr<QmNet::TcpSocket> m_socket; // empty once the connection is dropped
            IMbcTranspEvents& m_events;
            MbcTranspState m_state;
            boost::shared_ptr<QmNet::TcpSocket> m_releasedSocket;
            bool m_inSocketEvent = false;
            bool m_closing = false; // our marker is on its way; the connection ends when it is out
        };

        // The listening transport; the listener of its current connection.
        class TranspServer : public IMbcTransp,
                             public QmNet::ITcpServerToUser,
                             public IMbcTranspEvents,
                             public virtual Utils::SafeRefServer
        {
        public:
            TranspServer(const TcpLogPtr& log, IMbcTranspEvents& events)
                : m_msgObject(iCore::MsgObject::OwnedByCreator), m_log(log), m_events(events),
                  m_server(m_msgObject.getMsgThread(), Utils::SafeRef<QmNet::ITcpServerToUser>(this, this))
            {
            }

            ~TranspServer() override { m_msgObject.CheckContext(); }

            void Listen(const QmNet::HostAddr& addr, QmNet::HostAddr* boundAddr)
            {
                bool listening = false;
                try
                {
                    listening = m_server.Listen(addr);
                    if (listening && boundAddr != nullptr)
                        *boundAddr = m_server.Address();
                }
                catch (const boost::system::system_error&)
                {
                    // No exception leaves a transport: the state says it.
                    listening = false;
                }
                if (!listening)
                    SetError(L"Can't listen");
            }

            void SendData(const Utils::ByteArray& data) override
            {
                m_msgObject.CheckContext();
                if (m_sock)
                    m_sock->SendData(data);
                else
                    m_log->Add(QmLogV2::g_warning, "send data is ignored because socket is null");
            }

            MbcTranspState GetState() const override
            {
                m_msgObject.CheckContext();
                return m_sock ? m_sock->GetState() : m_state;
            }

            void Disconnect(bool restart) override
            {
                m_msgObject.CheckContext();
                if (m_sock)
                    m_sock->Disconnect(restart);
            }

        private:
            void OnStateChanged() override
            {
                ESS_ASSERT(m_sock);
                const bool down = !IsConnectedState(m_sock->GetState());
                const unsigned connection = m_connectionNumber;
                // Never inside the connection's own call: that may be the
                // socket's event.
                m_msgObject.PutFunctor([this, down, connection]() { OnConnectionChanged(down, connection); });
            }

            // Posted, behind the relay of the connection's Connected (also
            // posted), and dropped when that connection has gone or been
            // replaced meanwhile: its user never hears a connection's data
            // before that connection, or after it.
            void OnRecvData(const Utils::ByteArray& data) override
            {
                const unsigned connection = m_connectionNumber;
                m_msgObject.PutFunctor([this, data, connection]() {
                    if (m_sock && connection == m_connectionNumber)
                        m_events.OnRecvData(data);
                });
            }

            void NewConnection(boost::shared_ptr<QmNet::TcpSocket> socket) override
            {
                if (m_sock)
                {
                    m_log->Add(QmLogV2::g_info, "new connection is ignored, already have connected socket");
                    return;
                }
                m_log->Add(QmLogV2::g_info, "incoming connected!");
                ++m_connectionNumber;
                m_sock = std::make_unique<TranspTcp>(m_log, socket, *this, true);
            }

            void ServerError(QmNet::TcpError error) override { SetError(L"server error " + error.errText); }

            void SetError(const std::wstring& text)
            {
                if (m_state.state.CastToInt() == TranspState::FatalError)
                    return;
                m_log->Add(QmLogV2::g_info, L"Fatal error: {}", text);
                m_state = MbcTranspState(TranspState::FatalError, text);
                m_msgObject.PutFunctor([this]() { m_events.OnStateChanged(); });
            }

            // connection: the number of the connection that changed, so that
            // a late report of a gone connection never removes its successor.
            void OnConnectionChanged(bool down, unsigned connection)
            {
                if (down && m_sock && connection == m_connectionNumber)
                {
                    m_sock.reset();
                    if (m_state.state.CastToInt() != TranspState::FatalError)
                        m_state = MbcTranspState(TranspState::Disconnected);
                }
                m_events.OnStateChanged();
            }

            iCore::MsgObject m_msgObject; // first in, last out
            const TcpLogPtr m_log;
            IMbcTranspEvents& m_events;
            QmNet::TcpSocketServer m_server;
            std::unique_ptr<TranspTcp> m_sock; // the attached client; empty while none is
            MbcTranspState m_state;            // shown while no client is attached
            unsigned m_connectionNumber = 0;
        };
    }

    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(QmLogV2::Log& log, int port, IMbcTranspEvents& events,
                                                      QmNet::HostAddr* boundAddr)
    {
        return CreateTcpServerTransp(log, QmNet::HostAddr(QmNet::HostAddr::LoopbackV4, port), events, boundAddr);
    }

    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(QmLogV2::Log& log, const QmNet::HostAddr& listenAddr,
                                                      IMbcTranspEvents& events, QmNet::HostAddr* boundAddr)
    {
        const TcpLogPtr ownLog =
            std::make_shared<QmLogV2::Log>(log, "MbcSrvTcpTransp", false, QmLogV2::ChildrenDetach::Forbidden);
        auto server = std::make_unique<TranspServer>(ownLog, events);
        server->Listen(listenAddr, boundAddr);
        return server;
    }

    std::unique_ptr<IMbcTransp> CreateTcpClientTransp(QmLogV2::Log& log, const QmNet::HostAddr& addr,
                                                      IMbcTranspEvents& events)
    {
        const TcpLogPtr ownLog =
            std::make_shared<QmLogV2::Log>(log, "MbcTcpTransp", false, QmLogV2::ChildrenDetach::Forbidden);
        const auto socket = boost::make_shared<QmNet::TcpSocket>(iCore::CurrentMsgThread(),
                                                                 Utils::SafeRef<QmNet::ITcpSocketToUser>());
        socket->ConnectToHost(addr);
        auto transp = std::make_unique<TranspTcp>(ownLog, socket, events, false);
        ownLog->Add(QmLogV2::g_info, "Socket created");
        return transp;
    }
}
