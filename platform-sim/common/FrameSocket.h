#pragma once

// Packets over a UNIX stream socket: each frame is its length as a 32-bit
// big-endian number, then that many bytes. Used by the stand-ins of the
// client and of the session side to carry channel packets between processes.
//
// A FrameSocket owns its descriptor and puts it in non-blocking mode: reads
// never block; `TryWrite` queues a whole frame or nothing. At most one
// frame's remainder is ever queued: while bytes are pending and the socket
// would block, the next `TryWrite` answers WouldBlock, so a caller polls the
// descriptor for writing while `WritePending()` and then calls `Flush`.
//
// A length above `c_maxFrameSize` from the peer closes the stream (it is
// never allocated); writing such a frame throws std::length_error.
//
// Threads: one thread at a time per object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PlatformSim
{
    class FrameSocket
    {
    public:
        static constexpr size_t c_maxFrameSize = 16 * 1024 * 1024;

        enum class ReadStatus
        {
            Frame,    // `frame` holds one whole frame (possibly empty)
            Nothing,  // no whole frame has arrived yet
            Closed,   // the peer closed the stream (or it failed)
        };

        enum class WriteStatus
        {
            Ok,          // the whole frame is sent or queued behind earlier ones
            WouldBlock,  // nothing of this frame was taken; try again later
            Closed,
        };

        explicit FrameSocket(int fd);
        ~FrameSocket();
        FrameSocket(const FrameSocket&) = delete;
        FrameSocket& operator=(const FrameSocket&) = delete;

        // Frames already received are handed out even after the peer closed;
        // Closed comes once no whole frame is left.
        ReadStatus TryRead(std::vector<uint8_t>& frame);
        WriteStatus TryWrite(const uint8_t* data, size_t size);
        // Sends what `TryWrite` queued; false once the stream is closed.
        bool Flush();
        bool WritePending() const { return m_outPos < m_out.size(); }

        int Fd() const { return m_fd; }

    private:
        bool TakeFrame(std::vector<uint8_t>& frame);
        void Fail();

        int m_fd;
        bool m_readClosed = false;
        bool m_failed = false;
        std::vector<uint8_t> m_in;
        size_t m_inPos = 0;  // start of the first unread byte in m_in
        std::vector<uint8_t> m_out;
        size_t m_outPos = 0;  // start of the first unsent byte in m_out
    };

    // Blocking helpers for set-up; each throws std::system_error on failure.
    // `ListenUnix` replaces a stale socket file at `path`.
    int ListenUnix(const std::string& path);
    int AcceptUnix(int listenFd);
    int ConnectUnix(const std::string& path);
}
