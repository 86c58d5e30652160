/*
 * Drives a SocketChannelHandle over real Unix stream sockets, with a FrameSocket as the peer that
 * writes and reads whole frames. The fixture gives its tests a connected pair and a small packet
 * limit, while the tests outside it build their own sockets for a full buffer, a connection by
 * path and a bad limit. Everything runs in one thread, so a step can only see what an earlier step
 * has already put on the socket.
 */
#include "common/SocketChannelHandle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Support/ScopedTempDir.h"

namespace SocketChannelHandleTests
{
    using PlatformSim::FrameSocket;
    using PlatformSim::SocketChannelHandle;
    using VdiCommon::SendDataRes;

    // Empty data is answered without touching Data(), so the result does not depend on the pointer
    // an empty array gives.
    std::string Text(Utils::ByteArray const& data)
    {
        return data.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
    }

    // The handle on one end of a socket pair, the peer's FrameSocket on the other.
    class SocketChannelHandleTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            int fds[2];
            ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
            // The limit of 8 lets an 8-byte packet through and refuses a 9-byte one. The two
            // objects take over the descriptors, so the fixture closes neither.
            m_handle = std::make_unique<SocketChannelHandle>(fds[0], 8);
            m_peer = std::make_unique<FrameSocket>(fds[1]);
        }

        void PeerWrite(std::string const& text)
        {
            ASSERT_EQ(FrameSocket::WriteStatus::Ok,
                      m_peer->TryWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }

        std::unique_ptr<SocketChannelHandle> m_handle;
        std::unique_ptr<FrameSocket> m_peer;
    };

    TEST_F(SocketChannelHandleTest, ReadGivesFramesThenNothingThenClosed)
    {
        EXPECT_EQ(8u, m_handle->GetBuffLen());
        PeerWrite("abc");
        PeerWrite("");
        struct Expected
        {
            int status;
            const char* text;
        };
        // Status 0 is a frame, 2 is nothing to read yet and 1 is a closed peer. An empty frame and
        // no frame both give empty data, so only the status tells them apart.
        const Expected afterWrites[] = {{0, "abc"}, {0, ""}, {2, ""}};
        for (auto const& e : afterWrites)
        {
            const auto res = m_handle->Read();
            EXPECT_EQ(e.status, res.status);
            EXPECT_EQ(e.text, Text(res.data));
        }
        // Destroying the peer closes its end. The second read checks that the closed state stays.
        m_peer.reset();
        EXPECT_EQ(1, m_handle->Read().status);
        EXPECT_EQ(1, m_handle->Read().status);
    }

    TEST_F(SocketChannelHandleTest, WriteSendsOneFramePerPacketAndRefusesLongOnes)
    {
        EXPECT_EQ(SendDataRes(SendDataRes::Ok), m_handle->Write(Utils::ByteArray("12345678", 8)));
        EXPECT_EQ(SendDataRes(SendDataRes::Failed), m_handle->Write(Utils::ByteArray("123456789", 9)));
        EXPECT_EQ(SendDataRes(SendDataRes::Ok), m_handle->Write(Utils::ByteArray()));

        std::vector<uint8_t> frame;
        ASSERT_EQ(FrameSocket::ReadStatus::Frame, m_peer->TryRead(frame));
        EXPECT_EQ("12345678", std::string(frame.begin(), frame.end()));
        ASSERT_EQ(FrameSocket::ReadStatus::Frame, m_peer->TryRead(frame));
        EXPECT_TRUE(frame.empty());
        // Nothing is left after the 8-byte and the empty frame, so the refused 9-byte packet put
        // no bytes on the stream.
        EXPECT_EQ(FrameSocket::ReadStatus::Nothing, m_peer->TryRead(frame));

        m_peer.reset();
        // A write to a closed stream socket can raise SIGPIPE, which would end the test program.
        // The failure has to come back as a result instead.
        EXPECT_EQ(SendDataRes(SendDataRes::Failed), m_handle->Write(Utils::ByteArray("x", 1)));
    }

    // A peer that reads nothing: the socket fills, the handle asks to try
    // later, and a read lets the queued remainder go on once the peer drains.
    TEST(SocketChannelHandleFull, WouldBlockIsTryLaterAndReadsMoveTheQueueOn)
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        const int small = 4096;
        // Both buffers are far smaller than one 60000-byte packet, so the socket fills after a few
        // writes.
        ASSERT_EQ(0, ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
        ASSERT_EQ(0, ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
        const size_t len = 60000;
        SocketChannelHandle handle(fds[0], len);
        FrameSocket peer(fds[1]);

        const Utils::ByteArray packet(len, uint8_t('p'));
        size_t accepted = 0;
        SendDataRes res = SendDataRes::Ok;
        // Only packets answered with Ok are counted, as the peer should get exactly those. The cap
        // of 100 ends the loop if the handle never pushes back, and the check after it then fails.
        while (res == SendDataRes::Ok && accepted < 100)
        {
            res = handle.Write(packet);
            accepted += res == SendDataRes::Ok ? 1 : 0;
        }
        ASSERT_EQ(SendDataRes(SendDataRes::TryLater), res);

        size_t received = 0;
        std::vector<uint8_t> frame;
        // Each round lets the handle push queued bytes and then lets the peer drain some. A round
        // without a whole frame is normal, since a packet arrives in pieces. The bound on rounds
        // turns a stall into a failed count.
        for (int rounds = 0; received < accepted && rounds < 1000000; ++rounds)
        {
            EXPECT_EQ(2, handle.Read().status);
            const FrameSocket::ReadStatus status = peer.TryRead(frame);
            ASSERT_NE(FrameSocket::ReadStatus::Closed, status);
            if (status == FrameSocket::ReadStatus::Frame)
            {
                ASSERT_EQ(len, frame.size());
                ++received;
            }
        }
        EXPECT_EQ(accepted, received);
        EXPECT_EQ(SendDataRes(SendDataRes::Ok), handle.Write(packet));
    }

    TEST(SocketChannelMaker, ConnectsOnDemandAndGivesNothingWhileNobodyListens)
    {
        LogTestRoot logRoot;
        ScopedTempDir dir;
        const std::string path = (dir.Path() / "ch.sock").string();
        const VdiCommon::CreateChannelFn open = PlatformSim::SocketChannelMaker(path, 100);

        EXPECT_FALSE(open(logRoot.R()));

        // Listening has to come before open(). The connection then waits in the listen queue, so
        // open() can return before AcceptUnix is called in the same thread.
        const int listenFd = PlatformSim::ListenUnix(path);
        std::unique_ptr<VdiCommon::IChannelHandle> handle = open(logRoot.R());
        ASSERT_TRUE(handle);
        EXPECT_EQ(100u, handle->GetBuffLen());
        FrameSocket peer(PlatformSim::AcceptUnix(listenFd));
        ::close(listenFd);

        EXPECT_EQ(SendDataRes(SendDataRes::Ok), handle->Write(Utils::ByteArray("hi", 2)));
        std::vector<uint8_t> frame;
        ASSERT_EQ(FrameSocket::ReadStatus::Frame, peer.TryRead(frame));
        EXPECT_EQ("hi", std::string(frame.begin(), frame.end()));
    }

    TEST(SocketChannelHandleDeathTest, BufferLengthOutsideTheFrameLimitIsFatal)
    {
        for (size_t len : {size_t(0), FrameSocket::c_maxFrameSize + 1})
        {
            int fds[2];
            ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
            // The death check runs the constructor in a child process, so the parent still owns
            // both descriptors and closes them itself.
            EXPECT_DEATH(SocketChannelHandle(fds[0], len),
                         FatalText("buffLen > 0 && buffLen <= FrameSocket::c_maxFrameSize"));
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
}
