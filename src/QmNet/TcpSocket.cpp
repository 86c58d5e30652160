/*
 * Runs a TCP connection in two halves: TcpSocket belongs to the owner's message thread, while
 * TcpSocketImpl does the asio work on the network thread. Connect and send commands are posted
 * across, and results come back as calls on the owner's ITcpSocketToUser. A connect tries the
 * resolved endpoints in turn; once one succeeds, a single read is kept pending and writes go out
 * one at a time from a queue. An error that is reported to the owner clears m_ready, which stops
 * further sends.
 */
#include "QmNet/TcpSocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "QmNet/HostAddr2BoostEndpoint.h"
#include "QmNet/TcpSocketImpl.h"
#include "Utils/Text/StringConv.h"

namespace QmNet
{
    using boost::placeholders::_1;
    using boost::placeholders::_2;

    namespace
    {
        // The reference taken here ends with the call, but the io_context stays usable: dropping a
        // reference does not stop the network thread, only ManualShutdown or process exit does.
        boost::asio::io_context& NetIo()
        {
            return (*NetThread::Instance()).GetIoService();
        }
    }

    // --- TcpSocket ---

    TcpSocket::TcpSocket(iCore::MsgThread& thread, const Utils::SafeRef<ITcpSocketToUser>& user)
        : TcpSocketBase(thread, stDisc)
    {
        ResetImpl();
        if (!user.IsEmpty())
            SetUser(user);
    }

    TcpSocket::TcpSocket(iCore::MsgThread& thread, const boost::shared_ptr<AcceptedSocket>& socket)
        : TcpSocketBase(thread, stConn)
    {
        // The lambda runs on the network thread while this constructor waits. TcpSocketImpl starts
        // reading in its own constructor, so received data can reach self before SetUser has been
        // called.
        ITcpSocketToUser& self = *this;
        const SocketIdBase* const id = this;
        m_impl.Reset([&self, id, socket]() { return new TcpSocketImpl(self, id, socket); });
    }

    TcpSocket::~TcpSocket()
    {
        m_user = Utils::SafeRef<ITcpSocketToUser>();
        // Blocks until the implementation is deleted on the network thread. This must happen while
        // the object still exists, because the implementation calls back into it through m_owner.
        m_impl.Clear();
    }

    void TcpSocket::SetUser(const Utils::SafeRef<ITcpSocketToUser>& user)
    {
        ITcpSocketToUser& target = *user;
        m_user = user;
        TcpSocketBase::SetUser(target);
    }

    // Replaces the whole implementation, so the next connect starts with a new socket, an empty
    // send queue and m_ready at 0, as ConnectToHost demands.
    void TcpSocket::ResetImpl()
    {
        ITcpSocketToUser& self = *this;
        const SocketIdBase* const id = this;
        m_impl.Reset([&self, id]() { return new TcpSocketImpl(self, id); });
    }

    ITcpSocket& TcpSocket::GetImpl()
    {
        return *m_impl;
    }

    const ITcpSocket& TcpSocket::GetImpl() const
    {
        return *m_impl;
    }

    // --- TcpSocketImpl ---

    TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& owner, const SocketIdBase* id)
        : m_socket(boost::make_shared<AcceptedSocket>(NetIo())),
          m_id(id),
          m_owner(owner),
          m_ready(0),
          m_resolver(m_thread.Thread().GetIoService())
    {
    }

    // An accepted socket is already connected, so m_ready starts at 1 and reading begins at once;
    // the owner gets no Connected call on this path.
    TcpSocketImpl::TcpSocketImpl(ITcpSocketToUser& owner, const SocketIdBase* id,
                                 const boost::shared_ptr<AcceptedSocket>& socket)
        : m_socket(socket), m_id(id), m_owner(owner), m_ready(1), m_resolver(m_thread.Thread().GetIoService())
    {
        StartReceive(NewBuffer());
    }

    TcpSocketImpl::~TcpSocketImpl()
    {
        m_context.Assert();
        m_sendQueue.clear();
    }

    void TcpSocketImpl::ConnectToHost(const HostAddr& addr)
    {
        ESS_ASSERT(!m_context.Current());
        ESS_ASSERT(!m_ready.Get());
        // The bind stores a copy of addr, so the caller's address may go as soon as this returns.
        const boost::function<void()> command = boost::bind(&TcpSocketImpl::OnConnectToHost, this, addr);
        boost::asio::post(m_thread.Thread().GetIoService(), m_aliveGuard(command));
    }

    void TcpSocketImpl::SendData(const Utils::ByteArray& data)
    {
        ESS_ASSERT(!m_context.Current());
        // An early refusal on the caller's thread: data given before the connection is up is
        // dropped, not queued. OnSendData tests again, since the connection can fail between the
        // post and the command's turn.
        if (!m_ready.Get())
            return;
        const boost::function<void()> command = boost::bind(&TcpSocketImpl::OnSendData, this, data);
        boost::asio::post(m_thread.Thread().GetIoService(), m_aliveGuard(command));
    }

    HostAddr TcpSocketImpl::LocalHostInf() const
    {
        ESS_ASSERT(!m_context.Current());
        return QueryEndpoint(true);
    }

    HostAddr TcpSocketImpl::PeerHostInf() const
    {
        ESS_ASSERT(!m_context.Current());
        return QueryEndpoint(false);
    }

    // Waits while the network thread reads the endpoint, so the asio socket is not touched from
    // the caller's thread. A failure, such as asking for the peer of an unconnected socket, gives
    // the empty address.
    HostAddr TcpSocketImpl::QueryEndpoint(bool local) const
    {
        const auto socket = m_socket;
        return m_thread.Run(boost::function<HostAddr()>([socket, local]() {
            boost::system::error_code ec;
            const auto ep = local ? socket->m_socket.local_endpoint(ec) : socket->m_socket.remote_endpoint(ec);
            return ec ? HostAddr() : EndpointToHostAddr(ep);
        }));
    }

    bool TcpSocketImpl::IsConnected() const
    {
        throw ESS::NoReturnException(ESS_LOCATION);
    }

    SocketId TcpSocketImpl::Id() const
    {
        throw ESS::NoReturnException(ESS_LOCATION);
    }

    void TcpSocketImpl::Disconnect()
    {
        ESS_HALT("Unimplemented!");
    }

    void TcpSocketImpl::OnConnectToHost(const HostAddr& addr)
    {
        m_context.Assert();
        boost::asio::ip::tcp::endpoint ep;
        if (TryConvertTcpEndPoint(addr, ep))
        {
            // A literal skips the resolver but is wrapped as a list of one entry, so that
            // DoConnect and OnConnected handle both cases alike.
            const Results results = Results::create(ep, addr.Host(), std::to_string(addr.Port()));
            DoConnect(results, results.begin());
            return;
        }
        m_resolver.Resolve(addr, boost::bind(&TcpSocketImpl::OnResolve, this, _1, _2));
    }

    void TcpSocketImpl::OnResolve(boost::system::error_code ec, const Results& results)
    {
        m_context.Assert();
        if (ec)
            SendErrMsgToOwner(ec);
        else if (results.empty())
            SendErrMsgToOwner(L"Cannot resolve DNS name", -1);
        else
            DoConnect(results, results.begin());
    }

    void TcpSocketImpl::DoConnect(const Results& results, Results::const_iterator it)
    {
        m_context.Assert();
        const boost::asio::ip::tcp::endpoint ep = it->endpoint();
        boost::system::error_code ec;
        // Opened for this endpoint's own protocol. OnConnected closes the socket after a failed
        // attempt, so that an IPv4 candidate following an IPv6 one gets a socket of the right
        // family.
        if (!m_socket->m_socket.is_open())
            m_socket->m_socket.open(ep.protocol(), ec);
        const boost::function<void(boost::system::error_code)> onConnected =
            boost::bind(&TcpSocketImpl::OnConnected, this, _1, results, it);
        if (ec)
        {
            // The attempt fails with the open's error, as a completion would.
            boost::asio::post(m_thread.Thread().GetIoService(),
                              m_aliveGuard(boost::function<void()>([onConnected, ec]() { onConnected(ec); })));
            return;
        }
        m_socket->m_socket.async_connect(ep, m_aliveGuard(onConnected));
    }

    void TcpSocketImpl::OnConnected(boost::system::error_code ec, const Results& results, Results::const_iterator it)
    {
        m_context.Assert();
        if (!ec)
        {
            // Set before the owner is told, so that a send made in answer to Connected is not
            // refused. Reading starts only afterwards, which puts Connected ahead of the first
            // ReceiveData.
            m_ready.AtomicStore(1);
            m_owner.Connected(m_id);
            StartReceive(NewBuffer());
            return;
        }
        // With two endpoints, a failure of the first moves on to the second without a report; if
        // that fails too, the owner sees only the second error.
        ++it;
        if (it == results.end())
        {
            SendErrMsgToOwner(ec);
            return;
        }
        boost::system::error_code closeEc;
        m_socket->m_socket.close(closeEc);
        if (closeEc)
        {
            SendErrMsgToOwner(closeEc);
            return;
        }
        DoConnect(results, it);
    }

    // The handler holds the buffer pointer, which keeps the memory alive until the read completes.
    // The read may fill the whole capacity, although the size is still 0.
    void TcpSocketImpl::StartReceive(const BufferPtr& buffer)
    {
        m_context.Assert();
        const boost::function<void(boost::system::error_code, std::size_t)> onRead =
            boost::bind(&TcpSocketImpl::OnDataRead, this, _1, _2, buffer);
        m_socket->m_socket.async_receive(boost::asio::buffer(buffer->Data(), buffer->Capacity()), m_aliveGuard(onRead));
    }

    void TcpSocketImpl::OnDataRead(boost::system::error_code ec, std::size_t count, const BufferPtr& buffer)
    {
        m_context.Assert();
        // The socket closing under a pending read: nothing to report, nothing more to read.
        if (ec == boost::asio::error::operation_aborted)
            return;
        // An orderly close by the peer also comes this way, as asio's end-of-file error, so the
        // owner learns of it through Error.
        if (ec)
        {
            SendErrMsgToOwner(ec);
            return;
        }
        if (count == 0)
        {
            StartReceive(buffer);
            return;
        }
        boost::system::error_code peerEc;
        const auto peer = m_socket->m_socket.remote_endpoint(peerEc);
        if (peerEc)
        {
            SendErrMsgToOwner(peerEc);
            return;
        }
        // The size now matches what arrived: a read of 100 bytes delivers 100, not the full
        // capacity.
        buffer->Resize(count);
        m_owner.ReceiveData(boost::make_shared<SocketData>(m_id, EndpointToHostAddr(peer), *buffer));
        StartReceive(NewBuffer());
    }

    void TcpSocketImpl::OnSendData(const Utils::ByteArray& data)
    {
        m_context.Assert();
        if (!m_ready.Get())
            return;
        // async_write may take several partial writes, so a second one started meanwhile could mix
        // its bytes into the first. If A, B and C are sent quickly, A is written while B and C
        // wait in the queue.
        if (m_sending)
        {
            m_sendQueue.push_back(data);
            return;
        }
        m_sending = true;
        SendNextData(data);
    }

    void TcpSocketImpl::SendNextData(const Utils::ByteArray& data)
    {
        m_context.Assert();
        ESS_ASSERT(m_ready.Get());
        const boost::function<void(boost::system::error_code, std::size_t)> onSent =
            boost::bind(&TcpSocketImpl::OnSendResponse, this, _1, _2, data);
        boost::asio::async_write(m_socket->m_socket, boost::asio::buffer(data.Data(), data.Size()),
                                 m_aliveGuard(onSent));
    }

    void TcpSocketImpl::OnSendResponse(boost::system::error_code ec, std::size_t count, const Utils::ByteArray& data)
    {
        m_context.Assert();
        if (ec)
        {
            SendErrMsgToOwner(ec);
            return;
        }
        // async_write succeeds only once the whole buffer is written, so a short count without an
        // error is not expected.
        if (count != data.Size())
        {
            SendErrMsgToOwner(L"Cannot send all data", -1);
            return;
        }
        if (!m_sendQueue.empty())
        {
            // Copied before pop_front destroys the element. m_sending stays true while the queue
            // drains, so newer data joins the end and order is kept.
            const Utils::ByteArray next = m_sendQueue.front();
            m_sendQueue.pop_front();
            SendNextData(next);
            return;
        }
        // Reached only with an empty queue: A, B and C sent back to back can give one AllDataSent,
        // after C.
        m_sending = false;
        m_owner.AllDataSent(m_id);
    }

    void TcpSocketImpl::SendErrMsgToOwner(const boost::system::error_code& ec)
    {
        SendErrMsgToOwner(Utils::LocaleStringToUnicode(ec.message()), ec.value());
    }

    void TcpSocketImpl::SendErrMsgToOwner(const std::wstring& text, int code)
    {
        // Cleared before the owner hears of the error, so sends are already refused by then. The
        // guard around the posted commands and socket handlers is reset last, after the report.
        m_ready.AtomicStore(0);
        m_owner.Error(boost::make_shared<SocketError>(m_id, text, code));
        m_aliveGuard.ResetCallbacks();
    }

    TcpSocketImpl::BufferPtr TcpSocketImpl::NewBuffer()
    {
        // Size 0 with room for c_readChunk bytes. Each delivered chunk is followed by a new
        // buffer, so the next read cannot write into memory already handed to the owner.
        return boost::make_shared<Utils::ByteArray>(std::size_t(0), std::uint8_t(0), c_readChunk);
    }
}
