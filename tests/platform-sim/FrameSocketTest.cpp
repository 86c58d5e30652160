/*
 * Checks how a FrameSocket cuts a byte stream into whole frames, each a four-byte length, high
 * byte first, followed by that many bytes. The fixture's tests hold the other end as a raw
 * descriptor, so they decide exactly which bytes have arrived before a TryRead and see what a
 * TryWrite put on the wire. The later tests join two FrameSockets, first over a socket pair with
 * small buffers, then through a listening path. Each test plays both ends on one thread, so a call
 * that waited for the peer would hang it.
 */
#include "common/FrameSocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/ScopedTempDir.h"

using PlatformSim::FrameSocket;
using ReadStatus = PlatformSim::FrameSocket::ReadStatus;
using WriteStatus = PlatformSim::FrameSocket::WriteStatus;

namespace
{
    using Bytes = std::vector<uint8_t>;

    // Builds the wire form independently of FrameSocket, so both directions are checked against
    // it. "hello" gives 0 0 0 5 and the five letters, nine bytes; an empty text gives just four
    // zero bytes.
    Bytes Frame(const std::string& text)
    {
        // Sized once and filled in place: an insert behind a four-byte
        // initializer list trips GCC 12's -Warray-bounds at -O2.
        Bytes out(4 + text.size());
        // Shifts of 24, 16, 8 and 0 put the high byte first whatever the host's byte order.
        for (int i = 0; i < 4; ++i)
            out[i] = uint8_t(text.size() >> (24 - 8 * i));
        std::copy(text.begin(), text.end(), out.begin() + 4);
        return out;
    }

    Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
}

// One end is a FrameSocket, the other a raw descriptor the test writes
// and reads byte by byte.
class FrameSocketRaw : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // The FrameSocket takes over this end; the fixture itself closes only m_raw.
        m_socket = std::make_unique<FrameSocket>(fds[0]);
        m_raw = fds[1];
    }

    void TearDown() override
    {
        if (m_raw >= 0)
            ::close(m_raw);
    }

    void RawWrite(const Bytes& bytes)
    {
        ASSERT_EQ(ssize_t(bytes.size()), ::write(m_raw, bytes.data(), bytes.size()));
    }

    // Resetting m_raw keeps TearDown from closing the same number twice, which could hit a
    // descriptor opened since.
    void CloseRaw()
    {
        ::close(m_raw);
        m_raw = -1;
    }

    std::unique_ptr<FrameSocket> m_socket;
    // -1 means nothing to close, which also covers a SetUp that stopped at a failed socketpair.
    int m_raw = -1;
};

TEST_F(FrameSocketRaw, SplitArrivalGivesNothingUntilTheFrameIsWhole)
{
    const Bytes wire = Frame("hello");
    Bytes frame;
    // Stops one short of the end: of the nine bytes, eight go out here, so the reader is asked at
    // every split inside the length and inside the text.
    for (size_t i = 0; i + 1 < wire.size(); ++i)
    {
        RawWrite({wire[i]});
        ASSERT_EQ(ReadStatus::Nothing, m_socket->TryRead(frame)) << "after byte " << i;
    }
    RawWrite({wire.back()});
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    EXPECT_EQ(Text("hello"), frame);
    EXPECT_EQ(ReadStatus::Nothing, m_socket->TryRead(frame));
}

TEST_F(FrameSocketRaw, MergedArrivalGivesEachFrameInOrderIncludingEmptyOnes)
{
    const Bytes four = Frame("four");
    Bytes wire = Frame("one");
    // The last piece is cut after six bytes, the length and "fo", so one write carries three whole
    // frames and the start of a fourth.
    for (const auto& part : {Frame(""), Frame("three"), Bytes(four.begin(), four.begin() + 6)})
        wire.insert(wire.end(), part.begin(), part.end());
    RawWrite(wire);

    // Old content shows that a read replaces the buffer instead of appending to it.
    Bytes frame = Text("stale");
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    EXPECT_EQ(Text("one"), frame);
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    // The buffer held "one" before this read, so an empty frame has to clear it; only the Frame
    // status tells it from Nothing.
    EXPECT_TRUE(frame.empty());
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    EXPECT_EQ(Text("three"), frame);
    EXPECT_EQ(ReadStatus::Nothing, m_socket->TryRead(frame));

    RawWrite(Bytes(four.begin() + 6, four.end()));
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    EXPECT_EQ(Text("four"), frame);
}

