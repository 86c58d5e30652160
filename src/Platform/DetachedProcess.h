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

    // Whether a program StartDetachedProcess started has ended, through a
    // pidfd of it opened before its pid could be anyone else's: right also
    // when the program ended at once, and whoever has become its parent. It
    // never waits for, reaps or signals the program. Not Valid when there was
    // no start or no pidfd could be had; it still tells the pid then.
    class DetachedProcessWatch
    {
    public:
        DetachedProcessWatch() = default;
        // Takes pidfd (-1: none) over.
        DetachedProcessWatch(std::int64_t pid, int pidfd);
        ~DetachedProcessWatch();

        DetachedProcessWatch(DetachedProcessWatch&& other) noexcept;
        DetachedProcessWatch& operator=(DetachedProcessWatch&& other) noexcept;
        DetachedProcessWatch(const DetachedProcessWatch&) = delete;
        DetachedProcessWatch& operator=(const DetachedProcessWatch&) = delete;

        bool Valid() const { return m_pidfd >= 0; }
        // The program's pid as it was started, also without a pidfd; 0
        // when there was no start.
        std::int64_t Pid() const { return m_pid; }
        // True once the program has ended (its pidfd is readable). Does not
        // block. False when not Valid, and for a descriptor that is no
        // longer open.
        bool HasEnded() const;

    private:
        void Reset();

        std::int64_t m_pid = 0;
        int m_pidfd = -1;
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
        // Why a started program cannot be watched: "pidfd_open: <system
        // text>" where the system gives no pidfd (a kernel before 5.3, a
        // seccomp profile), or "its starting process ended before its pidfd
        // was opened" (killed by someone: the pid may be another's by then).
        // Empty when it can be watched, and after a failed start.
        std::wstring m_unwatched;
    };

    // path, args and workDir in the system's encoding; args follow the path
    // as argv[1...]; an empty workDir keeps ours; envSet holds "NAME=value"
    // entries that replace the variable of that name in the program's
    // environment, or add it. Returns once the program runs or could not be
    // started. Where pidfds are not to be had, the program is started all the
    // same, without a watch, with every other guarantee above.
    DetachedStart StartDetachedProcess(const std::string& path, const std::vector<std::string>& args,
                                       const std::string& workDir, const std::vector<std::string>& envSet = {});
}
