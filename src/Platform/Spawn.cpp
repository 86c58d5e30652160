#include "Platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/DetachedProcess.h"
#include "Platform/ProcStat.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"

namespace Platform
{
    namespace
    {
        // Without PATH: the system's programs, the administrator's ("reboot") included.
        const char* const c_defaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

        int DescriptorLimit()
        {
            rlimit limit{};
            const rlim_t c_cap = 1 << 20;
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > c_cap)
                return static_cast<int>(c_cap);
            return static_cast<int>(limit.rlim_cur);
        }

        // What the child is to run.
        struct ExecPlan
        {
            char* const* argv;
            char* const* envp;
            const char* workDir; // null: stays in ours
            bool detached;
        };

        // Relaxed: set by tests between starts.
        std::atomic<detail::DetachedStartHook> g_detachedStartHook{nullptr};
        std::atomic<detail::DetachedMiddleHook> g_detachedMiddleHook{nullptr};

        // What the child tells its parent over the channel, one whole record
        // at a time (a detached start's middle process and the program's
        // process share the channel).
        struct ChildReport
        {
            enum Kind : int
            {
                ExecFailed = 1,       // value: the errno
                NoProgramProcess = 2, // a detached start could not make it
                ProgramPid = 3,       // value: the detached program's pid
            };
            int kind;
            int value;
        };

        void Report(int channel, ChildReport::Kind kind, int value)
        {
            const ChildReport report{kind, value};
            while (send(channel, &report, sizeof(report), MSG_NOSIGNAL) < 0 && errno == EINTR)
            {
            }
        }

        [[noreturn]] void ReportAndExit(int channel, ChildReport::Kind kind, int value)
        {
            Report(channel, kind, value);
            _exit(1);
        }

        // The child between fork and exec: async-signal-safe calls only, as
        // the parent's other threads may hold any lock at the fork. channel
        // brings the parent's go and takes back the errno of a failed exec.
        [[noreturn]] void ExecChild(const ExecPlan& plan, const sigset_t& parentMask, int channel, int parentEnd,
                                    int fdLimit)
        {
            // Held until the parent has our pidfd (or knows it can have
            // none): ended and reaped by the host before that, our pid could
            // be a stranger's already. No go (the parent gave up or is gone):
            // end without running anything.
            close(parentEnd);
            char go = 0;
            ssize_t got = 0;
            do
            {
                got = recv(channel, &go, 1, 0);
            } while (got < 0 && errno == EINTR);
            if (got != 1)
                _exit(1);

            // The host's handlers must not run in this copy of its process.
            for (int sig = 1; sig < NSIG; ++sig)
            {
                struct sigaction action;
                if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
                    action.sa_handler == SIG_DFL)
                    continue;
                action.sa_handler = SIG_DFL;
                action.sa_flags = 0;
                sigemptyset(&action.sa_mask);
                sigaction(sig, &action, nullptr);
            }

            if (plan.detached)
            {
                // The host's terminal and its process-group signals (Ctrl-C,
                // hang-up) are not the program's business.
                setsid();
                // An ended program must stay our zombie, its pid its own,
                // until the parent holds it by a pidfd: a host that ignores
                // SIGCHLD would have it reaped at once. The program gets the
                // host's disposition back.
                struct sigaction keepZombie;
                struct sigaction hostChild;
                keepZombie.sa_handler = SIG_DFL;
                keepZombie.sa_flags = 0;
                sigemptyset(&keepZombie.sa_mask);
                sigaction(SIGCHLD, &keepZombie, &hostChild);
                // _Fork: no atfork handlers, async-signal-safe. The program's
                // process keeps a copy of channel, so the parent still learns
                // how its exec went.
                const pid_t grandchild = _Fork();
                if (grandchild < 0)
                    ReportAndExit(channel, ChildReport::NoProgramProcess, 0);
                if (grandchild > 0)
                {
                    Report(channel, ChildReport::ProgramPid, grandchild);
                    // The parent's word that it has the program's pidfd, or
                    // its end of the channel closing.
                    char held = 0;
                    while (recv(channel, &held, 1, 0) < 0 && errno == EINTR)
                    {
                    }
                    _exit(0);
                }
                sigaction(SIGCHLD, &hostChild, nullptr);
            }

            if (plan.workDir != nullptr && chdir(plan.workDir) != 0)
                ReportAndExit(channel, ChildReport::ExecFailed, errno);

            // Close-on-exec rather than close: channel must stay open until exec.
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            {
                for (int fd = 3; fd < fdLimit; ++fd)
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            }

