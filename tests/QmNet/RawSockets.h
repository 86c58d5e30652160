/*
 * Supplies small blocking socket helpers whose failures come back as values, not exceptions: an
 * invalid Fd, false, -1 or an empty result. Fd owns a descriptor, and the functions and classes
 * that open sockets hand it on by move, so a socket closes when its last holder goes away.
 * Addresses pass through ParseAddr on the way in and PeerText on the way out. Accepting and
 * receiving first wait in WaitReadable, so a silent peer costs a bounded time.
 */
#pragma once

// Plain POSIX sockets for the far end of the network tests: loopback peers
// that the code under test connects to, accepts from or sends datagrams to.
// Every wait has a generous safety limit that only turns a hang into a
// failure. Blocking calls; one test thread each.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace RawNet
{
    // In milliseconds, so 20 seconds. It bounds one wait, not a whole test.
    constexpr int c_safetyMs = 20000;

    // Polls cond until it holds or the safety limit passes.
    inline bool WaitUntil(const std::function<bool()>& cond)
    {
        // The steady clock keeps the limit right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_safetyMs);
        while (!cond())
        {
            // Looked at after cond has failed, so a condition that comes true late still counts as
            // success.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Sole owner of a descriptor, with -1 meaning none. It can be moved but not copied, since two
    // owners would close the same number twice.
    class Fd
    {
    public:
        Fd() = default;
        explicit Fd(int fd) : m_fd(fd) {}
        ~Fd() { Close(); }
        // The source is set to -1 so that its destructor does not close the descriptor that moved
        // here.
        Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
        Fd& operator=(Fd&& other) noexcept
        {
            // On self-assignment, the Close() below would otherwise throw away the descriptor
            // being kept.
            if (this != &other)
            {
                Close();
                m_fd = other.m_fd;
                other.m_fd = -1;
            }
            return *this;
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;

        // Lends the number without giving up ownership; it is valid as long as this object holds
        // it.
        int Get() const { return m_fd; }
        bool Valid() const { return m_fd >= 0; }
        void Close()
        {
            if (m_fd >= 0)
                ::close(m_fd);
            // Makes a second Close() do nothing. The number may by then belong to another open
            // file.
            m_fd = -1;
        }

    private:
        int m_fd = -1;
    };

    // Fills ss from a numeric address, trying IPv4 first and then IPv6. Names are not looked up:
    // "localhost" gives false.
    inline bool ParseAddr(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len)
    {
        // Clears the fields not set below, among them the IPv6 scope and flow information.
        std::memset(&ss, 0, sizeof(ss));
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1)
        {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            // The length is that of the family's own structure, not of the larger
            // sockaddr_storage; callers pass it on to bind, connect or sendto.
            len = sizeof(sockaddr_in);
            return true;
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1)
        {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in6);
            return true;
        }
        return false;
    }

    // Gives the port in host byte order, or -1 when the descriptor is not an open socket. This is
    // how a port chosen by the system becomes known.
    inline int LocalPort(int fd)
    {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return -1;
        if (ss.ss_family == AF_INET)
            return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }

    // The peer's "host:port" as the network layer writes it ("[v6]:port").
    inline std::string PeerText(const sockaddr_storage& ss)
    {
        // Long enough for the text of either family.
        char buf[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET)
        {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
            return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
        }
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
        // Address ::1 with port 7 becomes "[::1]:7", the form HostAddr::ToString gives.
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }

    // A socket of type bound to host with port 0 (or port); invalid on failure.
    inline Fd Bound(int type, const std::string& host, int port = 0)
    {
        sockaddr_storage ss;
        socklen_t len = 0;
        if (!ParseAddr(host, port, ss, len))
            return Fd();
        // The family follows from the address text. SOCK_CLOEXEC keeps the socket from leaking
        // into programs the process starts.
        Fd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
        // If bind fails, the destructor of fd closes the socket on the way out.
        if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return Fd();
        return fd;
    }

    // True when the machine has this loopback address configured.
    inline bool HasAddress(const std::string& host)
    {
        // Binding fails for an address the machine lacks. The probe socket is a temporary and
        // closes at the end of this statement.
        return Bound(SOCK_DGRAM, host).Valid();
    }

    inline bool WaitReadable(int fd, int ms = c_safetyMs)
    {
        pollfd p{fd, POLLIN, 0};
        // poll also reports a closed or reset connection as an event, so true means that a read
        // will not block, not that data came.
        return ::poll(&p, 1, ms) == 1;
    }

    class TcpListener
    {
    public:
        explicit TcpListener(const std::string& host = "127.0.0.1") : m_fd(Bound(SOCK_STREAM, host))
        {
            // From here on the system completes connections by itself, up to the backlog, so one
            // thread can connect first and call Accept() later.
            if (m_fd.Valid())
                ::listen(m_fd.Get(), 128);
        }

        // Gives -1 when binding failed or after Close().
        int Port() const { return LocalPort(m_fd.Get()); }

        // The next connection; invalid after the safety limit.
        Fd Accept(std::string* peer = nullptr)
        {
            if (!WaitReadable(m_fd.Get()))
                return Fd();
            sockaddr_storage ss;
            socklen_t len = sizeof(ss);
            // len goes in as the size of the buffer and comes back as the size of the peer's
            // address.
            Fd fd(::accept4(m_fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
            if (peer != nullptr && fd.Valid())
                *peer = PeerText(ss);
            return fd;
        }

        // Ends listening while the object lives on, for a test that needs the port to go dead.
        void Close() { m_fd.Close(); }

    private:
        Fd m_fd;
    };

    inline Fd TcpConnect(const std::string& host, int port)
    {
        sockaddr_storage ss;
        socklen_t len = 0;
        if (!ParseAddr(host, port, ss, len))
            return Fd();
        Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // This blocks until the connection is made or refused. A listener with room in its backlog
        // is enough; nobody has to be in Accept() yet.
        if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return Fd();
        return fd;
    }

    // A port on host that nobody listens on (bound, then released).
    inline int FreeTcpPort(const std::string& host = "127.0.0.1")
    {
        Fd fd = Bound(SOCK_STREAM, host);
        // The port is read before fd is destroyed and lets go of it.
        return LocalPort(fd.Get());
    }

    // Returns true once the system has taken all the bytes, which does not mean that the peer has
    // read them.
    inline bool WriteAll(int fd, const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size())
        {
            // send may take a part only: if 6000 of 10000 bytes go, the next round starts at
            // offset 6000 and offers 4000. MSG_NOSIGNAL turns a closed peer into an error return
            // where SIGPIPE would end the process.
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until n bytes came, the peer closed, or the safety limit passed.
    inline std::string ReadBytes(int fd, std::size_t n)
    {
        std::string res;
        char buf[8192];
        // Each round gets the full limit anew, so it bounds a silence and not the whole transfer.
        while (res.size() < n && WaitReadable(fd))
        {
            // Never asks for more than is missing, so later bytes stay queued for the next call.
            // For n = 10000 the first read asks for 8192 bytes; if it gets them, the next asks for
            // 1808.
            const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - res.size()), 0);
            // Zero is an orderly close and a negative value an error. Either way the caller gets
            // what came so far, which may be shorter than n.
            if (got <= 0)
                break;
            res.append(buf, static_cast<std::size_t>(got));
        }
        return res;
    }

    // True when the peer closed the connection (orderly or by reset).
    inline bool WaitPeerClosed(int fd)
    {
        char c = 0;
        // Unread data in front of the close makes this false and costs one byte, so read
        // everything expected first.
        return WaitReadable(fd) && ::recv(fd, &c, 1, 0) <= 0;
    }

    // The bytes waiting in fd's receive queue.
    inline int Pending(int fd)
    {
        int n = 0;
        // The -1 keeps a failed query apart from an empty queue, which gives 0.
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    }

    // This process's socket whose local port is port (the one the code
    // under test holds), or -1.
    inline int FindOwnSocket(int port, int except = -1)
    {
        // Tries the descriptor numbers 0 to 4095 and returns the lowest match. Accepted
        // connections share their listener's local port, so several can match; except leaves one
        // of them out.
        for (int fd = 0; fd < 4096; ++fd)
        {
            // F_GETFD fails for a number that is not open, which skips the gaps cheaply.
            if (fd == except || ::fcntl(fd, F_GETFD) < 0)
                continue;
            int type = 0;
            socklen_t len = sizeof(type);
            // The option query succeeds on sockets alone and so filters out files and pipes; the
            // type itself is not used.
            if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && LocalPort(fd) == port)
                return fd;
        }
        return -1;
    }

    // One datagram socket on a port the system picks. It sends as well as receives, so the other
    // side sees Port() as the source and its replies arrive in Receive().
    class UdpReceiver
    {
    public:
        explicit UdpReceiver(const std::string& host = "127.0.0.1") : m_fd(Bound(SOCK_DGRAM, host)) {}

        bool Valid() const { return m_fd.Valid(); }
        int Port() const { return LocalPort(m_fd.Get()); }
        int Get() const { return m_fd.Get(); }

        // The next datagram; false after ms without one.
        bool Receive(std::string& data, int ms = c_safetyMs, std::string* peer = nullptr)
        {
            // A test that expects silence can pass a short ms and need not sit out the safety
            // limit.
            if (!WaitReadable(m_fd.Get(), ms))
                return false;
            // Larger than any UDP payload, which stays below 65536 bytes, so a datagram is never
            // cut short.
            std::vector<char> buf(70000);
            sockaddr_storage ss;
            socklen_t len = sizeof(ss);
            const ssize_t n = ::recvfrom(m_fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
            if (n < 0)
                return false;
            // A count of 0 is a valid empty datagram: the result is true and data is empty.
            data.assign(buf.data(), static_cast<std::size_t>(n));
            if (peer != nullptr)
                *peer = PeerText(ss);
            return true;
        }

        bool SendTo(const std::string& host, int port, const std::string& data)
        {
            sockaddr_storage ss;
            socklen_t len = 0;
            if (!ParseAddr(host, port, ss, len))
                return false;
            // A datagram goes out whole or not at all, so there is no loop as in WriteAll.
            return ::sendto(m_fd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
                   static_cast<ssize_t>(data.size());
        }

    private:
        Fd m_fd;
    };

    // getaddrinfo without flags, as the network layer resolves: the numeric
    // addresses of name, in order.
    inline std::vector<std::string> Resolve(const std::string& name, int socktype)
    {
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        // With a socket type given, an address is not listed again for each other type.
        hints.ai_socktype = socktype;
        addrinfo* res = nullptr;
        std::vector<std::string> out;
        // Nothing was allocated on failure, so the empty list is returned with nothing to free.
        // The service "80" only fills in a port, which is dropped below.
        if (::getaddrinfo(name.c_str(), "80", &hints, &res) != 0)
            return out;
        for (addrinfo* p = res; p != nullptr; p = p->ai_next)
        {
            char buf[INET6_ADDRSTRLEN] = {};
            // The address bytes sit in a different place for each family, and the casts give both
            // branches one type.
            const void* src = p->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
            ::inet_ntop(p->ai_family, src, buf, sizeof(buf));
            out.push_back(buf);
        }
        ::freeaddrinfo(res);
        return out;
    }
}
