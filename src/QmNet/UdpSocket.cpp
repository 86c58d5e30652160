/*
 * Sends and receives datagrams on the network thread for an owner on a message thread. UdpSocket
 * checks the calls and passes them to UdpSocketImpl: Bind and LocalHostInf wait for the answer,
 * while SendData posts and returns, its failures arriving later as SocketErrorOccur. A successful
 * Bind starts a receive loop with one receive outstanding, and what it yields is queued back to
 * the owner's thread. SendData and LocalHostInf need a successful Bind first.
 */
#include "QmNet/UdpSocket.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "QmNet/AliveCallbackExt.h"
#include "QmNet/HostAddr2BoostEndpoint.h"
#include "QmNet/InternalDnsResolver.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace QmNet
{
    using boost::placeholders::_1;
    using boost::placeholders::_2;

    class UdpSocket::UdpSocketImpl
    {
    public:
        UdpSocketImpl(IUdpSocketToUser& owner, const SocketIdBase* id)
            : m_socket(m_thread.Thread().GetIoService()),
              m_owner(owner),
              m_id(id),
              m_resolver(m_thread.Thread().GetIoService())
        {
            // Without a descriptor left the socket stays closed: Bind opens
            // it again or answers false.
            boost::system::error_code ec;
            m_socket.open(boost::asio::ip::udp::v4(), ec);
        }

        ~UdpSocketImpl() { m_context.Assert(); }

        // Owner's thread.
        bool Bind(const HostAddr& host)
        {
            boost::asio::ip::udp::endpoint localEp;
            // The address must convert directly to an endpoint; unlike Send, binding looks up no
            // names.
            ESS_ASSERT(TryConvertUdpEndPoint(host, localEp));
            ESS_ASSERT(!m_context.Current());
            return m_thread.Run(boost::function<bool()>([this, localEp]() { return TryBind(localEp); }));
        }

        // Owner's thread.
        void Send(const Utils::ByteArray& data, const HostAddr& to)
        {
            // The command stores data and to by value, since it runs after Send has returned.
            const boost::function<void()> command = boost::bind(&UdpSocketImpl::OnSend, this, data, to);
            boost::asio::post(m_thread.Thread().GetIoService(), m_aliveGuard(command));
        }

        // Owner's thread.
        HostAddr LocalHostInf() const
        {
            ESS_ASSERT(!m_context.Current());
            return m_thread.Run(boost::function<HostAddr()>([this]() {
                boost::system::error_code ec;
                const auto ep = m_socket.local_endpoint(ec);
                return ec ? HostAddr() : EndpointToHostAddr(ep);
            }));
        }

    private:
        using BufferPtr = boost::shared_ptr<Utils::ByteArray>;
        using EndpointPtr = boost::shared_ptr<boost::asio::ip::udp::endpoint>;
        using Results = boost::asio::ip::udp::resolver::results_type;

        bool TryBind(const boost::asio::ip::udp::endpoint& ep)
        {
            m_context.Assert();
            boost::system::error_code ec;
            // local_endpoint sets ec before the right side reads it. Testing ec matters for a
            // closed socket: the endpoint returned with an error is a default one, which is IPv4,
            // so for an IPv4 ep the protocols would match and the socket would not be reopened. An
            // open IPv4 socket is kept for an IPv4 address and replaced for an IPv6 one.
            if (m_socket.local_endpoint(ec).protocol() != ep.protocol() || ec)
            {
                // A socket of the other family: a pending receive on the old
                // one completes as aborted and ends there.
                m_socket.close(ec);
                if (m_socket.open(ep.protocol(), ec))
                    return false;
            }
            if (m_socket.bind(ep, ec))
                return false;
            StartReceive();
            return true;
        }

        void StartReceive()
        {
            m_context.Assert();
            // The array starts with size 0 and the bytes arrive in its spare capacity; after a
            // datagram of 120 bytes OnReceive resizes it to 0 + 120. The handler holds buffer and
            // sender, because asio writes to both until the receive completes.
            const auto buffer =
                boost::make_shared<Utils::ByteArray>(std::size_t(0), std::uint8_t(0), c_receiveCapacity);
            const auto sender = boost::make_shared<boost::asio::ip::udp::endpoint>();
            const boost::function<void(boost::system::error_code, std::size_t)> onReceive =
                boost::bind(&UdpSocketImpl::OnReceive, this, _1, _2, buffer, sender);
            m_socket.async_receive_from(boost::asio::buffer(buffer->Data(), buffer->Capacity()), *sender,
                                        m_aliveGuard(onReceive));
        }

        void OnReceive(boost::system::error_code ec, std::size_t count, const BufferPtr& buffer,
                       const EndpointPtr& sender)
        {
            m_context.Assert();
            // The socket closing or reopening under the receive.
            if (ec == boost::asio::error::operation_aborted)
                return;
            buffer->Resize(buffer->Size() + count);
            if (ec)
            {
                // No further receive is started after an error, but sends are still attempted.
                m_owner.SocketErrorOccur(CreateSocketErr(ec));
                return;
            }
            // Source port 0 leaves nowhere to answer; the empty address marks this, and SendData
            // refuses an empty one.
            const HostAddr peer = sender->port() == 0 ? HostAddr() : EndpointToHostAddr(*sender);
            m_owner.ReceiveData(boost::make_shared<SocketData>(m_id, peer, *buffer));
            StartReceive();
        }

        void OnSend(const Utils::ByteArray& data, const HostAddr& to)
        {
            m_context.Assert();
            boost::asio::ip::udp::endpoint ep;
            if (TryConvertUdpEndPoint(to, ep))
            {
                DoSend(data, ep);
                return;
            }
            // Commands start in the order posted, yet a datagram to a literal address can overtake
            // an earlier one whose name is still being resolved.
            m_resolver.Resolve(to, boost::bind(&UdpSocketImpl::OnResolve, this, _1, _2, data));
        }

        void OnResolve(boost::system::error_code ec, const Results& results, const Utils::ByteArray& data)
        {
            m_context.Assert();
            if (ec)
                m_owner.SocketErrorOccur(CreateSocketErr(ec));
            else if (results.empty())
                m_owner.SocketErrorOccur(boost::make_shared<SocketError>(m_id, L"Cannot resolve DNS name", -1));
            else
                DoSend(data, results.begin()->endpoint());
        }

        void DoSend(const Utils::ByteArray& data, const boost::asio::ip::udp::endpoint& ep)
        {
            const boost::function<void(boost::system::error_code, std::size_t)> onSent =
                boost::bind(&UdpSocketImpl::OnSendResponse, this, _1, _2, data);
            m_socket.async_send_to(boost::asio::buffer(data.Data(), data.Size()), ep, m_aliveGuard(onSent));
        }

        void OnSendResponse(boost::system::error_code ec, std::size_t count, const Utils::ByteArray& data)
        {
            m_context.Assert();
            if (ec)
            {
                m_owner.SocketErrorOccur(CreateSocketErr(ec));
                return;
            }
            // A datagram goes out whole or not at all, so a differing count is fatal.
            if (count != data.Size())
                ESS_HALT("Not all data was transferred. Expected: " + std::to_string(data.Size()) +
                         " transferred: " + std::to_string(count));
        }

        boost::shared_ptr<SocketError> CreateSocketErr(const boost::system::error_code& ec) const
        {
            return boost::make_shared<SocketError>(m_id, Utils::LocaleStringToUnicode(ec.message()), ec.value());
        }

        // Declared first: the constructor takes the io_context for m_socket and m_resolver through
        // it.
        RunBlocked m_thread;
        boost::asio::ip::udp::socket m_socket;
        IUdpSocketToUser& m_owner;
        const SocketIdBase* const m_id;
        InternalDnsResolver<boost::asio::ip::udp> m_resolver;
        Utils::ThreadContextChecker m_context;
        // Declared last and so destroyed first. Send uses it on the owner's thread, StartReceive
        // and DoSend on the network thread.
        AliveCallbackExt m_aliveGuard;
    };

    UdpSocket::UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user)
        : iCore::MsgObject(thread, OwnedByCreator), m_user(user)
    {
        IUdpSocketToUser& self = *this;
        const SocketIdBase* const id = this;
        m_impl.Reset([&self, id]() { return new UdpSocketImpl(self, id); });
    }

    UdpSocket::UdpSocket(iCore::MsgThread& thread, const Utils::SafeRef<IUdpSocketToUser>& user, const HostAddr& local)
        : UdpSocket(thread, user)
    {
        if (!Bind(local))
        {
            // The delegated constructor has finished by now, so the throw below runs the
            // destructor as well, and Clear is called a second time on an already cleared m_impl.
            m_impl.Clear();
            ESS_THROW(BindError, L"Can`t bind to port " + std::to_wstring(local.Port()));
        }
    }

    UdpSocket::~UdpSocket()
    {
        // The implementation object goes first, while the owner waits: after this the network
        // thread makes no more calls into this object.
        m_impl.Clear();
        m_user = Utils::SafeRef<IUdpSocketToUser>();
    }

    bool UdpSocket::Bind(const HostAddr& local)
    {
        // A failed Bind also overwrites an earlier success, after which SendData and LocalHostInf
        // fail their assertions.
        m_binded = m_impl->Bind(local);
        return m_binded;
    }

    void UdpSocket::SendData(const Utils::ByteArray& data, const HostAddr& to)
    {
        ESS_ASSERT(m_binded);
        ESS_ASSERT(!data.IsEmpty());
        const HostAddr& addr = to;
        ESS_ASSERT(!addr.IsEmpty());
        m_impl->Send(data, to);
    }

    HostAddr UdpSocket::LocalHostInf() const
    {
        ESS_ASSERT(m_binded);
        return m_impl->LocalHostInf();
    }

    void UdpSocket::ReceiveData(boost::shared_ptr<SocketData> data)
    {
        // m_user is read when the functor runs, so it is touched on the owner's thread alone.
        PutFunctor([this, data]() { m_user->ReceiveData(data); });
    }

    void UdpSocket::SocketErrorOccur(boost::shared_ptr<SocketError> error)
    {
        // Unlike a TCP error, this changes no state: m_binded stays as it was and SendData is
        // still accepted.
        PutFunctor([this, error]() { m_user->SocketErrorOccur(error); });
    }
}
