#pragma once

// UdpSocket: a datagram socket used from its owner's message thread. It binds
// to a literal local address (IPv4 or IPv6: the socket opens for the bound
// address's family), sends datagrams to literal addresses or names (a name is
// resolved at every send and its first address used), and once bound receives
// continuously, handing datagrams (cut to 6144 bytes) and errors to its user
// on the owner's thread. A receive error stops receiving for good; send
// errors do not. There is no connection state: every event is delivered
// until the socket is destroyed.
//
// A socket made while the process has no descriptor left stays closed and
// unbound; Bind opens it then, and answers false when it still cannot.
//
// Ownership: holds counted references to its user and to the network thread
// (destroy the socket before the network thread is shut down). Both
// constructors throw NetThread::StartError when they would start the network
// thread and it cannot start.
//
// Threads: construction, every operation and destruction on the owner's
// message thread; Bind and LocalHostInf block on the network thread.
//
// Fatal: "TryConvertUdpEndPoint(host, localEp)" (binding to a name or with a
// service); "!m_context.Current()" (Bind or LocalHostInf on the network
// thread); "m_binded" (sending or asking the address unbound);
// "!data.IsEmpty()"; "!addr.IsEmpty()" (sending to the empty address); "Not
// all data was transferred. Expected: <n> transferred: <m>".

#include <boost/shared_ptr.hpp>

#include "ESS/Exception.h"
#include "QmNet/BlockedCreate.h"
#include "QmNet/HostAddr.h"
#include "QmNet/TcpSocketBase.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgObject.h"

namespace QmNet
{
    class IUdpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void ReceiveData(boost::shared_ptr<SocketData> data) = 0;
        virtual void SocketErrorOccur(boost::shared_ptr<SocketError> error) = 0;
    };

    class UdpSocket : public iCore::MsgObject, private IUdpSocketToUser, private SocketIdBase
    {
    public:
        class UdpSocketImpl;

        class BindError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        static constexpr std::size_t c_receiveCapacity = 6144;

        // Open (unless no descriptor is left), unbound, receiving nothing.
        UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user);
        // Bound to local, or BindError ("Can`t bind to port <port>").
        UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user, const HostAddr& local);
        ~UdpSocket() override;

        // False when the system refuses; the socket is then marked unbound.
        bool Bind(const HostAddr& local);
        // One datagram; returns at once, errors come as SocketErrorOccur.
        void SendData(const Utils::ByteArray& data, const HostAddr& to);
        // The empty address when the system cannot tell.
        HostAddr LocalHostInf() const;

        SocketId Id() const { return this; }

    private:
        // The relays, on the network thread.
        void ReceiveData(boost::shared_ptr<SocketData> data) override;
        void SocketErrorOccur(boost::shared_ptr<SocketError> error) override;

        Utils::SafeRef<IUdpSocketToUser> m_user;
        BlockedCreate<UdpSocketImpl> m_impl;
        bool m_binded = false;
    };
}
