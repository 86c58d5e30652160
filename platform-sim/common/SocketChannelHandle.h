#pragma once

// A session-side channel handle over a UNIX stream socket of frames (see
// FrameSocket): one frame is one channel packet. `Read` never blocks: a whole
// frame gives status 0, nothing yet 2, end of stream 1. `Write` answers Ok,
// TryLater while the socket would block, and Failed for a packet longer than
// the buffer length or once the stream is gone.
//
// A `Read` hands over one frame however many have arrived, and the session
// side's transport reads once per 50 ms: this side drains about 20 packets a
// second whatever their size. What the plug-in writes faster waits on the
// way, its pings behind its data: with 64-byte packets, a window of large
// echoes outlasts its ping's answer time-out and it starts a new session.
//
// Threads: one thread at a time (the polling thread of the transport).
//
// Fatal: a buffer length of 0 or above FrameSocket::c_maxFrameSize
// ("buffLen > 0 && buffLen <= FrameSocket::c_maxFrameSize").

#include <cstddef>
#include <string>

#include "VdiCommon/VdiServer.h"
#include "common/FrameSocket.h"

namespace PlatformSim
{
    class SocketChannelHandle : public VdiCommon::IChannelHandle
    {
    public:
        // Owns fd.
        SocketChannelHandle(int fd, std::size_t buffLen);

        std::size_t GetBuffLen() override;
        ReadResult Read() override;
        VdiCommon::SendDataRes Write(Utils::ByteArray const& data) override;

    private:
        FrameSocket m_socket;
        const std::size_t m_buffLen;
    };

    // Connects to the listener at `path` on each call; an empty handle while
    // nobody listens there, so the transport tries again later.
    VdiCommon::CreateChannelFn SocketChannelMaker(std::string const& path, std::size_t buffLen);
}