TEST_F(FrameSocketRaw, PeerCloseDeliversWholeFramesThenClosedAndDropsAPartialOne)
{
    Bytes wire = Frame("whole");
    const Bytes partial = Frame("partial");
    // Six bytes are the length 7 and "pa"; the other five never come.
    wire.insert(wire.end(), partial.begin(), partial.begin() + 6);
    RawWrite(wire);
    CloseRaw();

    Bytes frame;
    ASSERT_EQ(ReadStatus::Frame, m_socket->TryRead(frame));
    EXPECT_EQ(Text("whole"), frame);
    EXPECT_EQ(ReadStatus::Closed, m_socket->TryRead(frame));
    // Asked again, since Closed has to be a lasting state.
    EXPECT_EQ(ReadStatus::Closed, m_socket->TryRead(frame));
}

TEST_F(FrameSocketRaw, PeerCloseInsideTheLengthIsClosed)
{
    RawWrite({0, 0});
    Bytes frame;
    EXPECT_EQ(ReadStatus::Nothing, m_socket->TryRead(frame));
    CloseRaw();
    EXPECT_EQ(ReadStatus::Closed, m_socket->TryRead(frame));
}

TEST_F(FrameSocketRaw, LengthAboveTheLimitClosesTheStreamWithoutWaitingForTheBytes)
{
    // One above the limit, with a single payload byte sent: Closed can only come from the length
    // itself.
    const uint32_t len = uint32_t(FrameSocket::c_maxFrameSize + 1);
    RawWrite({uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 'x'});

    Bytes frame;
    EXPECT_EQ(ReadStatus::Closed, m_socket->TryRead(frame));
    EXPECT_EQ(ReadStatus::Closed, m_socket->TryRead(frame));
    EXPECT_EQ(WriteStatus::Closed, m_socket->TryWrite(nullptr, 0));
    EXPECT_FALSE(m_socket->Flush());
    // The peer sees the end of the stream before the object is gone.
    uint8_t byte;
    EXPECT_EQ(0, ::read(m_raw, &byte, 1));
}

TEST_F(FrameSocketRaw, LengthAtTheLimitWaitsForItsBytes)
{
    // The other side of the boundary: the limit itself is allowed, so the reader keeps waiting for
    // the remaining bytes.
    const uint32_t len = uint32_t(FrameSocket::c_maxFrameSize);
    RawWrite({uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 'x'});
    Bytes frame;
    EXPECT_EQ(ReadStatus::Nothing, m_socket->TryRead(frame));
}

TEST_F(FrameSocketRaw, WriteSendsLengthThenBytesAndEmptyFrames)
{
    const Bytes payload = Text("abc");
    ASSERT_EQ(WriteStatus::Ok, m_socket->TryWrite(payload.data(), payload.size()));
    ASSERT_EQ(WriteStatus::Ok, m_socket->TryWrite(nullptr, 0));
    EXPECT_FALSE(m_socket->WritePending());

    Bytes expected = Frame("abc");
    const Bytes empty = Frame("");
    expected.insert(expected.end(), empty.begin(), empty.end());
    // One byte of spare room lets the read show anything sent beyond the expected 7 + 4 = 11
    // bytes.
    Bytes got(expected.size() + 1);
    ASSERT_EQ(ssize_t(expected.size()), ::read(m_raw, got.data(), got.size()));
    got.resize(expected.size());
    EXPECT_EQ(expected, got);
}

// By default, writing to a stream socket whose peer has closed raises SIGPIPE and ends the
// process, so merely returning Closed is part of the check.
TEST_F(FrameSocketRaw, WriteAfterThePeerClosedIsClosedWithoutSignal)
{
    CloseRaw();
    const Bytes payload = Text("abc");
    EXPECT_EQ(WriteStatus::Closed, m_socket->TryWrite(payload.data(), payload.size()));
    EXPECT_FALSE(m_socket->Flush());
}

TEST_F(FrameSocketRaw, WritingAFrameAboveTheLimitThrows)
{
    const Bytes big(FrameSocket::c_maxFrameSize + 1);
    EXPECT_THROW(m_socket->TryWrite(big.data(), big.size()), std::length_error);
}

