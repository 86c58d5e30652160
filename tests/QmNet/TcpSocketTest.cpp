/*
 * Tests the client side of a TCP socket against raw loopback listeners: connecting, ordered data
 * both ways, disconnecting, error reports and fatal misuse. Calls to the socket go through
 * owner.Run to the thread that owns it, while reads and writes happen on the network thread, which
 * queues events back to the owner. The user object writes events to a journal that the test thread
 * waits on. To fix an order between the threads, a test holds one of them at a Gate, or runs Drain
 * so that late events arrive before the journal is compared.
 */
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmNet/NetThread.h"
#include "QmNet/TcpSocket.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Utils/Text/StringConv.h"
#include "NetTestSupport.h"

namespace
{
    using QmNet::HostAddr;
    using QmNet::TcpSocket;

    // Neighbouring bytes step by 7 letters, with one extra step every 251 bytes: 0, 1 and 2 give
    // 'a', 'h' and 'o', and 251 gives 'q' where the plain step would give 'p'. The extra step
    // keeps the text from repeating every 26 bytes, so a lost or swapped chunk shows; bytes 4096
    // apart, for one, always differ.
    std::string Pattern(std::size_t n)
    {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return s;
    }

    std::wstring SystemText(int value)
    {
        const boost::system::error_code ec(value, boost::system::system_category());
        return Utils::LocaleStringToUnicode(ec.message());
    }

    // A client socket owned by a message thread, with a journaling user.
    class TcpClientTest : public testing::Test
    {
    protected:
        void SetUp() override { Make(user.Ref()); }
        void TearDown() override
        {
            // The socket must be destroyed on its owner thread, so it is released here and not by
            // the fixture's destructor, which runs on the test thread.
            owner.Run([this]() { socket.reset(); });
        }

        void Make(const Utils::SafeRef<QmNet::ITcpSocketToUser>& ref)
        {
            owner.Run([this, ref]() { socket = std::make_unique<TcpSocket>(owner.Thread(), ref); });
        }

        void Connect(const HostAddr& addr)
        {
            owner.Run([this, addr]() { socket->ConnectToHost(addr); });
        }

        // Connects to listener and returns the far end.
        RawNet::Fd ConnectTo(RawNet::TcpListener& listener)
        {
            // Counted before the connect, since the event may come while this thread is still in
            // Accept. The wait uses EXPECT because ASSERT returns without a value, which a
            // function returning an Fd cannot do; callers check the result with Valid.
            const std::size_t before = user.journal.Count("connected");
            Connect(HostAddr("127.0.0.1", listener.Port()));
            RawNet::Fd peer = listener.Accept();
            EXPECT_TRUE(user.journal.WaitCount(before + 1));
            return peer;
        }

        std::size_t ReceivedBytes()
        {
            std::size_t n = 0;
            for (const auto& chunk : user.Chunks())
                n += chunk.size();
            return n;
        }

        OwnerThread owner;
        TcpUser user;
        std::unique_ptr<TcpSocket> socket;
    };

