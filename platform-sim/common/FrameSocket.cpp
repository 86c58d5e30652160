/*
 * Cuts a byte stream into whole frames and sends whole frames over it. Received bytes gather in
 * m_in, from which `TryRead` takes one frame a call; `TryWrite` sends straight to the socket and
 * keeps in m_out only what the kernel did not take, which `Flush` must send before any later
 * frame. A failure in either direction ends both, while the peer's end of stream ends only
 * reading. The free functions at the end make the descriptors, still blocking, that a FrameSocket
 * can take over.
 */
#include "common/FrameSocket.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace PlatformSim
{
    namespace
    {
        constexpr size_t c_headerSize = 4;
        constexpr size_t c_readChunk = 64 * 1024;

        // Reads errno, so it must run before any call that may change it, such as the close on an
        // error path.
        std::system_error SysError(const char* what)
        {
            return std::system_error(errno, std::generic_category(), what);
        }

        bool WouldBlockErrno()
        {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }

        sockaddr_un UnixAddress(const std::string& path)
        {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The terminating null must fit too, so a path as long as sun_path itself is refused.
            if (path.empty() || path.size() >= sizeof(addr.sun_path))
                throw std::system_error(ENAMETOOLONG, std::generic_category(), "unix socket path: " + path);
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            return addr;
        }

        int StreamSocket()
        {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                throw SysError("socket");
            return fd;
        }
    }

    FrameSocket::FrameSocket(int fd) : m_fd(fd)
    {
        int flags = ::fcntl(m_fd, F_GETFL);
        if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // here, after its error is saved.
            std::system_error err = SysError("fcntl O_NONBLOCK");
            ::close(m_fd);
            throw err;
        }
    }

    FrameSocket::~FrameSocket()
    {
        ::close(m_fd);
    }

    // The descriptor stays open until destruction, so `Fd` remains valid. With both buffers empty,
    // `TakeFrame` finds nothing and `WritePending` is false.
    void FrameSocket::Fail()
    {
        // Let the peer see the end of the stream at once, not only when we
        // are destroyed.
        if (!m_failed)
            ::shutdown(m_fd, SHUT_RDWR);
        m_failed = true;
        m_readClosed = true;
        m_in.clear();
        m_inPos = 0;
        m_out.clear();
        m_outPos = 0;
    }

    bool FrameSocket::TakeFrame(std::vector<uint8_t>& frame)
    {
        const size_t avail = m_in.size() - m_inPos;
        if (avail < c_headerSize)
            return false;
        const uint8_t* p = m_in.data() + m_inPos;
        // The bytes 00 01 00 02 give 65536 + 2 = 65538. The length does not count the header.
        const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
        if (len > c_maxFrameSize)
        {
            Fail();
            return false;
        }
        // avail is at least 4 here, so the subtraction cannot wrap. m_inPos has not moved, so a
        // partial frame is parsed again from its header once more bytes arrive.
        if (avail - c_headerSize < len)
            return false;
        frame.assign(p + c_headerSize, p + c_headerSize + len);
        m_inPos += c_headerSize + len;
        if (m_inPos == m_in.size())
        {
            m_in.clear();
            m_inPos = 0;
        }
        return true;
    }

    // Buffered frames come first, then the closed state, then the socket; this order hands out
    // what arrived before the end of the stream.
    FrameSocket::ReadStatus FrameSocket::TryRead(std::vector<uint8_t>& frame)
    {
        for (;;)
        {
            if (TakeFrame(frame))
                return ReadStatus::Frame;
            if (m_readClosed)
                return ReadStatus::Closed;

            // Drop consumed bytes before growing so a long stream of small
            // frames keeps the buffer small.
            if (m_inPos != 0)
            {
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(m_inPos));
                m_inPos = 0;
            }
            const size_t old = m_in.size();
            m_in.resize(old + c_readChunk);
            ssize_t n = ::recv(m_fd, m_in.data() + old, c_readChunk, 0);
            // Cuts the buffer back to what arrived: after 100 bytes it is old + 100 long, and
            // after 0 or -1 it holds just the earlier partial frame.
            m_in.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
            if (n > 0)
                continue;
            if (n == 0)
            {
                // A partial frame left at the end of the stream is dropped.
                m_readClosed = true;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (WouldBlockErrno())
                return ReadStatus::Nothing;
            Fail();
            return ReadStatus::Closed;
        }
    }

    FrameSocket::WriteStatus FrameSocket::TryWrite(const uint8_t* data, size_t size)
    {
        if (size > c_maxFrameSize)
            throw std::length_error("frame too long");
        if (!Flush())
            return WriteStatus::Closed;
        // An earlier remainder is still queued, and a new frame sent now would land in the middle
        // of it.
        if (WritePending())
            return WriteStatus::WouldBlock;

        uint8_t header[c_headerSize] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
        iovec iov[2] = {{header, c_headerSize}, {const_cast<uint8_t*>(data), size}};
        msghdr msg{};
        msg.msg_iov = iov;
        // An empty frame is its header alone, so data may be null when size is 0.
        msg.msg_iovlen = size != 0 ? 2 : 1;
        ssize_t n;
        do
        {
            // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE, which would
            // end the process.
            n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
        {
            if (WouldBlockErrno())
                return WriteStatus::WouldBlock;
            Fail();
            return WriteStatus::Closed;
        }

        // Part of the frame is on the wire: the rest must follow before any
        // other frame, so it is queued whatever the caller does next.
        size_t sent = static_cast<size_t>(n);
        m_out.clear();
        m_outPos = 0;
        // For 10 bytes of data, sent = 2 queues two header bytes and all the data, sent = 9 queues
        // the last 5 data bytes, and sent = 14 queues nothing.
        if (sent < c_headerSize)
            m_out.insert(m_out.end(), header + sent, header + c_headerSize);
        const size_t dataSent = sent > c_headerSize ? sent - c_headerSize : 0;
        if (dataSent < size)
            m_out.insert(m_out.end(), data + dataSent, data + size);
        return WriteStatus::Ok;
    }

    // True means the stream is usable, not that the queue is empty: a full socket also gives true,
    // and `WritePending` tells the two apart.
    bool FrameSocket::Flush()
    {
        if (m_failed)
            return false;
        while (WritePending())
        {
            ssize_t n = ::send(m_fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL);
            if (n > 0)
            {
                m_outPos += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && WouldBlockErrno())
                return true;
            Fail();
            return false;
        }
        m_out.clear();
        m_outPos = 0;
        return true;
    }

    // bind fails on a path that exists, hence the unlink before it. Its result is ignored, as
    // usually there is nothing to remove.
    int ListenUnix(const std::string& path)
    {
        sockaddr_un addr = UnixAddress(path);
        int fd = StreamSocket();
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(fd, 8) < 0)
        {
            std::system_error err = SysError("bind/listen");
            ::close(fd);
            throw err;
        }
        return fd;
    }

    int AcceptUnix(int listenFd)
    {
        for (;;)
        {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                return fd;
            if (errno != EINTR)
                throw SysError("accept");
        }
    }

    // A failed attempt closes its descriptor, so a caller may retry for as long as it likes
    // without using up descriptors.
    int ConnectUnix(const std::string& path)
    {
        sockaddr_un addr = UnixAddress(path);
        int fd = StreamSocket();
        int rc;
        do
        {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
        {
            std::system_error err = SysError("connect");
            ::close(fd);
            throw err;
        }
        return fd;
    }
}
