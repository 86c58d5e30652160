#pragma once

// TcpSocket: a TCP connection used from its owner's message thread, either a
// client connection opened with ConnectToHost or one a listener accepted
// (TcpSocketServer.h). Its network work is done by a TcpSocketImpl on the
// network thread, which it creates, replaces (after every disconnect and
// error) and deletes while the owner waits.
//
//     TcpSocket socket(thread, Utils::SafeRef<ITcpSocketToUser>(&user, &user));
//     socket.ConnectToHost(HostAddr("127.0.0.1", 5060));
//     // user.Connected, then ReceiveData / AllDataSent / one Error, on `thread`
//
// Ownership: the socket holds a counted reference to its user (the user must
// outlive it or be replaced) and to the network thread (the socket must be
// destroyed before the network thread is shut down). Construction throws
// NetThread::StartError when it would start the network thread and that
// cannot start.
//
// Threads: construction, every operation and destruction on the owner's
// message thread; events arrive there too.
//
// Fatal: see TcpSocketBase.h; an empty user reference ("m_pIntf").

#include <boost/shared_ptr.hpp>

#include "QmNet/BlockedCreate.h"
#include "QmNet/TcpSocketBase.h"
#include "Utils/Memory/SafeRef.h"

namespace iCore
{
    class MsgThread;
}

namespace QmNet
{
    class TcpSocketImpl;
    // An accepted asio socket, opaque outside the network thread's units.
    struct AcceptedSocket;

    class TcpSocket : public TcpSocketBase
    {
    public:
        // A client socket; an empty user must be set before the first event.
        TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user);
        // An accepted connection: connected and already receiving, no user yet.
        TcpSocket(iCore::MsgThread& thread, const boost::shared_ptr<AcceptedSocket>& socket);
        ~TcpSocket() override;

        void SetUser(const Utils::SafeRef<ITcpSocketToUser>& user);

    private:
        void ResetImpl() override;
        ITcpSocket& GetImpl() override;
        const ITcpSocket& GetImpl() const override;

        BlockedCreate<TcpSocketImpl> m_impl;
        Utils::SafeRef<ITcpSocketToUser> m_user;
    };
}