// Both ends are FrameSockets with small buffers, so large frames go out in
// pieces and the writer must keep their remainder queued.
TEST(FrameSocketPair, WouldBlockTakesNothingAndQueuedRemaindersKeepTheFraming)
{
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // Linux doubles this value, yet it stays far below the smallest frame of 100000 bytes.
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    ASSERT_EQ(0, ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    FrameSocket writer(fds[0]);
    FrameSocket reader(fds[1]);

    std::vector<Bytes> frames;
    // Sizes run from 100000 to 105000 and fill bytes from 'a' to 'f', so a lost, repeated or
    // swapped frame shows in the final comparison.
    for (size_t i = 0; i < 6; ++i)
        frames.push_back(Bytes(100000 + i * 1000, uint8_t('a' + i)));

    // Fill until the writer refuses a frame; with a remainder queued, the
    // next frame must be refused whole.
    size_t taken = 0;
    bool refused = false;
    while (taken < frames.size() && !refused)
    {
        WriteStatus status = writer.TryWrite(frames[taken].data(), frames[taken].size());
        ASSERT_NE(WriteStatus::Closed, status);
        if (status == WriteStatus::WouldBlock)
            refused = true;
        else
            ++taken;
    }
    ASSERT_TRUE(refused) << "the socket buffers took every frame";
    // Ok means accepted, not sent: a frame whose remainder is still queued counts as taken.
    ASSERT_GE(taken, 1u);
    EXPECT_TRUE(writer.WritePending());

    // Drain and resume: the reader sees exactly the frames taken, in order,
    // then the rest as they are offered again.
    std::vector<Bytes> received;
    // The cap on rounds turns a stall into a failed size check instead of an endless loop.
    for (int rounds = 0; received.size() < frames.size() && rounds < 1000000; ++rounds)
    {
        // Flush comes first because a queued remainder makes the writer refuse the next frame. It
        // returns true even while bytes stay queued.
        ASSERT_TRUE(writer.Flush());
        if (taken < frames.size())
        {
            WriteStatus status = writer.TryWrite(frames[taken].data(), frames[taken].size());
            ASSERT_NE(WriteStatus::Closed, status);
            if (status == WriteStatus::Ok)
                ++taken;
        }
        Bytes frame;
        ReadStatus status = reader.TryRead(frame);
        ASSERT_NE(ReadStatus::Closed, status);
        if (status == ReadStatus::Frame)
        {
            ASSERT_LT(received.size(), taken) << "a frame arrived that was never taken";
            received.push_back(std::move(frame));
        }
    }
    ASSERT_EQ(frames.size(), received.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i] == received[i]) << "frame " << i;
    EXPECT_FALSE(writer.WritePending());
}

TEST(FrameSocketUnix, ListenConnectAcceptCarryFramesBothWays)
{
    ScopedTempDir dir;
    const std::string path = (dir.Path() / "sock").string();
    // A stale file from an earlier run must not stop the listener.
    ScopedTempDir::WriteFile(path, "stale");
    const int listenFd = PlatformSim::ListenUnix(path);
    // Connecting before the accept works on one thread because the connection waits in the
    // listener's backlog.
    FrameSocket client(PlatformSim::ConnectUnix(path));
    FrameSocket server(PlatformSim::AcceptUnix(listenFd));
    ::close(listenFd);

    const Bytes ping = Text("ping");
    const Bytes pong = Text("pong");
    ASSERT_EQ(WriteStatus::Ok, client.TryWrite(ping.data(), ping.size()));
    ASSERT_EQ(WriteStatus::Ok, server.TryWrite(pong.data(), pong.size()));
    Bytes frame;
    ASSERT_EQ(ReadStatus::Frame, server.TryRead(frame));
    EXPECT_EQ(ping, frame);
    ASSERT_EQ(ReadStatus::Frame, client.TryRead(frame));
    EXPECT_EQ(pong, frame);
}

TEST(FrameSocketUnix, ConnectWithoutListenerAndOverlongPathThrow)
{
    ScopedTempDir dir;
    EXPECT_THROW(PlatformSim::ConnectUnix((dir.Path() / "missing").string()), std::system_error);
    // 201 characters do not fit the path field of a Unix socket address, which holds 108 bytes on
    // Linux.
    EXPECT_THROW(PlatformSim::ConnectUnix("/" + std::string(200, 'x')), std::system_error);
    EXPECT_THROW(PlatformSim::ListenUnix(""), std::system_error);
}
