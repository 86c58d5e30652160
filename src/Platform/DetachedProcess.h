#pragma once

// Starting a program that outlives its part in this process: a detached
// start. The program gets an argument vector (no shell, no PATH search), the
// process's environment as it is at the call (what setenv changed included),
// only the standard descriptors 0-2, a working directory of the caller's
// choice and a session of its own. It runs as a grandchild: its parent ends
// within the call and is reaped before it returns, so the host never gets a
// zombie from it. It is never waited for, signalled or told about; a caller
// may only watch whether it has ended (DetachedProcessWatch).
//
// Threads: any thread; a DetachedProcessWatch on one thread at a time.
//
// Fatal: StartDetachedProcess with an empty path ("!path.empty()").

#include <cstdint>
#include <string>
#include <vector>

namespace Platform
{
    // True for a regular file (links followed) that this process may execute.
    bool IsExecutableFile(const std::string& path);

    // Whether a program StartDetachedProcess started has ended: right also
    // when the program ended at once, and whoever has become its parent. It
    // never waits for, reaps or signals the program. It watches through a
    // pidfd of the program, opened before its pid could be anyone else's, or
    // where the system gives no pidfds, through its pid and its start time
    // (ProcStat.h), read while the pid could be no one else's: a process
    // that takes the pid later has another start time. Not Valid when there
    // was no start or neither could be had; it still tells the pid then.
    class DetachedProcessWatch
    {
    public:
        DetachedProcessWatch() = default;
        // Takes pidfd (-1: none) over.
        DetachedProcessWatch(std::int64_t pid, int pidfd);
        // The program of pid that started at startTime (clock ticks after
        // boot, /proc/<pid>/stat's field 22).
        static DetachedProcessWatch ByStartTime(std::int64_t pid, std::uint64_t startTime);
        ~DetachedProcessWatch();

        DetachedProcessWatch(DetachedProcessWatch&& other) noexcept;
        DetachedProcessWatch& operator=(DetachedProcessWatch&& other) noexcept;
        DetachedProcessWatch(const DetachedProcessWatch&) = delete;
        DetachedProcessWatch& operator=(const DetachedProcessWatch&) = delete;

        bool Valid() const { return m_pidfd >= 0 || m_byStartTime; }
        // The program's pid as it was started, also without a watch; 0
        // when there was no start.
        std::int64_t Pid() const { return m_pid; }
        // True once the program has ended. Does not block. By a pidfd: it is
        // readable; false for a descriptor that is no longer open. By the
        // start time: /proc/<pid>/stat is gone, tells another start time (the
        // pid is another's) or a process with no thread left (dead, or a
        // zombie alone: its first thread may end long before the others);
        // false while it cannot be read for another reason. False when not
        // Valid.
        bool HasEnded() const;

    private:
        void Reset();

        std::int64_t m_pid = 0;
        int m_pidfd = -1;
        bool m_byStartTime = false;
        std::uint64_t m_startTime = 0; // with m_byStartTime
    };

    // What a detached start came to.
    struct DetachedStart
    {
        // Empty when the program runs; otherwise why it does not: "Fork
        // failed" (no process could be made, by us or by the starting
        // process), "Cannot execute '<path>': <system text>" (also for a
        // workDir that cannot be entered), or "The program's pid was lost:
        // its starting process ended before telling it" (killed by someone).
        std::wstring m_error;
        // With an error: the program itself cannot be run (no such file, not
        // executable, no working directory), so a new start fails the same
        // way. False where the start failed on its way there (no process
        // could be made, the pid was lost): a new start may work, and after
        // a lost pid the program may even run.
        bool m_programFailed = false;
        // The started program: its pid (never 0 without an error), Valid
        // where it can be watched.
        DetachedProcessWatch m_watch;
        // Why the started program has no pidfd: "pidfd_open: <system text>"
        // where the system gives none (a kernel before 5.3, a seccomp
        // profile). Its watch, if Valid, is then by its pid and start time.
        // Empty where it has a pidfd, and after a failed start.
        std::wstring m_noPidfd;
        // Why a started program cannot be watched at all: "its starting
        // process ended before its pidfd was opened" (killed by someone: the
        // pid may be another's by then); without a pidfd, m_noPidfd, "; "
        // and why its start time could not be had: "/proc/<pid>/stat: <system
        // text>" (no /proc), "/proc/<pid>/stat is another process's" (a /proc
        // of another pid namespace) or "its starting process ended before its
        // start time was read" (killed by someone). Empty when it can be
        // watched, and after a failed start.
        std::wstring m_unwatched;
    };

    // path, args and workDir in the system's encoding; args follow the path
    // as argv[1...]; an empty workDir keeps ours; envSet holds "NAME=value"
    // entries that replace the variable of that name in the program's
    // environment, or add it. Returns once the program runs or could not be
    // started. Where pidfds are not to be had, the program is started all the
    // same, watched by its pid and start time where /proc tells them, with
    // every other guarantee above.
    DetachedStart StartDetachedProcess(const std::string& path, const std::vector<std::string>& args,
                                       const std::string& workDir, const std::vector<std::string>& envSet = {});
}
