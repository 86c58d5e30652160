#pragma once

// This test program's own accept(2), socket(2) and epoll_create1(2), which
// the network layer's calls reach (asio calls them by name; the C library's
// come next). Each passes its calls through until a test makes it fail the
// way the kernel does. Only these calls fail: the sanitizers keep getting
// the descriptors their own checks need, which a lowered descriptor limit
// would take from them too.
//
// Threads: arm, wait and scope on a test thread; the calls run on any.

namespace SyscallFaults
{
    // The next accept that takes a connection drops it and fails with err,
    // as the kernel does when it cannot finish an accept.
    void FailNextAccept(int err);

    // True once that failure was given; false after the safety limit.
    bool WaitAcceptFailed();

    // While it lives, every socket() and epoll_create1() fails with EMFILE,
    // as when the process has no descriptor left.
    class NoNewSockets
    {
    public:
        NoNewSockets();
        ~NoNewSockets();
        NoNewSockets(const NoNewSockets&) = delete;
        NoNewSockets& operator=(const NoNewSockets&) = delete;
    };
}
