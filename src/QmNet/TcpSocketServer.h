#pragma once

// TcpSocketServer: listens on one literal local address and hands every
// accepted connection to its user, on the listener's own message thread, as
// a connected, already receiving TcpSocket bound to that thread. The user
// must install the socket's user (TcpSocket::SetUser) inside NewConnection.
//
// The accepting runs on the network thread with one accept outstanding,
// re-armed after every completion, for as long as the listener lives:
//   - a connection whose peer cannot be read any more (it reset before the
//     accept was handled) is dropped;
//   - ECONNABORTED is retried (asio does so itself);
//   - the errors accept(2) documents as passing (no descriptors, EMFILE and
//     ENFILE; no memory, ENOBUFS and ENOMEM; a network error pending on the
//     connection, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
//     EHOSTUNREACH, EOPNOTSUPP and ENETUNREACH; EPERM from firewall rules)
//     wait c_acceptWaitMs and re-arm, without a report: the connections
//     behind wait in the backlog meanwhile;
//   - any other error gives one ServerError and the listener stops for good.
// The listener binds exactly the address it is given; the port-only Listen
// binds the IPv4 loopback, since the only peers are local processes.
//
// Threads: construction, Listen, Address and destruction on the owner's
// message thread (they block on the network thread); events arrive there.
// Construction throws NetThread::StartError when it would start the network
// thread and that cannot start.
//
// Fatal: "!addr.IsEmpty()"; "Wrong local address" (not a literal, or with a
// service); "socket->remote_endpoint() == *ep"; an empty user ("m_pIntf").
// Opening, setting the option and listening throw boost::system::system_error
// ("open", "set_option", "listen") to the caller of Listen; a failed bind
// returns false. Address() on a listener that is not listening throws the
// system error.

#include <string>

#include <boost/shared_ptr.hpp>

#include "QmNet/BlockedCreate.h"
#include "QmNet/HostAddr.h"
#include "QmNet/TcpSocket.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgObject.h"

namespace QmNet
{
    struct TcpError
    {
        std::wstring errText;
        int errCode = 0;
    };

    class ITcpServerToUser : public Utils::IBasicInterface
    {
    public:
        virtual void NewConnection(boost::shared_ptr<TcpSocket> socket) = 0;
        virtual void ServerError(TcpError error) = 0;
    };

    // How the acceptor reports to its listener, on the network thread.
    class ITcpServerImplNotify : public Utils::IBasicInterface
    {
    public:
        virtual void NewConnection(boost::shared_ptr<AcceptedSocket> socket) = 0;
        virtual void ServerError(TcpError error) = 0;
    };

    class TcpSocketServer : public iCore::MsgObject, private ITcpServerImplNotify
    {
    public:
        class TcpServerImpl;

        static constexpr int c_acceptWaitMs = 100;

        TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user);
        ~TcpSocketServer() override;

        bool Listen(const HostAddr& addr);
        // The IPv4 loopback with this port (0: the system chooses).
        bool Listen(int port);
        HostAddr Address() const;

        // How many times, in this process, a listener's accept failed with
        // one of the passing errors and it waited.
        static int AcceptWaitCount();

    private:
        void NewConnection(boost::shared_ptr<AcceptedSocket> socket) override;
        void ServerError(TcpError error) override;
        void OnNewConnection(const boost::shared_ptr<AcceptedSocket>& socket);
        void OnServerError(const TcpError& error);

        BlockedCreate<TcpServerImpl> m_impl;
        Utils::SafeRef<ITcpServerToUser> m_user;
    };

    // An accepted-form TcpSocket bound to thread; only the listener makes them.
    boost::shared_ptr<TcpSocket> CreateAcceptedSocket(iCore::MsgThread& thread,
                                                      const boost::shared_ptr<AcceptedSocket>& socket);
}
