#pragma once

// TcpSocketImpl: the network-thread side of one TCP connection (this header
// brings asio in; only the network layer's units include it). Created,
// driven and deleted on the network thread; reports to its owner there:
// Connected, ReceiveData (chunks of up to 4096 bytes, one read outstanding),
// AllDataSent (each time the send queue drains) and at most one Error, after
// which it goes quiet until the owner replaces it.
//
// Threads: ConnectToHost, SendData and the address queries are called by the
// owner on its thread and post or block; everything else runs on the network
// thread. m_ready is the one field both read.
//
// Fatal: "!m_context.Current()" (an owner call made on the network thread);
// "!m_ready.Get()" (connecting an established connection); "m_ready.Get()"
// (writing without a connection); "Unimplemented!" (Disconnect).

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "QmNet/AliveCallbackExt.h"
#include "QmNet/InternalDnsResolver.h"
#include "QmNet/NetThread.h"
#include "QmNet/TcpSocketBase.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace QmNet
{
    struct AcceptedSocket
    {
        explicit AcceptedSocket(boost::asio::io_context& ioService) : m_socket(ioService) {}

        boost::asio::ip::tcp::socket m_socket;
    };

    class TcpSocketImpl : public ITcpSocket
    {
    public:
        static constexpr std::size_t c_readChunk = 4096;

        // A closed client socket.
        TcpSocketImpl(ITcpSocketToUser& owner, const SocketIdBase* id);
        // An accepted connection; reading starts at once.
        TcpSocketImpl(ITcpSocketToUser& owner, const SocketIdBase* id, const boost::shared_ptr<AcceptedSocket>& socket);
        ~TcpSocketImpl() override;

        void ConnectToHost(const HostAddr& addr) override;
        void SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        bool IsConnected() const override;
        SocketId Id() const override;
        void Disconnect() override;

    private:
        using Results = boost::asio::ip::tcp::resolver::results_type;
        using BufferPtr = boost::shared_ptr<Utils::ByteArray>;

        void OnConnectToHost(const HostAddr& addr);
        void OnResolve(boost::system::error_code ec, const Results& results);
        void DoConnect(const Results& results, Results::const_iterator it);
        void OnConnected(boost::system::error_code ec, const Results& results, Results::const_iterator it);
        void StartReceive(const BufferPtr& buffer);
        void OnDataRead(boost::system::error_code ec, std::size_t count, const BufferPtr& buffer);
        void OnSendData(const Utils::ByteArray& data);
        void SendNextData(const Utils::ByteArray& data);
        void OnSendResponse(boost::system::error_code ec, std::size_t count, const Utils::ByteArray& data);
        void SendErrMsgToOwner(const boost::system::error_code& ec);
        void SendErrMsgToOwner(const std::wstring& text, int code);
        HostAddr QueryEndpoint(bool local) const;
        static BufferPtr NewBuffer();

        AliveCallbackExt m_aliveGuard;
        Utils::ThreadContextChecker m_context;
        boost::shared_ptr<AcceptedSocket> m_socket;
        const SocketIdBase* const m_id;
        ITcpSocketToUser& m_owner;
        Utils::AtomicInt m_ready;
        RunBlocked m_thread;
        InternalDnsResolver<boost::asio::ip::tcp> m_resolver;
        std::deque<Utils::ByteArray> m_sendQueue; // network thread only
        bool m_sending = false;                   // network thread only
    };
}
