/*
 * Tests a datagram socket against raw UDP peers on the loopback: binding and rebinding, sending to
 * literals and names, receiving with the source address, and error reports. The socket is made,
 * used and destroyed on an owner thread through owner.Run, and its events come to a user object
 * that stores the details and then adds a line to a journal. The test thread waits on that journal
 * or on the raw peer. One test takes descriptors away with SyscallFaults to check that a socket
 * recovers, and a death test covers fatal misuse.
 */
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmNet/UdpSocket.h"
#include "Support/FatalText.h"
#include "Utils/Text/StringConv.h"
#include "NetTestSupport.h"
#include "SyscallFaults.h"

namespace
{
    using QmNet::HostAddr;
    using QmNet::UdpSocket;

    // "data:<bytes>" and "error:<code>".
    class UdpUser : public virtual Utils::SafeRefServer, public QmNet::IUdpSocketToUser
    {
    public:
        Utils::SafeRef<QmNet::IUdpSocketToUser> Ref() { return Utils::SafeRef<QmNet::IUdpSocketToUser>(this, this); }

        // The source is stored before the journal entry is added, so a test that wakes on the
        // entry can read its peer. The lock ends before the journal is called, so m_mutex is not
        // held across that call. A later datagram overwrites the peer: Peer() speaks for the last
        // one only.
        void ReceiveData(boost::shared_ptr<QmNet::SocketData> data) override
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_peer = data->peerAddr;
            }
            journal.Add("data:" + Text(data->bytes));
        }

        void SocketErrorOccur(boost::shared_ptr<QmNet::SocketError> error) override
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_errText = error->errText;
            }
            journal.Add("error:" + std::to_string(error->errCode));
        }

        HostAddr Peer()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_peer;
        }

        std::wstring ErrText()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_errText;
        }

        Journal journal;

    private:
        std::mutex m_mutex;
        HostAddr m_peer;       // guarded by m_mutex
        std::wstring m_errText; // guarded by m_mutex
    };

    class UdpSocketTest : public testing::Test
    {
    protected:
        void TearDown() override
        {
            owner.Run([this]() { socket.reset(); });
        }

        // Makes the socket bound to local; its port, or -1.
        int MakeBound(const HostAddr& local)
        {
            int port = -1;
            owner.Run([&]() {
                // On a second call the new socket is made before the assignment destroys the old
                // one, both on the owner thread. Bind reports failure as false here, where the
                // constructor that takes an address throws.
                socket = std::make_unique<UdpSocket>(owner.Thread(), user.Ref());
                if (socket->Bind(local))
                    port = socket->LocalHostInf().Port();
            });
            return port;
        }

        void Send(const std::string& data, const HostAddr& to)
        {
            owner.Run([&]() { socket->SendData(Utils::ByteArray(data), to); });
        }

        // A datagram each way between the socket, bound to port, and a peer.
        void ExpectDatagramsBothWays(int port)
        {
            // Entries from before are counted in, so the wait cannot end on an old one: after one
            // "error" entry, before is 1 and the wait is for a second entry.
            const std::size_t before = user.journal.Items().size();
            RawNet::UdpReceiver peer;
            Send("out", HostAddr("127.0.0.1", peer.Port()));
            std::string got;
            ASSERT_TRUE(peer.Receive(got));
            EXPECT_EQ(got, "out");
            ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "back"));
            ASSERT_TRUE(user.journal.WaitCount(before + 1));
            EXPECT_EQ(user.journal.Items().back(), "data:back");
        }

        OwnerThread owner;
        UdpUser user;
        std::unique_ptr<UdpSocket> socket;
    };

    TEST_F(UdpSocketTest, BindingTheAnyAddressToPortZeroGetsASystemChosenPort)
    {
        HostAddr local;
        owner.Run([&]() {
            socket = std::make_unique<UdpSocket>(owner.Thread(), user.Ref(), HostAddr(HostAddr::AnyV4, 0));
            local = socket->LocalHostInf();
        });
        EXPECT_EQ(local.Host(), "0.0.0.0");
        EXPECT_GT(local.Port(), 0);
    }

    TEST_F(UdpSocketTest, BindingAPortInUseThrowsBindErrorNamingThePort)
    {
        const int port = MakeBound(HostAddr("127.0.0.1", 0));
        ASSERT_GT(port, 0);
        // The exception is caught inside the lambda because it is thrown on the owner thread; a
        // handler around owner.Run would be on the test thread. ADD_FAILURE is reached only if the
        // constructor does not throw.
        owner.Run([&]() {
            try
            {
                UdpSocket other(owner.Thread(), user.Ref(), HostAddr("127.0.0.1", port));
                ADD_FAILURE() << "bound twice";
            }
            catch (const UdpSocket::BindError& e)
            {
                EXPECT_EQ(e.Message(), L"Can`t bind to port " + std::to_wstring(port));
            }
        });
    }

    // No descriptor left: the socket is made closed and cannot bind, and the
    // binding constructor throws; once there are descriptors again the same
    // socket binds and carries datagrams both ways.
    TEST_F(UdpSocketTest, ASocketMadeWithNoDescriptorLeftBindsOnceThereAreSome)
    {
        // Shows that the network thread is running before descriptors are refused: an io_context
        // that had to make its epoll instance inside the scope would fail on epoll_create1.
        QmNet::RunBlocked().Run([]() {});
        bool bound = true;
        {
            // The switch holds for all threads of the process, so it lasts just for this scope.
            // Inside it the constructor without an address must succeed and leave the failure to
            // Bind, while the one with an address has only an exception to report it.
            const SyscallFaults::NoNewSockets noDescriptors;
            owner.Run([&]() {
                socket = std::make_unique<UdpSocket>(owner.Thread(), user.Ref());
                bound = socket->Bind(HostAddr("127.0.0.1", 0));
                try
                {
                    UdpSocket other(owner.Thread(), user.Ref(), HostAddr("127.0.0.1", 0));
                    ADD_FAILURE() << "bound without a descriptor";
                }
                catch (const UdpSocket::BindError& e)
                {
                    EXPECT_EQ(e.Message(), L"Can`t bind to port 0");
                }
            });
        }
        EXPECT_FALSE(bound);

        int port = -1;
        owner.Run([&]() {
            ASSERT_TRUE(socket->Bind(HostAddr("127.0.0.1", 0)));
            port = socket->LocalHostInf().Port();
        });
        ASSERT_GT(port, 0);
        ExpectDatagramsBothWays(port);
        // The lone entry also shows that the failed binds queued no error event.
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"data:back"});
    }

    TEST_F(UdpSocketTest, ReceivesDatagramsWithTheirSourceCutTo6144Bytes)
    {
        const int port = MakeBound(HostAddr("127.0.0.1", 0));
        ASSERT_GT(port, 0);
        RawNet::UdpReceiver peer;
        ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "hello"));
        ASSERT_TRUE(user.journal.WaitCount(1));
        EXPECT_EQ(user.Peer(), HostAddr("127.0.0.1", peer.Port()));
        // 7000 bytes go out and 6144 are delivered; the other 856 are lost with the datagram, not
        // passed on as a second event.
        const std::string big(7000, 'z');
        ASSERT_TRUE(peer.SendTo("127.0.0.1", port, big));
        ASSERT_TRUE(user.journal.WaitCount(2));
        EXPECT_EQ(user.journal.Items(), (std::vector<std::string>{"data:hello", "data:" + big.substr(0, 6144)}));
    }

    TEST_F(UdpSocketTest, SendsToLiteralsAndToTheFirstAddressOfAName)
    {
        RawNet::UdpReceiver receiver;
        const int port = MakeBound(HostAddr(HostAddr::AnyV4, 0));
        ASSERT_GT(port, 0);
        Send("literal", HostAddr("127.0.0.1", receiver.Port()));
        std::string got;
        std::string from;
        ASSERT_TRUE(receiver.Receive(got, RawNet::c_safetyMs, &from));
        EXPECT_EQ(got, "literal");
        EXPECT_EQ(from, "127.0.0.1:" + std::to_string(port));

        const std::vector<std::string> addrs = RawNet::Resolve("localhost", SOCK_DGRAM);
        ASSERT_FALSE(addrs.empty());
        RawNet::UdpReceiver named(addrs[0]);
        ASSERT_TRUE(named.Valid());
        const bool v6 = addrs[0].find(':') != std::string::npos;
        MakeBound(HostAddr(v6 ? HostAddr::AnyV6 : HostAddr::AnyV4, 0));
        Send("named", HostAddr("localhost", named.Port()));
        ASSERT_TRUE(named.Receive(got));
        EXPECT_EQ(got, "named");
    }

    TEST_F(UdpSocketTest, ASendErrorIsReportedAndSendingAndReceivingGoOn)
    {
        const int port = MakeBound(HostAddr(HostAddr::AnyV4, 0));
        ASSERT_GT(port, 0);
        // Broadcast without SO_BROADCAST: EACCES.
        Send("refused", HostAddr(HostAddr::BroadcastV4, 9));
        ASSERT_TRUE(user.journal.WaitCount(1));
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"error:" + std::to_string(EACCES)});
        EXPECT_EQ(user.ErrText(), Utils::LocaleStringToUnicode(
                                      boost::system::error_code(EACCES, boost::system::system_category()).message()));

        // The socket must still be receiving after the failed send, and a later send must work, so
        // both directions are tried on the same socket.
        ExpectDatagramsBothWays(port);
    }

    TEST_F(UdpSocketTest, RebindingToTheOtherFamilyEndsTheOldReceiveSilently)
    {
        if (!RawNet::HasAddress("::1"))
            GTEST_SKIP() << "no ::1 here";
        ASSERT_GT(MakeBound(HostAddr("127.0.0.1", 0)), 0);
        int port = -1;
        owner.Run([&]() {
            // Binding again on the same object ends the receive that was waiting on the IPv4
            // socket. Its end must not reach the user, and the two Drains let such an event show
            // before the journal is checked.
            ASSERT_TRUE(socket->Bind(HostAddr("::1", 0)));
            port = socket->LocalHostInf().Port();
        });
        Drain(owner);
        Drain(owner);
        EXPECT_TRUE(user.journal.Items().empty());
        RawNet::UdpReceiver peer("::1");
        ASSERT_TRUE(peer.SendTo("::1", port, "v6"));
        ASSERT_TRUE(user.journal.WaitCount(1));
        EXPECT_EQ(user.journal.Items(), std::vector<std::string>{"data:v6"});
        EXPECT_EQ(user.Peer(), HostAddr("::1", peer.Port()));
    }

    TEST(UdpSocketDeathTest, MisuseIsFatal)
    {
        const auto run = [](const std::function<void(UdpSocket&)>& fn) {
            OwnerThread owner;
            UdpUser user;
            owner.Run([&]() {
                UdpSocket socket(owner.Thread(), user.Ref());
                fn(socket);
            });
        };
        const HostAddr to("127.0.0.1", 9);
        EXPECT_DEATH(run([&](UdpSocket& s) { s.SendData(Utils::ByteArray(std::string("x")), to); }),
                     FatalText("m_binded"));
        // Bound first, so that the m_binded check passes and the empty data is what ends the child
        // process.
        EXPECT_DEATH(run([&](UdpSocket& s) {
                         s.Bind(HostAddr(HostAddr::AnyV4, 0));
                         s.SendData(Utils::ByteArray(), to);
                     }),
                     FatalText("!data.IsEmpty()"));
        EXPECT_DEATH(run([&](UdpSocket& s) {
                         s.Bind(HostAddr(HostAddr::AnyV4, 0));
                         s.SendData(Utils::ByteArray(std::size_t(0), std::uint8_t(0), 16), to);
                     }),
                     FatalText("!data.IsEmpty()"));
        EXPECT_DEATH(run([&](UdpSocket& s) {
                         s.Bind(HostAddr(HostAddr::AnyV4, 0));
                         s.SendData(Utils::ByteArray(std::string("x")), HostAddr());
                     }),
                     FatalText("!addr.IsEmpty()"));
        // Bind takes literals and does not resolve names, though SendData accepts a name as its
        // destination.
        EXPECT_DEATH(run([](UdpSocket& s) { s.Bind(HostAddr("localhost", 0)); }),
                     FatalText("TryConvertUdpEndPoint(host, localEp)"));
        EXPECT_DEATH(run([](UdpSocket& s) { s.LocalHostInf(); }), FatalText("m_binded"));
    }
}
