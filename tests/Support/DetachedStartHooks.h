#pragma once

// Hooks for Platform::detail's detached start test seams.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace TestSupport
{
    // For SetDetachedMiddleHook: kills the start's middle process before it
    // has made the program or told its pid, as someone else's kill would,
    // and returns once it has ended (left a zombie for the start to reap).
    // It is our child, not yet reaped: the pid is its own.
    inline void KillMiddleProcess(pid_t middle)
    {
        kill(middle, SIGKILL);
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(middle), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
        {
        }
    }

    // The middle process RememberMiddleProcess saw last.
    inline pid_t& RememberedMiddleProcess()
    {
        static pid_t middle = 0;
        return middle;
    }

    // For SetDetachedMiddleHook, with KillMiddleProcessOnceItToldThePid as
    // the start hook.
    inline void RememberMiddleProcess(pid_t middle)
    {
        RememberedMiddleProcess() = middle;
    }

    // For SetDetachedStartHook: kills the middle process after it told the
    // program's pid, before the start holds the program (by a pidfd or its
    // start time), as someone else's kill would; the program goes on.
    inline void KillMiddleProcessOnceItToldThePid(pid_t)
    {
        KillMiddleProcess(RememberedMiddleProcess());
    }
}
