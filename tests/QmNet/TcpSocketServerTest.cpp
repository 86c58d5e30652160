/*
 * Tests a listening TCP socket against plain kernel sockets on the loopback: binding, handing over
 * connections, living through failed accepts, and closing. The server is used on an owner thread,
 * which a test reaches through owner.Run; that call returns once the lambda has run. The test
 * thread plays the remote peers with RawNet calls and learns of events by waiting on the users'
 * journals. Accept failures come from a lowered descriptor limit or from the accept of
 * SyscallFaults. Fatal misuse is checked in a death test with its own thread and users.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmNet/NetThread.h"
#include "QmNet/TcpSocketServer.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "SyscallFaults.h"
#include "NetTestSupport.h"

namespace
{
    using QmNet::HostAddr;
    using QmNet::TcpSocket;
    using QmNet::TcpSocketServer;

    // Keeps (or drops) every accepted connection; "new" and "server-error:<code>".
    class ServerUser : public virtual Utils::SafeRefServer, public QmNet::ITcpServerToUser
    {
    public:
        explicit ServerUser(TcpUser& connUser) : m_connUser(connUser) {}

        Utils::SafeRef<QmNet::ITcpServerToUser> Ref() { return Utils::SafeRef<QmNet::ITcpServerToUser>(this, this); }

        // The user is set before the connection is kept or reported, so data that comes early has
        // a receiver. The journal entry comes last: a test that wakes on "new" finds the socket
        // already in the list. With keep false no reference is stored here, and the connection
        // ends when the others let go of it.
        void NewConnection(boost::shared_ptr<TcpSocket> socket) override
        {
            socket->SetUser(m_connUser.Ref());
            if (keep)
                sockets.push_back(socket);
            journal.Add("new");
        }

        void ServerError(QmNet::TcpError error) override
        {
            journal.Add("server-error:" + std::to_string(error.errCode));
        }

        Journal journal;
        bool keep = true;                                 // owner thread only
        std::vector<boost::shared_ptr<TcpSocket>> sockets; // owner thread only

    private:
        TcpUser& m_connUser;
    };

    // The server is made and destroyed on the owner thread, so TearDown must release it there
    // before the members go. Members are destroyed in reverse order, which would otherwise run the
    // server's destructor on the test thread.
    class TcpServerTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            owner.Run([this]() { server = std::make_unique<TcpSocketServer>(owner.Thread(), serverUser.Ref()); });
        }

        void TearDown() override
        {
            owner.Run([this]() {
                serverUser.sockets.clear();
                server.reset();
            });
        }

        bool Listen(const HostAddr& addr)
        {
            bool res = false;
            owner.Run([&]() { res = server->Listen(addr); });
            return res;
        }

        // Port 0 lets the kernel choose a free port, which is read back after the bind. The result
        // stays -1 when Listen fails, so callers check for a value above 0 before they connect.
        int ListenLoopback()
        {
            int port = -1;
            owner.Run([&]() {
                if (server->Listen(0))
                    port = server->Address().Port();
            });
            return port;
        }

        OwnerThread owner;
        TcpUser connUser;
        ServerUser serverUser{connUser};
        std::unique_ptr<TcpSocketServer> server;
    };

    TEST_F(TcpServerTest, PortOnlyListenBindsTheLoopbackAndHandsOverReadySockets)
    {
        HostAddr addr;
        owner.Run([&]() {
            ASSERT_TRUE(server->Listen(0));
            addr = server->Address();
        });
        EXPECT_EQ(addr.Host(), "127.0.0.1");
        ASSERT_GT(addr.Port(), 0);

        RawNet::Fd peer = RawNet::TcpConnect("127.0.0.1", addr.Port());
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(serverUser.journal.WaitCount(1));
        // Nothing on the server side asks for data: the ping must reach connUser just because
        // NewConnection set it as the user. The pong then checks the other direction.
        ASSERT_TRUE(RawNet::WriteAll(peer.Get(), "ping"));
        ASSERT_TRUE(connUser.journal.WaitCount(1));
        EXPECT_EQ(connUser.journal.Items(), std::vector<std::string>{"data:ping"});
        owner.Run([&]() {
            ASSERT_EQ(serverUser.sockets.size(), 1u);
            EXPECT_TRUE(serverUser.sockets[0]->IsConnected());
            serverUser.sockets[0]->SendData(Utils::ByteArray(std::string("pong")));
        });
        EXPECT_EQ(RawNet::ReadBytes(peer.Get(), 4), "pong");
    }

    TEST_F(TcpServerTest, ListenBindsExactlyTheLiteralGiven)
    {
        std::vector<std::string> hosts = {"127.0.0.1"};
        if (RawNet::HasAddress("::1"))
            hosts.push_back("::1");
        for (const std::string& host : hosts)
        {
            owner.Run([&]() {
                server.reset();
                server = std::make_unique<TcpSocketServer>(owner.Thread(), serverUser.Ref());
                ASSERT_TRUE(server->Listen(HostAddr(host, 0)));
                const HostAddr addr = server->Address();
                EXPECT_EQ(addr.Host(), host);
                EXPECT_GT(addr.Port(), 0);
            });
        }
    }

    TEST_F(TcpServerTest, ListeningOnABusyPortFails)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        owner.Run([&]() {
            TcpSocketServer other(owner.Thread(), serverUser.Ref());
            EXPECT_FALSE(other.Listen(HostAddr("127.0.0.1", port)));
        });
    }

    TEST_F(TcpServerTest, EveryConnectionIsHandedOverWithoutALifetimeLimit)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        const std::size_t c_count = 70;
        std::vector<RawNet::Fd> peers;
        for (std::size_t i = 0; i < c_count; ++i)
        {
            peers.push_back(RawNet::TcpConnect("127.0.0.1", port));
            ASSERT_TRUE(peers.back().Valid());
        }
        // Reaching 70 entries shows that none is missing; the Drain lets a surplus one arrive
        // before the exact count is checked.
        ASSERT_TRUE(serverUser.journal.WaitCount(c_count));
        Drain(owner);
        EXPECT_EQ(serverUser.journal.Count("new"), c_count);
    }

    TEST_F(TcpServerTest, RunningOutOfDescriptorsWaitsAndTheConnectionIsHandedOverLater)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        // The timer thread starts with the first message thread, without
        // waiting, and its start takes a descriptor (Qt's event dispatcher):
        // a timer that fired shows it started before the limit drops. The
        // owner then finishes with the timer before the limit drops too.
        Gate timerThreadRuns;
        owner.Run([&]() { server->PutFunctor([&]() { timerThreadRuns.Open(); }, 1, false); });
        ASSERT_TRUE(timerThreadRuns.WaitOpen());
        owner.Run([]() {});
        const int waitsBefore = TcpSocketServer::AcceptWaitCount();
        rlimit saved;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The socket exists before the limit drops; connecting needs no descriptor.
        RawNet::Fd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(peer.Valid());
        // dup gives the lowest free number, and the soft limit is one above the highest number
        // allowed. With 0 to 11 open, dup gives 12; a limit of 12 then leaves 0 to 11 usable and
        // makes each new descriptor fail with EMFILE.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        sockaddr_storage ss;
        socklen_t len = 0;
        RawNet::ParseAddr("127.0.0.1", port, ss, len);
        // The kernel completes the handshake from the listen backlog, so connect succeeds though
        // the server cannot accept yet. The result is only stored: an assertion that returned here
        // would leave the whole process with the lowered limit, so the checks come after it is
        // restored.
        const int connected = ::connect(peer.Get(), reinterpret_cast<sockaddr*>(&ss), len);
        const bool waited =
            RawNet::WaitUntil([&]() { return TcpSocketServer::AcceptWaitCount() > waitsBefore; });
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ(connected, 0);
        ASSERT_TRUE(waited);

        ASSERT_TRUE(serverUser.journal.WaitCount(1));
        // The first connection waited in the backlog. A second one shows that the listener goes on
        // accepting after its wait.
        RawNet::Fd next = RawNet::TcpConnect("127.0.0.1", port);
        ASSERT_TRUE(next.Valid());
        ASSERT_TRUE(serverUser.journal.WaitCount(2));
        Drain(owner);
        EXPECT_EQ(serverUser.journal.Items(), (std::vector<std::string>{"new", "new"}));
    }

    // An accept that fails for its one connection (no memory or buffer space
    // for it, a network error pending on it, firewall rules) loses that
    // connection; the listener goes on with the next.
    TEST_F(TcpServerTest, AcceptErrorsOfOneConnectionLeaveTheListenerAccepting)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        const std::vector<int> errors = {ENOBUFS,   ENOMEM, ENETDOWN,     EPROTO,     ENOPROTOOPT, EHOSTDOWN,
                                         ENONET,    EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM};
        std::vector<int> expectedPeers;
        std::vector<RawNet::Fd> peers;
        for (int err : errors)
        {
            SCOPED_TRACE(std::strerror(err));
            // Armed before the connect, because the server may accept as soon as the handshake is
            // done. The replaced accept takes the connection, closes it and returns the error, so
            // the client sees a successful connect followed by a close.
            SyscallFaults::FailNextAccept(err);
            RawNet::Fd lost = RawNet::TcpConnect("127.0.0.1", port);
            ASSERT_TRUE(lost.Valid());
            ASSERT_TRUE(SyscallFaults::WaitAcceptFailed());
            EXPECT_TRUE(RawNet::WaitPeerClosed(lost.Get()));

            peers.push_back(RawNet::TcpConnect("127.0.0.1", port));
            ASSERT_TRUE(peers.back().Valid());
            // The client's own port is the peer port the server sees, so it identifies each good
            // connection. Comparing the ports in order proves that the ones handed over are the
            // second of each pair, not the lost ones.
            expectedPeers.push_back(RawNet::LocalPort(peers.back().Get()));
            ASSERT_TRUE(serverUser.journal.WaitCount(peers.size()));
            ASSERT_EQ(serverUser.journal.Items().back(), "new");
        }
        Drain(owner);
        EXPECT_EQ(serverUser.journal.Count("new"), errors.size());
        std::vector<int> handedOver;
        owner.Run([&]() {
            for (const auto& s : serverUser.sockets)
                handedOver.push_back(s->PeerHostInf().Port());
        });
        EXPECT_EQ(handedOver, expectedPeers);
    }

    TEST_F(TcpServerTest, APeerThatResetsBeforeTheAcceptIsHandledIsDropped)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        Gate release;
        // Holds the network thread in a handler, so no accept can be handled until the gate opens.
        // By then the first client has connected and reset, and the server meets a connection that
        // is already dead.
        boost::asio::post((*QmNet::NetThread::Instance()).GetIoService(), [&]() { release.WaitOpen(); });
        {
            RawNet::Fd gone = RawNet::TcpConnect("127.0.0.1", port);
            ASSERT_TRUE(gone.Valid());
            // Lingering on with a time of zero makes close send a reset instead of an orderly end.
            // The option must be set before the scope ends and the descriptor is closed.
            const linger abortive{1, 0};
            ASSERT_EQ(::setsockopt(gone.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
        }
        release.Open();
        RawNet::Fd next = RawNet::TcpConnect("127.0.0.1", port);
        ASSERT_TRUE(next.Valid());
        const int nextPort = RawNet::LocalPort(next.Get());
        ASSERT_TRUE(serverUser.journal.WaitCount(1));
        Drain(owner);
        std::vector<int> peers;
        owner.Run([&]() {
            for (const auto& s : serverUser.sockets)
                peers.push_back(s->PeerHostInf().Port());
        });
        EXPECT_EQ(peers, std::vector<int>{nextPort});
    }

    TEST_F(TcpServerTest, ADroppedConnectionClosesAtOnce)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        // keep is read by NewConnection on the owner thread, so it is changed there too, and
        // before the client connects.
        owner.Run([&]() { serverUser.keep = false; });
        RawNet::Fd peer = RawNet::TcpConnect("127.0.0.1", port);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(serverUser.journal.WaitCount(1));
        EXPECT_TRUE(RawNet::WaitPeerClosed(peer.Get()));
    }

    TEST_F(TcpServerTest, DestroyingAListenerWithAnAcceptPendingReportsNothing)
    {
        const int port = ListenLoopback();
        ASSERT_GT(port, 0);
        // Shows that the lookup finds the open listener; without this, the -1 at the end could
        // also come from a lookup that finds nothing at all.
        ASSERT_GE(RawNet::FindOwnSocket(port), 0);
        owner.Run([&]() { server.reset(); });
        Drain(owner);
        EXPECT_TRUE(serverUser.journal.Items().empty());
        // The listening socket is closed. Asked of our own descriptors, not
        // of the freed port, which another process may take at once.
        EXPECT_EQ(RawNet::FindOwnSocket(port), -1);
    }

    TEST(TcpServerDeathTest, ListeningOnANameOrNothingIsFatal)
    {
        // EXPECT_DEATH runs its statement in a child process, and threads do not survive a fork.
        // So the owner thread and both users are made inside the lambda, in the process that is to
        // die.
        const auto listen = [](const HostAddr& addr) {
            OwnerThread owner;
            TcpUser connUser;
            ServerUser user(connUser);
            owner.Run([&]() {
                TcpSocketServer server(owner.Thread(), user.Ref());
                server.Listen(addr);
            });
        };
        EXPECT_DEATH(listen(HostAddr("localhost", 0)), FatalText("Wrong local address"));
        EXPECT_DEATH(listen(HostAddr("sip://127.0.0.1", 0)), FatalText("Wrong local address"));
        EXPECT_DEATH(listen(HostAddr()), FatalText("!addr.IsEmpty()"));
    }
}
