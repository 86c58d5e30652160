#pragma once

// Starting a program as a child process, shared by every place that runs one.
// The child gets none of the host's descriptors above 2 and none of its
// signal handlers: between fork and exec only async-signal-safe calls run.
//
// A child is held by a pidfd from before it can end: the host may reap
// children itself (waitpid(-1)), and a pid it reaped may be given to another
// process at once. Waiting and signalling go through the pidfd only, so such
// a stranger is never reaped or signalled; a child the host reaped counts as
// ended, without an exit status.

#include <sys/types.h>

#include <string>

namespace Platform
{
    namespace detail
    {
        struct SpawnedChild
        {
            pid_t pid = 0;
            int pidfd = -1; // close-on-exec; the caller closes it
        };

        // Starts argv[0] (a path; no PATH search) with argv and envp, both
        // null-terminated. True with child filled when the program runs.
        // False otherwise: execError is the reason the program could not be
        // started (its child is already reaped), 0 when no child could be made.
        bool Spawn(char* const* argv, char* const* envp, SpawnedChild& child, int& execError);

        // Starts argv[0] as Spawn does, but detached: the program runs as our
        // grandchild, in workDir (null: ours) and in a session of its own, so
        // the host's terminal and process-group signals stay with the host.
        // Its parent, our child, ends once it has told us the program's pid
        // and is reaped here: the program is reparented (to init or the
        // nearest subreaper) and never becomes our zombie. Blocks until the
        // program runs or has failed to start. True when it runs; false
        // otherwise, with execError as for Spawn (a workDir that cannot be
        // entered is reported as a failed exec with chdir's errno).
        // program, when given and the start succeeds, gets the program's pid
        // and a pidfd of it, opened while its parent still kept the pid from
        // being reused, so it is the program's even when the program ended at
        // once; pidfd -1 when none could be had. The program is not our
        // child: the pidfd only tells (readable) that it has ended.
        bool SpawnDetached(char* const* argv, char* const* envp, const char* workDir, int& execError,
                           SpawnedChild* program = nullptr);

        // For tests: called on the starting thread when a detached start has
        // the program's pid, before it opens the program's pidfd. Null (the
        // default) calls nothing. Set it only while no start runs.
        using DetachedStartHook = void (*)(pid_t program);
        void SetDetachedStartHook(DetachedStartHook hook);

        // True when the child has ended: reaped now, or earlier by anyone.
        // Does not block.
        bool ReapIfEnded(int pidfd);

        // Sends sig through the pidfd: 0, or the errno (ESRCH once the child
        // was reaped, by anyone).
        int SignalChild(int pidfd, int sig);

        // Blocks until the child has ended and reaps it (unless someone else
        // did).
        void WaitForChild(int pidfd);

        // "Fork failed" for execError 0, else "Cannot execute '<name>': " and
        // the system's text for execError.
        std::wstring SpawnError(const std::wstring& name, int execError);

        // name itself when it holds a "/", else the first executable regular
        // file of that name in PATH ("/usr/bin:/bin:/usr/sbin:/sbin" when
        // unset); empty when none is.
        std::string FindInPath(const std::string& name);
    }
}
