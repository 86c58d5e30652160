#pragma once

// Every program a test starts begins with the default signal dispositions
// and an empty signal mask, whatever the test's own process was given. An
// ignored disposition and the mask survive fork and exec: a test run under
// nohup (SIGHUP ignored) or as a background job of a script (SIGINT and
// SIGQUIT ignored) would hand them on, and a child that the test ends by such
// a signal would live on.
//
//     const ChildSignalsAttr attr;                 // posix_spawn
//     ::posix_spawn(&pid, path, &actions, attr.Get(), argv, envp);
//
//     if (::fork() == 0)                           // fork or clone, then exec
//     {
//         ResetChildSignals();
//         ::execve(path, argv, envp);
//     }

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

// posix_spawn attributes that give the child the default disposition of
// every signal and an empty mask.
class ChildSignalsAttr
{
public:
    ChildSignalsAttr()
    {
        if (::posix_spawnattr_init(&m_attr) != 0)
            throw std::runtime_error("posix_spawnattr_init");
        sigset_t all;
        ::sigfillset(&all);
        sigset_t none;
        ::sigemptyset(&none);
        if (::posix_spawnattr_setsigdefault(&m_attr, &all) != 0 || ::posix_spawnattr_setsigmask(&m_attr, &none) != 0 ||
            ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0)
        {
            ::posix_spawnattr_destroy(&m_attr);
            throw std::runtime_error("posix_spawnattr_set");
        }
    }

    ~ChildSignalsAttr() { ::posix_spawnattr_destroy(&m_attr); }

    ChildSignalsAttr(const ChildSignalsAttr&) = delete;
    ChildSignalsAttr& operator=(const ChildSignalsAttr&) = delete;

    const posix_spawnattr_t* Get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// In the child between fork (or clone) and exec: what ChildSignalsAttr does
// for posix_spawn. Bare system calls on constants, so that it is
// async-signal-safe and runs neither a sanitizer's interceptor nor its
// instrumentation in a child the sanitizer may not know of. SIGKILL and
// SIGSTOP refuse the call and need nothing.
__attribute__((no_sanitize_thread)) inline void ResetChildSignals()
{
    // The kernel's sigaction, not libc's (whose mask is 128 bytes); all zeros
    // is SIG_DFL without flags in every architecture's layout.
    struct KernelSigaction
    {
        void* handler;
        unsigned long flags;
        void* restorer;
        std::uint64_t mask;
    };
    static constexpr KernelSigaction c_default{};
    static constexpr std::uint64_t c_noSignals = 0;
    constexpr int c_lastSignal = 64;
    for (int sig = 1; sig <= c_lastSignal; ++sig)
        ::syscall(SYS_rt_sigaction, sig, &c_default, nullptr, sizeof(c_noSignals));
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c_noSignals, nullptr, sizeof(c_noSignals));
}
