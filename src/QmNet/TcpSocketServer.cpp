/*
 * Accepts TCP connections on the network thread and delivers them on the listener's message
 * thread. Listen has the network thread open, bind and listen while the owner waits, and then an
 * accept loop runs there: OnAccept hands a connection on and arms the next accept, or after a
 * passing error arms a timer that does so later. Results go through ITcpServerImplNotify to
 * TcpSocketServer, which queues them and calls the user. An epoch number, raised by each listen
 * and by a fatal error, tells a completion of the current loop from a stale one.
 */
#include "QmNet/TcpSocketServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "ESS/Assert.h"
#include "QmNet/HostAddr2BoostEndpoint.h"
#include "QmNet/TcpSocketImpl.h"
#include "Utils/Memory/AliveCallback.h"
#include "Utils/Text/StringConv.h"

namespace QmNet
{
    namespace
    {
        std::atomic<int> g_acceptWaits{0}; // relaxed: a statistic

        using EndpointPtr = boost::shared_ptr<boost::asio::ip::tcp::endpoint>;

        TcpError MakeError(const boost::system::error_code& ec)
        {
            return TcpError{Utils::LocaleStringToUnicode(ec.message()), ec.value()};
        }

        // Errors of one accept that accept(2) documents as passing: no
        // descriptor, memory or buffer space for the connection, or a
        // network error pending on it (to be treated like EAGAIN), or
        // firewall rules refusing it. The listener itself is sound.
        bool TransientAcceptError(const boost::system::error_code& ec)
        {
            // The number alone does not identify an error: asio's own categories use small values
            // of their own for other things.
            if (ec.category() != boost::system::system_category())
                return false;
            switch (ec.value())
            {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
            case ENETDOWN:
            case EPROTO:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case EPERM:
                return true;
            default:
                return false;
            }
        }

        // What the network thread's half of Listen hands back to the owner.
        struct ListenOutcome
        {
            // Also set by a failed bind, which leaves m_context null and so reaches the caller as
            // plain false.
            boost::system::error_code m_ec;
            const char* m_context = nullptr; // set when m_ec must be thrown
            bool m_listening = false;
        };
    }

    class TcpSocketServer::TcpServerImpl
    {
    public:
        // The executor comes straight from NetThread because m_thread is declared later and does
        // not exist yet when m_acceptor is built.
        explicit TcpServerImpl(ITcpServerImplNotify& owner)
            : m_acceptor((*NetThread::Instance()).GetIoService()), m_timer(m_acceptor.get_executor()), m_owner(owner)
        {
        }

        // The handlers cancelled here are delivered later, when this object is gone; they hold a
        // bare this, which is why each one is wrapped in m_alive.
        ~TcpServerImpl()
        {
            boost::system::error_code ec;
            m_acceptor.close(ec);
            m_timer.cancel();
        }

        // Owner's thread.
        bool Listen(const HostAddr& addr)
        {
            ESS_ASSERT(!addr.IsEmpty());
            boost::asio::ip::tcp::endpoint ep;
            if (!TryConvertTcpEndPoint(addr, ep))
                ESS_HALT("Wrong local address");
            // The outcome comes back as a value, so that an error is thrown here, on the caller's
            // thread, and not inside the network thread's loop.
            const ListenOutcome res =
                m_thread.Run(boost::function<ListenOutcome()>([this, ep]() { return DoListen(ep); }));
            if (res.m_context != nullptr)
                throw boost::system::system_error(res.m_ec, res.m_context);
            return res.m_listening;
        }

        // Owner's thread.
        HostAddr Address() const
        {
            boost::system::error_code ec;
            const auto ep = m_thread.Run(boost::function<boost::asio::ip::tcp::endpoint()>(
                [this, &ec]() { return m_acceptor.local_endpoint(ec); }));
            if (ec)
                throw boost::system::system_error(ec, "local_endpoint");
            return EndpointToHostAddr(ep);
        }

    private:
        ListenOutcome DoListen(const boost::asio::ip::tcp::endpoint& ep)
        {
            ListenOutcome res;
            // A listen that replaces an earlier one: that one's accept and
            // wait complete for nothing.
            ++m_epoch;
            m_timer.cancel();
            m_acceptor.close(res.m_ec);
            res.m_ec.clear();
            if (m_acceptor.open(ep.protocol(), res.m_ec))
            {
                res.m_context = "open";
                return res;
            }
            // With the option off, binding a port that another listener holds fails, and Listen
            // answers false.
            if (m_acceptor.set_option(boost::asio::socket_base::reuse_address(false), res.m_ec))
            {
                res.m_context = "set_option";
                return res;
            }
            if (m_acceptor.bind(ep, res.m_ec))
                return res;
            if (m_acceptor.listen(128, res.m_ec))
            {
                res.m_context = "listen";
                return res;
            }
            res.m_listening = true;
            StartAccept();
            return res;
        }

