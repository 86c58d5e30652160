#pragma once

// This test program's own accept(2), which the network layer's accepts reach
// (asio calls it by name; the C library's comes next). It passes every call
// through until a test makes it fail the way the kernel does.
//
// Threads: arm and wait on a test thread; the calls run on any.

namespace SyscallFaults
{
    // The next accept that takes a connection drops it and fails with err,
    // as the kernel does when it cannot finish an accept.
    void FailNextAccept(int err);

    // True once that failure was given; false after the safety limit.
    bool WaitAcceptFailed();
}
