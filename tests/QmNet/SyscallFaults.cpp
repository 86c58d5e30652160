#include "SyscallFaults.h"

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "RawSockets.h"

namespace
{
    std::mutex g_mutex;
    std::condition_variable g_acceptFailed; // bound to g_mutex
    int g_acceptError = 0;                  // guarded by g_mutex; the errno to give, 0 for none

    std::atomic<bool> g_noSockets{false}; // seq_cst: set and cleared by the test thread, read by any

    // The next definition of name after this program's: the C library's, or
    // a sanitizer's that passes on to it.
    template <typename F>
    F* Next(const char* name)
    {
        return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
    }
}

void SyscallFaults::FailNextAccept(int err)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_acceptError = err;
}

bool SyscallFaults::WaitAcceptFailed()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_acceptFailed.wait_for(lock, std::chrono::milliseconds(RawNet::c_safetyMs),
                                   []() { return g_acceptError == 0; });
}

SyscallFaults::NoNewSockets::NoNewSockets()
{
    g_noSockets = true;
}

SyscallFaults::NoNewSockets::~NoNewSockets()
{
    g_noSockets = false;
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len)
{
    static const auto s_next = Next<int(int, sockaddr*, socklen_t*)>("accept");
    const int accepted = s_next(fd, addr, len);
    if (accepted < 0)
        return accepted;
    int err = 0;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        err = g_acceptError;
        g_acceptError = 0;
    }
    if (err == 0)
        return accepted;
    ::close(accepted);
    g_acceptFailed.notify_all();
    errno = err;
    return -1;
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    static const auto s_next = Next<int(int, int, int)>("socket");
    if (g_noSockets)
    {
        errno = EMFILE;
        return -1;
    }
    return s_next(domain, type, protocol);
}

extern "C" int epoll_create1(int flags) noexcept
{
    static const auto s_next = Next<int(int)>("epoll_create1");
    if (g_noSockets)
    {
        errno = EMFILE;
        return -1;
    }
    return s_next(flags);
}