        void StartAccept()
        {
            const auto socket = boost::make_shared<AcceptedSocket>(m_thread.Thread().GetIoService());
            const auto ep = boost::make_shared<boost::asio::ip::tcp::endpoint>();
            // The handler shares ownership of the socket and the endpoint, which asio fills while
            // the accept is pending, and takes the epoch by value: after a second Listen m_epoch
            // is 2, and a completion that carries 1 is ignored.
            const boost::function<void(boost::system::error_code)> onAccept =
                boost::bind(&TcpServerImpl::OnAccept, this, boost::placeholders::_1, socket, ep, m_epoch);
            m_acceptor.async_accept(socket->m_socket, *ep, m_alive(onAccept));
        }

        void OnAccept(boost::system::error_code ec, const boost::shared_ptr<AcceptedSocket>& socket,
                      const EndpointPtr& ep, unsigned epoch)
        {
            // The epoch is checked as well as the code, since an accept that had finished before
            // the close arrives without an error.
            if (epoch != m_epoch || ec == boost::asio::error::operation_aborted)
                return;
            if (ec == boost::asio::error::connection_aborted)
            {
                StartAccept();
                return;
            }
            if (TransientAcceptError(ec))
            {
                // Not at once: what ran out may take a moment to come back,
                // and the connections wait in the backlog meanwhile.
                g_acceptWaits.fetch_add(1, std::memory_order_relaxed);
                m_timer.expires_after(std::chrono::milliseconds(c_acceptWaitMs));
                const boost::function<void(boost::system::error_code)> onWait =
                    boost::bind(&TcpServerImpl::OnAcceptWait, this, boost::placeholders::_1, epoch);
                m_timer.async_wait(m_alive(onWait));
                return;
            }
            if (ec)
            {
                ++m_epoch;
                // This just queues a report, so the acceptor can be closed after it; no accept is
                // armed again on this path.
                m_owner.ServerError(MakeError(ec));
                boost::system::error_code closeEc;
                m_acceptor.close(closeEc);
                return;
            }
            boost::system::error_code peerEc;
            // Asks the system again because the address stored by the accept does not show that
            // the peer has reset since.
            const auto peer = socket->m_socket.remote_endpoint(peerEc);
            if (!peerEc)
            {
                if (!(peer == *ep))
                    ESS_HALT("socket->remote_endpoint() == *ep");
                m_owner.NewConnection(socket);
            }
            // Otherwise the peer is gone already: the socket closes with its last holder.
            StartAccept();
        }

        void OnAcceptWait(boost::system::error_code ec, unsigned epoch)
        {
            // A timer that had expired before it was cancelled reports no error, so the epoch has
            // to match too.
            if (!ec && epoch == m_epoch)
                StartAccept();
        }

        boost::asio::ip::tcp::acceptor m_acceptor; // network thread only, once created
        boost::asio::steady_timer m_timer;
        ITcpServerImplNotify& m_owner;
        unsigned m_epoch = 0; // network thread only; raised by every listen and by the stop
        RunBlocked m_thread;
        // Used on the network thread alone, which the thread-unsafe strategy relies on. Declared
        // last, it is destroyed first.
        Utils::AliveCallback<Utils::details::AliveCallbackStrategyThreadUnsafe> m_alive;
    };

    TcpSocketServer::TcpSocketServer(iCore::MsgThread& thread, const Utils::SafeRef<ITcpServerToUser>& user)
        : iCore::MsgObject(thread, OwnedByCreator), m_user(user)
    {
        ITcpServerImplNotify& self = *this;
        m_impl.Reset([&self]() { return new TcpServerImpl(self); });
    }

    TcpSocketServer::~TcpSocketServer()
    {
        m_user = Utils::SafeRef<ITcpServerToUser>();
        // Until this returns, the network thread may still call NewConnection or ServerError on
        // this object.
        m_impl.Clear();
    }

    bool TcpSocketServer::Listen(const HostAddr& addr)
    {
        return m_impl->Listen(addr);
    }

    bool TcpSocketServer::Listen(int port)
    {
        return Listen(HostAddr(HostAddr::LoopbackV4, port));
    }

    HostAddr TcpSocketServer::Address() const
    {
        return m_impl->Address();
    }

    int TcpSocketServer::AcceptWaitCount()
    {
        return g_acceptWaits.load(std::memory_order_relaxed);
    }

    void TcpSocketServer::NewConnection(boost::shared_ptr<AcceptedSocket> socket)
    {
        // The queued functor shares the accepted socket and so keeps it open until the owner's
        // thread gets to it.
        PutFunctor(boost::bind(&TcpSocketServer::OnNewConnection, this, socket));
    }

    void TcpSocketServer::ServerError(TcpError error)
    {
        PutFunctor(boost::bind(&TcpSocketServer::OnServerError, this, error));
    }

    void TcpSocketServer::OnNewConnection(const boost::shared_ptr<AcceptedSocket>& socket)
    {
        // The new socket reads at once, but its events queue on this same thread behind the
        // running call, so a user set inside NewConnection misses nothing. If the user keeps no
        // pointer, the socket is destroyed right after.
        m_user->NewConnection(CreateAcceptedSocket(getMsgThread(), socket));
    }

    void TcpSocketServer::OnServerError(const TcpError& error)
    {
        m_user->ServerError(error);
    }

    boost::shared_ptr<TcpSocket> CreateAcceptedSocket(iCore::MsgThread& thread,
                                                      const boost::shared_ptr<AcceptedSocket>& socket)
    {
        return boost::make_shared<TcpSocket>(thread, socket);
    }
}