    TEST_F(TcpClientTest, ConnectsToALiteralAndReceivesBurstsInOrderInChunksOfAtMost4096)
    {
        RawNet::TcpListener listener;
        RawNet::Fd peer = ConnectTo(listener);
        ASSERT_TRUE(peer.Valid());
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"connected"});

        // 50000 bytes need at least 13 chunks, as 12 of 4096 hold only 49152. Joining them checks
        // the order as well as the size, and comparing with == keeps a failure from printing both
        // long strings.
        const std::string burst = Pattern(50000);
        ASSERT_TRUE(RawNet::WriteAll(peer.Get(), burst));
        ASSERT_TRUE(RawNet::WaitUntil([&]() { return ReceivedBytes() >= burst.size(); }));
        std::string joined;
        for (const auto& chunk : user.Chunks())
        {
            EXPECT_LE(chunk.size(), 4096u);
            EXPECT_FALSE(chunk.empty());
            joined += chunk;
        }
        EXPECT_TRUE(joined == burst);
        EXPECT_EQ(user.Peer(), HostAddr("127.0.0.1", listener.Port()));

        HostAddr local;
        HostAddr remote;
        owner.Run([&]() {
            local = socket->LocalHostInf();
            remote = socket->PeerHostInf();
            socket->SendData(Utils::ByteArray(std::string("hello")));
        });
        EXPECT_EQ(local.Host(), "127.0.0.1");
        EXPECT_GT(local.Port(), 0);
        EXPECT_EQ(remote, HostAddr("127.0.0.1", listener.Port()));
        EXPECT_EQ(RawNet::ReadBytes(peer.Get(), 5), "hello");
    }

    TEST_F(TcpClientTest, SendsQueuedBehindARunningWriteGoOutInOrderWithOneAllDataSent)
    {
        RawNet::TcpListener listener;
        RawNet::Fd peer = ConnectTo(listener);
        ASSERT_TRUE(peer.Valid());
        // The three parts make 103006 bytes. Each goes out by a SendData of its own, yet the
        // journal must end with one "sent": it stands for an emptied queue, not for a single call.
        const std::vector<std::string> parts = {Pattern(100000), "second", Pattern(3000)};
        // The network thread waits until all three are posted, so the second
        // and third arrive while the first is being written.
        Gate release;
        boost::asio::post((*QmNet::NetThread::Instance()).GetIoService(), [&]() { release.WaitOpen(); });
        owner.Run([&]() {
            for (const auto& part : parts)
                socket->SendData(Utils::ByteArray(part));
        });
        release.Open();
        const std::string all = parts[0] + parts[1] + parts[2];
        EXPECT_TRUE(RawNet::ReadBytes(peer.Get(), all.size()) == all);
        ASSERT_TRUE(user.journal.WaitCount(2));
        Drain(owner);
        Drain(owner);
        EXPECT_EQ(user.journal.Items(), (std::vector<std::string>{"connected", "sent"}));
    }

    TEST_F(TcpClientTest, EventsQueuedBeforeDisconnectAreNeverDeliveredButTheNextConnectionsAre)
    {
        RawNet::TcpListener listener;
        RawNet::Fd peer = ConnectTo(listener);
        ASSERT_TRUE(peer.Valid());
        int port = 0;
        owner.Run([&]() { port = socket->LocalHostInf().Port(); });
        const int ownFd = RawNet::FindOwnSocket(port, peer.Get());
        ASSERT_GE(ownFd, 0);

        // The owner is busy while the data is read and its event queued behind.
        Gate release;
        // This post does not wait, so the test thread can go on while the owner stands at the
        // gate. The data event is queued behind this function; when its turn comes, Disconnect has
        // already run, and the socket must drop it.
        iCore::MsgThreadFn(owner.Thread(), [&]() {
            release.WaitOpen();
            socket->Disconnect();
        });
        ASSERT_TRUE(RawNet::WriteAll(peer.Get(), "stale"));
        ASSERT_TRUE(RawNet::WaitUntil([&]() { return RawNet::Pending(ownFd) == 0; }));
        // The read has happened; two trips through the network thread's queue
        // make sure its completion (which queues the event) has run.
        QmNet::RunBlocked().Run([]() {});
        QmNet::RunBlocked().Run([]() {});
        release.Open();
        Drain(owner);
        EXPECT_TRUE(RawNet::WaitPeerClosed(peer.Get()));

        // The same socket object connects again. Its data must come through, so what is dropped is
        // tied to the old connection and not to the socket.
        RawNet::Fd second = ConnectTo(listener);
        ASSERT_TRUE(second.Valid());
        ASSERT_TRUE(RawNet::WriteAll(second.Get(), "fresh"));
        ASSERT_TRUE(user.journal.WaitCount(3));
        Drain(owner);
        EXPECT_EQ(user.journal.Items(), (std::vector<std::string>{"connected", "connected", "data:fresh"}));
    }

    TEST_F(TcpClientTest, ThePeersOrderlyCloseGivesOneEndOfFileError)
    {
        RawNet::TcpListener listener;
        RawNet::Fd peer = ConnectTo(listener);
        ASSERT_TRUE(peer.Valid());
        peer.Close();
        ASSERT_TRUE(user.journal.WaitCount(2));
        Drain(owner);
        const boost::system::error_code eof = boost::asio::error::eof;
        EXPECT_EQ(user.journal.Items(),
                  (std::vector<std::string>{"connected", "error:" + std::to_string(eof.value())}));
        // The journal holds only the number, and 2 is also ENOENT in the system's category; the
        // text comparison below tells the two apart.
        EXPECT_EQ(eof.value(), 2);
        EXPECT_EQ(user.LastError().errText, Utils::LocaleStringToUnicode(eof.message()));
        EXPECT_EQ(user.LastError().sockId, socket->Id());
        bool connected = true;
        owner.Run([&]() { connected = socket->IsConnected(); });
        EXPECT_FALSE(connected);
    }

    TEST_F(TcpClientTest, ARefusedConnectGivesTheSystemsError)
    {
        Connect(HostAddr("127.0.0.1", RawNet::FreeTcpPort()));
        ASSERT_TRUE(user.journal.WaitCount(1));
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"error:" + std::to_string(ECONNREFUSED)});
        EXPECT_EQ(user.LastError().errText, SystemText(ECONNREFUSED));
        // Disconnected again: a new attempt is allowed.
        RawNet::TcpListener listener;
        EXPECT_TRUE(ConnectTo(listener).Valid());
    }

    TEST_F(TcpClientTest, ANameWhoseFirstAddressRefusesConnectsToTheSecond)
    {
        const std::vector<std::string> addrs = RawNet::Resolve("localhost", SOCK_STREAM);
        if (addrs.size() < 2 || addrs[0] != "::1" || addrs[1] != "127.0.0.1")
            GTEST_SKIP() << "localhost does not resolve to ::1, then 127.0.0.1";
        RawNet::TcpListener listener("127.0.0.1");
        Connect(HostAddr("localhost", listener.Port()));
        std::string peerText;
        RawNet::Fd peer = listener.Accept(&peerText);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(user.journal.WaitCount(1));
        Drain(owner);
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"connected"});
        EXPECT_THAT(peerText, testing::StartsWith("127.0.0.1:"));
    }

    TEST_F(TcpClientTest, ASecondConnectAbandonsTheFirstAttempt)
    {
        RawNet::TcpListener first;
        RawNet::TcpListener second;
        // Both calls run in one function on the owner thread, so no event of the first attempt can
        // be delivered between them. A new connect may replace one that is still under way; once
        // the connection is established it is fatal.
        owner.Run([&]() {
            socket->ConnectToHost(HostAddr("127.0.0.1", first.Port()));
            socket->ConnectToHost(HostAddr("127.0.0.1", second.Port()));
        });
        RawNet::Fd peer = second.Accept();
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(user.journal.WaitCount(1));
        Drain(owner);
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"connected"});
        HostAddr remote;
        owner.Run([&]() { remote = socket->PeerHostInf(); });
        EXPECT_EQ(remote.Port(), second.Port());
    }

    TEST_F(TcpClientTest, DisconnectWithoutConnectionDoesNothing)
    {
        owner.Run([&]() { socket->Disconnect(); });
        Drain(owner);
        EXPECT_TRUE(user.journal.Items().empty());
    }

    TEST(TcpSocketDeathTest, MisuseIsFatal)
    {
        // Each case gets a socket that was never connected, on a thread made inside the child
        // process that EXPECT_DEATH runs, since threads do not survive a fork.
        const auto withSocket = [](const std::function<void(OwnerThread&, TcpSocket&)>& fn) {
            OwnerThread owner;
            TcpUser user;
            owner.Run([&]() {
                TcpSocket socket(owner.Thread(), user.Ref());
                fn(owner, socket);
            });
        };
        EXPECT_DEATH(withSocket([](OwnerThread&, TcpSocket& s) { s.SendData(Utils::ByteArray(std::string("x"))); }),
                     FatalText("Wrong state. Expected stConn Current stDisc"));
        EXPECT_DEATH(withSocket([](OwnerThread&, TcpSocket& s) { s.PeerHostInf(); }),
                     FatalText("Wrong state. Expected stConn Current stDisc"));
    }

    TEST(TcpSocketDeathTest, ConnectingAnEstablishedSocketIsFatal)
    {
        EXPECT_DEATH(
            {
                RawNet::TcpListener listener;
                OwnerThread owner;
                TcpUser user;
                std::unique_ptr<TcpSocket> socket;
                owner.Run([&]() {
                    socket = std::make_unique<TcpSocket>(owner.Thread(), user.Ref());
                    // The wait for the journal entry below matters: until the connection is
                    // established, a second ConnectToHost would only replace the attempt and the
                    // process would live on.
                    socket->ConnectToHost(HostAddr("127.0.0.1", listener.Port()));
                });
                user.journal.WaitCount(1);
                owner.Run([&]() { socket->ConnectToHost(HostAddr("127.0.0.1", listener.Port())); });
            },
            FatalText("Wrong state. Expected stDisc Current stConn"));
    }

    TEST(TcpSocketDeathTest, AnEventWithoutUserIsFatal)
    {
        EXPECT_DEATH(
            {
                RawNet::TcpListener listener;
                OwnerThread owner;
                std::unique_ptr<TcpSocket> socket;
                owner.Run([&]() {
                    // An empty reference is accepted when the socket is made and connected. It
                    // becomes fatal when the first event must be delivered, so the child has to
                    // stay alive until then.
                    socket = std::make_unique<TcpSocket>(owner.Thread(), Utils::SafeRef<QmNet::ITcpSocketToUser>());
                    socket->ConnectToHost(HostAddr("127.0.0.1", listener.Port()));
                });
                // Kept open: the connection's only event is Connected.
                RawNet::Fd peer = listener.Accept();
                // Waits until the fatal event ends the process.
                RawNet::WaitUntil([]() { return false; });
            },
            FatalText("m_pObserver != 0"));
    }
}
