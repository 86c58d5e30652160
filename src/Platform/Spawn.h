#pragma once

// Starting a program as a child process, shared by every place that runs one.
// The child gets none of the host's descriptors above 2 and none of its
// signal handlers: between fork and exec only async-signal-safe calls run.
//
// A child is held by a pidfd from before it can end: the host may reap
// children itself (waitpid(-1)), and a pid it reaped may be given to another
// process at once. Waiting and signalling go through the pidfd only, so such
// a stranger is never reaped or signalled; a child the host reaped counts as
// ended, without an exit status. Where the system gives no pidfds (a kernel
// before 5.3, a seccomp profile), Spawn fails; a detached start, which
// neither waits for nor signals its program, goes on without them and reads
// its program's start time instead (ProcStat.h).

#include <sys/types.h>

#include <cstdint>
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
        // False otherwise, with its child already reaped: execError is the
        // reason the program could not be started, pidfd_open's errno where
        // no pidfd could be had (the child then ends before the exec), or 0
        // when no child could be made.
        bool Spawn(char* const* argv, char* const* envp, SpawnedChild& child, int& execError);

        // What a detached start came to.
        struct DetachedSpawn
        {
            enum class Result
            {
                Running,
                ForkFailed, // no process could be made, by us or by the middle process
                ExecFailed, // the program cannot be run: execError
                PidLost,    // the middle process ended before it told the program's pid
            };
            Result result = Result::ForkFailed;
            // ExecFailed: the errno of the exec, or of the chdir into workDir.
            int execError = 0;
            // Running: the program's pid (never 0), and a pidfd of it or -1.
            SpawnedChild program;
            // Running without a pidfd: the errno of the pidfd_open that
            // failed, or 0 where the middle process ended before the
            // program's pidfd could be trusted.
            int noPidfdError = 0;

            // Where a pidfd_open failed: the program's start time, as
            // /proc/<pid>/stat told it while the middle process still held
            // the pid, or why there is none.
            enum class StartTime
            {
                None,           // not looked for
                Read,           // programStartTime
                Unreadable,     // startTimeError: the errno of ReadProcStat
                AnotherProcess, // another parent than the middle process: a /proc of another pid namespace
                MiddleEnded,    // the middle process ended before the read was known to be the program's
            };
            StartTime startTime = StartTime::None;
            std::uint64_t programStartTime = 0;
            int startTimeError = 0;
        };

        // Starts argv[0] as Spawn does, but detached: the program runs as our
        // grandchild, in workDir (null: ours) and in a session of its own, so
        // the host's terminal and process-group signals stay with the host.
        // Its parent, our child (the middle process), ends once it has told
        // us the program's pid and is reaped here: the program is reparented
        // (to init or the nearest subreaper) and never becomes our zombie.
        // Blocks until the program runs or has failed to start; a workDir
        // that cannot be entered is a failed exec with chdir's errno.
        //
        // The program's pidfd is opened while the middle process still keeps
        // the pid from being reused, so it is the program's even when the
        // program ended at once. The program is not our child: the pidfd
        // only tells (readable) that it has ended. Where pidfds cannot be
        // had (pidfd_open fails, whatever the errno), the program is started
        // all the same, without one: its start time is read instead, as
        // long as the middle process keeps the pid (a zombie's too), and
        // kept only when the middle process is seen not to have ended after
        // the read and /proc names it the program's parent. Without a
        // pidfd of the middle process, that is seen, and the middle process
        // held and reaped, by its pid: only the host reaping it in the
        // moment after its end and a new child of the host taking its pid at
        // once could make that wait for someone else.
        DetachedSpawn SpawnDetached(char* const* argv, char* const* envp, const char* workDir);

        // For tests: called on the starting thread when a detached start has
        // the program's pid, before it opens the program's pidfd or, where
        // pidfds cannot be had, reads its start time. Null (the default)
        // calls nothing. Set it only while no start runs.
        using DetachedStartHook = void (*)(pid_t program);
        void SetDetachedStartHook(DetachedStartHook hook);

        // For tests: called on the starting thread with the middle process's
        // pid before it is told to go on, so a test can end it before it has
        // made the program or told its pid. Null (the default) calls nothing.
        // Set it only while no start runs.
        using DetachedMiddleHook = void (*)(pid_t middle);
        void SetDetachedMiddleHook(DetachedMiddleHook hook);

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