            sigprocmask(SIG_SETMASK, &parentMask, nullptr);
            execve(plan.argv[0], plan.argv, plan.envp);
            ReportAndExit(channel, ChildReport::ExecFailed, errno);
        }

        void CloseFd(int fd)
        {
            // Linux releases the descriptor even when close reports EINTR.
            close(fd);
        }

        // True once the middle process has ended: by its pidfd, or by its
        // pid where there is none (our child, not reaped by us yet; gone
        // from our children, it was reaped by the host or the system).
        bool MiddleEnded(pid_t middle, int middlePidfd)
        {
            if (middlePidfd >= 0)
            {
                pollfd ended{middlePidfd, POLLIN, 0};
                return poll(&ended, 1, 0) != 0;
            }
            while (true)
            {
                siginfo_t info{}; // si_pid stays 0 while it runs
                if (waitid(P_PID, static_cast<id_t>(middle), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                    return info.si_pid != 0;
                if (errno != EINTR)
                    return true;
            }
        }

        // A pidfd of the detached program whose pid the middle process
        // reported, or -1 with noPidfdError set: pidfd_open's errno, or 0
        // where the middle process was gone. The middle process waits for
        // our word before it ends, and until it ends the pid is the
        // program's, even once the program has ended (its zombie, which the
        // middle process does not reap). Should the middle process be gone
        // already (killed by someone), the pid may have been reaped and
        // reused meanwhile: no pidfd then.
        int OpenProgramPidfd(pid_t program, pid_t middle, int middlePidfd, int& noPidfdError)
        {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0)); // close-on-exec
            if (pidfd < 0)
            {
                noPidfdError = errno;
                return -1;
            }
            if (MiddleEnded(middle, middlePidfd))
            {
                CloseFd(pidfd);
                noPidfdError = 0;
                return -1;
            }
            return pidfd;
        }

        // The program's start time where it has no pidfd, on the same
        // terms: read while the middle process holds the pid, and trusted
        // only once the middle process is seen still there after the read.
        // Its parent as /proc tells it must be the middle process: a /proc
        // of another pid namespace shows someone else under that number.
        void ReadProgramStartTime(pid_t program, pid_t middle, int middlePidfd, detail::DetachedSpawn& res)
        {
            using StartTime = detail::DetachedSpawn::StartTime;
            detail::ProcStat stat;
            res.startTimeError = detail::ReadProcStat(program, stat);
            if (MiddleEnded(middle, middlePidfd))
                res.startTime = StartTime::MiddleEnded;
            else if (res.startTimeError != 0)
                res.startTime = StartTime::Unreadable;
            else if (stat.parent != middle)
                res.startTime = StartTime::AnotherProcess;
            else
            {
                res.startTime = StartTime::Read;
                res.programStartTime = stat.startTime;
            }
        }

        // Reaps a child that has ended or is about to: through its pidfd, or
        // by its pid where there is none (see SpawnDetached for the risk).
        void ReapChild(pid_t pid, int pidfd)
        {
            if (pidfd >= 0)
            {
                detail::WaitForChild(pidfd);
                CloseFd(pidfd);
                return;
            }
            // ECHILD: reaped by someone else, or by the system for a host
            // that ignores SIGCHLD; it has ended either way.
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }

        // Both starts. The child (detached: the middle process) is held by a
        // pidfd from before it can end and reaped through it; a detached
        // start goes on without one where none can be had. Spawn's child is
        // given as the result's program.
        detail::DetachedSpawn SpawnPlanned(const ExecPlan& plan)
        {
            using Result = detail::DetachedSpawn::Result;
            detail::DetachedSpawn res;
            const int fdLimit = DescriptorLimit();

            // [0] the parent's end, [1] the child's; a successful exec closes the
            // child's. A socket rather than a pipe: MSG_NOSIGNAL spares the host
            // a SIGPIPE when the child is gone.
            int channel[2] = {-1, -1};
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
                return res;

            // Blocked until the child has reset the handlers, so none of the
            // host's runs in the child.
            sigset_t all;
            sigset_t parentMask;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &parentMask);

            const pid_t pid = fork();
            if (pid == 0)
                ExecChild(plan, parentMask, channel[1], channel[0], fdLimit);

            pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
            CloseFd(channel[1]);
            if (pid < 0)
            {
                CloseFd(channel[0]);
                return res;
            }

            // The child waits for the go below, so it cannot have ended: the pid
            // is still its own. (syscall: glibc 2.36 declares its pidfd wrappers
            // without C linkage, so C++ cannot link them.)
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); // close-on-exec
            if (pidfd < 0)
            {
                res.noPidfdError = errno;
                // Spawn's callers wait for and signal the child through its
                // pidfd: no start without one.
                if (!plan.detached)
                {
                    CloseFd(channel[0]); // no go: the child ends at once
                    ReapChild(pid, -1);
                    res.result = Result::ExecFailed;
                    res.execError = res.noPidfdError;
                    return res;
                }
            }

            if (plan.detached)
            {
                if (const detail::DetachedMiddleHook hook = g_detachedMiddleHook.load(std::memory_order_relaxed))
                    hook(pid);
            }

            const char go = 'g';
            // A failure means the child is gone already; the reports tell.
            while (send(channel[0], &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR)
            {
            }

            // Reports until every copy of the child's end is closed: by the
            // exec, or by the end of the process that held it.
            bool noProgramProcess = false;
            int childErr = 0;
            detail::SpawnedChild started;
            while (true)
            {
                ChildReport report{};
                ssize_t got = 0;
                do
                {
                    got = recv(channel[0], &report, sizeof(report), MSG_WAITALL);
                } while (got < 0 && errno == EINTR);
                if (got <= 0)
                    break;
                if (got != sizeof(report))
                {
                    childErr = EIO;
                    break;
                }
                if (report.kind == ChildReport::ProgramPid && plan.detached && started.pid == 0 && report.value > 0)
                {
                    started.pid = report.value;
                    if (const detail::DetachedStartHook hook = g_detachedStartHook.load(std::memory_order_relaxed))
                        hook(started.pid);
                    if (pidfd >= 0)
                        started.pidfd = OpenProgramPidfd(started.pid, pid, pidfd, res.noPidfdError);
                    if (started.pidfd < 0 && res.noPidfdError != 0)
                        ReadProgramStartTime(started.pid, pid, pidfd, res);
                    const char held = 'h';
                    while (send(channel[0], &held, 1, MSG_NOSIGNAL) < 0 && errno == EINTR)
                    {
                    }
                }
                else if (report.kind == ChildReport::NoProgramProcess && plan.detached)
                    noProgramProcess = true;
                else if (report.kind == ChildReport::ExecFailed && childErr == 0)
                    childErr = report.value != 0 ? report.value : EIO;
                else if (report.kind != ChildReport::ExecFailed)
                    childErr = EIO;
            }
            CloseFd(channel[0]);

            // Nothing came back: the exec succeeded.
            if (childErr == 0 && !plan.detached)
            {
                res.result = Result::Running;
                res.program = detail::SpawnedChild{pid, pidfd};
                return res;
            }

            // The child has failed, or (detached) is the middle process,
            // which has ended or is about to.
            ReapChild(pid, pidfd);
            if (childErr == 0 && !noProgramProcess && started.pid != 0)
            {
                res.result = Result::Running;
                res.program = started;
                return res;
            }
            if (started.pidfd >= 0)
                CloseFd(started.pidfd);
            if (childErr != 0)
            {
                res.result = Result::ExecFailed;
                res.execError = childErr;
            }
            else if (!noProgramProcess)
                res.result = Result::PidLost;
            return res;
        }
    }

    bool detail::Spawn(char* const* argv, char* const* envp, SpawnedChild& child, int& execError)
    {
        const DetachedSpawn res = SpawnPlanned(ExecPlan{argv, envp, nullptr, false});
        execError = res.execError;
        if (res.result != DetachedSpawn::Result::Running)
            return false;
        child = res.program;
        return true;
    }

    detail::DetachedSpawn detail::SpawnDetached(char* const* argv, char* const* envp, const char* workDir)
    {
        return SpawnPlanned(ExecPlan{argv, envp, workDir, true});
    }

    void detail::SetDetachedStartHook(DetachedStartHook hook)
    {
        g_detachedStartHook.store(hook, std::memory_order_relaxed);
    }

    void detail::SetDetachedMiddleHook(DetachedMiddleHook hook)
    {
        g_detachedMiddleHook.store(hook, std::memory_order_relaxed);
    }

    bool detail::ReapIfEnded(int pidfd)
    {
        while (true)
        {
            siginfo_t info{}; // si_pid stays 0 while the child runs
            if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
                return info.si_pid != 0;
            // ECHILD: reaped by someone else (the host reaps by itself or
            // ignores SIGCHLD); it has ended either way.
            if (errno != EINTR)
                return true;
        }
    }

    int detail::SignalChild(int pidfd, int sig)
    {
        return (syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) ? 0 : errno;
    }

    void detail::WaitForChild(int pidfd)
    {
        siginfo_t info{};
        // ECHILD: reaped by someone else; it has ended either way.
        while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR)
        {
        }
    }

    std::wstring detail::SpawnError(const std::wstring& name, int execError)
    {
        if (execError == 0)
            return L"Fork failed";
        return fmt::format(L"Cannot execute '{}': {}", name, Utils::LocaleStringToUnicode(std::strerror(execError)));
    }

    std::string detail::FindInPath(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        if (name.empty())
            return std::string();
        const char* path = std::getenv("PATH");
        std::vector<std::string> dirs;
        Utils::Split(dirs, std::string(path != nullptr ? path : c_defaultSearchPath), ":", true);
        for (const std::string& dir : dirs)
        {
            // An empty entry means the current directory.
            const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        return std::string();
    }
}
