#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include "Platform/Process.h"
#include "Support/ChildSignals.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace
{
    using Platform::ExecuteProcess;
    using Platform::Interval;
    using Platform::ProcExecResult;

    ProcExecResult Start(const std::wstring& path, const std::vector<std::wstring>& args,
                       const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        ProcExecResult result = ExecuteProcess(path, args, env);
        EXPECT_EQ(result.error, L"");
        EXPECT_TRUE(result.proc);
        EXPECT_GT(result.pid, 0);
        return result;
    }

    ProcExecResult Shell(const std::string& script, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        return Start(L"/bin/sh", {L"-c", std::wstring(script.begin(), script.end())}, env);
    }

    // Reaps the child behind the ProcExec's back; its Wait then sees ECHILD.
    int RawStatus(std::int64_t pid)
    {
        int status = 0;
        while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }

    int ExitCode(std::int64_t pid)
    {
        const int status = RawStatus(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool IsOurChild(std::int64_t pid)
    {
        int status = 0;
        return !(waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == ECHILD);
    }

    // The state letter of /proc/<pid>/stat; 0 when there is no such process.
    char ProcessState(std::int64_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string::size_type paren = stat.rfind(')');
        return (paren == std::string::npos || paren + 2 >= stat.size()) ? 0 : stat[paren + 2];
    }

    TEST(ProcessTest, OwnAndParentIdsAreTheSystemOnes)
    {
        EXPECT_EQ(Platform::GetOwnPID(), getpid());
        std::int64_t parent = 0;
        EXPECT_TRUE(Platform::GetParentPID(parent));
        EXPECT_EQ(parent, getppid());
    }

    TEST(ProcessTest, ChildRunsWithTheGivenArguments)
    {
        struct Case
        {
            std::wstring path;
            std::vector<std::wstring> args;
            int exitCode;
        };
        const std::vector<Case> cases = {
            {L"/bin/true", {}, 0},
            {L"/bin/false", {}, 1},
            {L"/bin/sh", {L"-c", L"exit 3"}, 3},
            {L"/bin/sh", {L"-c", L"test \"$0|$1\" = \"a b|c\"", L"a b", L"c"}, 0},
        };
        for (const Case& c : cases)
        {
            const ProcExecResult result = Start(c.path, c.args);
            EXPECT_EQ(ExitCode(result.pid), c.exitCode) << c.args.size();
            // Reaped by someone else: the child is gone all the same.
            EXPECT_TRUE(result.proc->Wait(Interval(0)));
        }
    }

    TEST(ProcessTest, WaitReapsTheChild)
    {
        const ProcExecResult result = Start(L"/bin/true", {});
        EXPECT_TRUE(result.proc->Wait(Interval(10000)));
        EXPECT_FALSE(IsOurChild(result.pid));

        const ProcExecResult sleeper = Start(L"/bin/sleep", {L"30"});
        EXPECT_FALSE(sleeper.proc->Wait(Interval(0)));
        EXPECT_EQ(sleeper.proc->Kill(), L"");
        const int status = RawStatus(sleeper.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }

    TEST(ProcessTest, ProgramThatCannotRunIsAFailure)
    {
        char dir[] = "/tmp/sonvale_proc_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string plain = std::string(dir) + "/plain";
        std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(chmod(plain.c_str(), 0644), 0);

        struct Case
        {
            std::string path;
            std::string error;
        };
        const std::vector<Case> cases = {
            {std::string(dir) + "/missing", "No such file or directory"},
            {plain, "Permission denied"},
            {dir, "Permission denied"},
        };
        for (const Case& c : cases)
        {
            const std::wstring path(c.path.begin(), c.path.end());
            const ProcExecResult result = ExecuteProcess(path, {}, QProcessEnvironment());
            EXPECT_EQ(result.error, L"Cannot execute '" + path + L"': " + std::wstring(c.error.begin(), c.error.end()));
            EXPECT_FALSE(result.proc);
            EXPECT_EQ(result.pid, 0);
        }
        std::remove(plain.c_str());
        rmdir(dir);
    }

    TEST(ProcessTest, ChildGetsExactlyTheGivenEnvironment)
    {
        ASSERT_EQ(setenv("SONVALE_PROC_TEST_MARK", "1", 1), 0);

        QProcessEnvironment given;
        given.insert("FOO", QString::fromUtf8("b\xc3\xa4r"));
        // The value arrives as UTF-8; the host's variables do not arrive.
        EXPECT_EQ(ExitCode(Shell("test \"$FOO\" = \"$(printf 'b\\303\\244r')\" && test -z \"${SONVALE_PROC_TEST_MARK+x}\"",
                                 given).pid),
                  0);
        EXPECT_EQ(ExitCode(Shell("test -z \"${SONVALE_PROC_TEST_MARK+x}\" && test -z \"${HOME+x}\"",
                                 QProcessEnvironment()).pid),
                  0);
        EXPECT_EQ(ExitCode(Shell("test \"$SONVALE_PROC_TEST_MARK\" = 1").pid), 0);
    }

    TEST(ProcessTest, ChildInheritsOnlyTheStandardDescriptors)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0); // without O_CLOEXEC, as a careless host would
        const int c_fd = 57;
        ASSERT_EQ(dup2(fds[1], c_fd), c_fd);

        EXPECT_EQ(ExitCode(Shell("test ! -e /proc/self/fd/" + std::to_string(c_fd)).pid), 0);
        EXPECT_EQ(ExitCode(Shell("test ! -e /proc/self/fd/" + std::to_string(fds[0])).pid), 0);
        EXPECT_EQ(ExitCode(Shell("test -e /proc/self/fd/0 && test -e /proc/self/fd/2").pid), 0);

        close(c_fd);
        close(fds[0]);
        close(fds[1]);
    }

    // Holds a waiter at its first pause, after it found the child running,
    // until released: what the test does meanwhile lands inside a running Wait.
    class PausedWaiter
    {
    public:
        PausedWaiter()
        {
            s_inst = this;
            Platform::detail::SetChildWaitPauseHook(&OnPause);
        }

        ~PausedWaiter()
        {
            Platform::detail::SetChildWaitPauseHook(nullptr);
            s_inst = nullptr;
        }

        PausedWaiter(const PausedWaiter&) = delete;
        PausedWaiter& operator=(const PausedWaiter&) = delete;

        bool WaitUntilPaused() { return m_paused.WaitOpen(); }
        void Release() { m_released.Open(); }

    private:
        static void OnPause()
        {
            PausedWaiter* const self = s_inst;
            if (self->m_first.exchange(false))
            {
                self->m_paused.Open();
                self->m_released.WaitOpen();
            }
        }

        static PausedWaiter* s_inst; // set before the waiter starts, cleared after it joined
        std::atomic<bool> m_first{true};
        Gate m_paused;
        Gate m_released;
    };

    PausedWaiter* PausedWaiter::s_inst = nullptr;

    // A child that SIGTERM cannot end: only the break can end an unlimited Wait.
    ProcExecResult StartUnterminable()
    {
        sigset_t term;
        sigset_t old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &old); // the child inherits the mask
        ProcExecResult result = Start(L"/bin/sleep", {L"30"});
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return result;
    }

    TEST(ProcessTest, KillBreaksARunningWait)
    {
        const ProcExecResult result = StartUnterminable();
        bool ended = true; // read after join
        {
            PausedWaiter paused;
            std::thread waiter([&]() { ended = result.proc->Wait(Interval::Infinite()); });
            const bool inWait = paused.WaitUntilPaused();
            EXPECT_TRUE(inWait);
            if (inWait)
            {
                EXPECT_EQ(result.proc->Kill(), L"");
            }
            paused.Release();
            waiter.join();
        }
        EXPECT_FALSE(ended);
        // A later Wait gives up as well; the child itself lives on.
        EXPECT_FALSE(result.proc->Wait(Interval::Infinite()));
        const char state = ProcessState(result.pid);
        EXPECT_TRUE(state != 0 && state != 'Z') << state;

        kill(static_cast<pid_t>(result.pid), SIGKILL); // still our unreaped child
        RawStatus(result.pid);
    }

    TEST(ProcessTest, KillAfterTheChildWasReapedSignalsNobody)
    {
        const ProcExecResult result = Start(L"/bin/true", {});
        ASSERT_TRUE(result.proc->Wait(Interval(10000)));
        EXPECT_EQ(result.proc->Kill(), L"Cannot kill '" + std::to_wstring(result.pid) + L"': No such process");
    }

    TEST(ProcessTest, ChildReapedByTheHostHasEndedAndCannotBeKilled)
    {
        const ProcExecResult result = Start(L"/bin/true", {});
        RawStatus(result.pid); // as a host that reaps every child would
        // Ended without an exit code: no error loop, no endless wait.
        EXPECT_TRUE(result.proc->Wait(Interval::Infinite()));
        EXPECT_TRUE(result.proc->Wait(Interval(0)));
        EXPECT_EQ(result.proc->Kill(), L"Cannot kill '" + std::to_wstring(result.pid) + L"': No such process");
    }

    // A new process (clone3 with flags, at the pid setTid when given) that
    // runs argv[0] with argv and envp, after one byte arrived on holdFd when
    // that is given. Only system calls in the child: the runtime may hold
    // locks of other threads, so ThreadSanitizer must not look at the
    // child's memory accesses either. The pid, or -1 with errno.
    __attribute__((no_sanitize_thread)) pid_t CloneAndExec(std::uint64_t flags, pid_t* setTid, char* const* argv,
                                                           char* const* envp, int holdFd = -1)
    {
        clone_args args{};
        args.flags = flags;
        args.exit_signal = SIGCHLD;
        if (setTid != nullptr)
        {
            args.set_tid = reinterpret_cast<std::uintptr_t>(setTid);
            args.set_tid_size = 1;
        }
        const long rc = syscall(SYS_clone3, &args, sizeof(args));
        if (rc == 0)
        {
            char go;
            if (holdFd < 0 || syscall(SYS_read, holdFd, &go, 1) == 1)
            {
                ResetChildSignals();
                syscall(SYS_execve, argv[0], argv, envp);
            }
            syscall(SYS_exit_group, 127);
        }
        return static_cast<pid_t>(rc);
    }

    bool WriteProcFile(pid_t pid, const char* name, const std::string& text)
    {
        std::ofstream out("/proc/" + std::to_string(pid) + "/" + name);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }

    // "sleep 30" with exactly this pid (the namespace must allow choosing);
    // -1 when it cannot be made.
    pid_t StartSleeperWithPid(pid_t pid)
    {
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* const argv[] = {program, seconds, nullptr};
        return CloneAndExec(0, &pid, argv, environ);
    }

    // Bits of the result: 1 Wait did not see the end, 2 Kill did not fail
    // with "No such process", 4 the stranger was signalled or reaped.
    int StrangerWithTheReapedChildsPid()
    {
        ProcExecResult result = ExecuteProcess(L"/bin/true", {}, QProcessEnvironment());
        if (!result.proc)
            return 64;
        RawStatus(result.pid); // the host reaps our child ...
        const pid_t stranger = StartSleeperWithPid(static_cast<pid_t>(result.pid));
        if (stranger != result.pid) // ... and its pid goes to someone else
            return 65;

        int faults = 0;
        if (!result.proc->Wait(Interval(0)))
            faults |= 1;
        if (result.proc->Kill() != L"Cannot kill '" + std::to_wstring(result.pid) + L"': No such process")
            faults |= 2;
        result.proc.reset();

        // Still ours to reap, and ended by nothing but this SIGKILL (a
        // SIGTERM sent before would have fixed its end already).
        kill(stranger, SIGKILL);
        int status = 0;
        pid_t reaped = 0;
        do
        {
            reaped = waitpid(stranger, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped != stranger || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            faults |= 4;
        return faults;
    }

    const char* const c_inNamespaceVar = "SONVALE_PROC_TEST_IN_PID_NAMESPACE";

    // Runs the current test again in a fresh copy of this binary, as process
    // 1 of a new user and pid namespace, where a process may be given a
    // chosen pid. (clone3 rather than unshare: it works while this process
    // has threads.) The copy's exit code; -errno when there are no such
    // namespaces here.
    int RunTestAsInitOfNewPidNamespace()
    {
        const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string> argText = {"/proc/self/exe",
                                            std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
        std::vector<std::string> envText = {std::string(c_inNamespaceVar) + "=1"};
        for (char** e = environ; *e != nullptr; ++e)
            envText.push_back(*e);
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (std::string& a : argText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0)
            return -errno;
        const pid_t init = CloneAndExec(CLONE_NEWUSER | CLONE_NEWPID, nullptr, argv.data(), envp.data(), hold[0]);
        const int cloneError = errno;
        close(hold[0]);
        if (init < 0)
        {
            close(hold[1]);
            return -cloneError;
        }
        // Root inside, so that it keeps its capabilities there across exec
        // (choosing a pid needs them).
        const bool mapped = WriteProcFile(init, "setgroups", "deny") &&
                            WriteProcFile(init, "uid_map", "0 " + std::to_string(geteuid()) + " 1") &&
                            WriteProcFile(init, "gid_map", "0 " + std::to_string(getegid()) + " 1");
        if (!mapped)
            kill(init, SIGKILL);
        const char go = 'g';
        const bool released = write(hold[1], &go, 1) == 1;
        close(hold[1]);
        const int status = RawStatus(init);
        if (!mapped || !released)
            return -EPERM;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TEST(ProcessTest, ChildReapedByTheHostLeavesTheNextOwnerOfItsPidAlone)
    {
        if (std::getenv(c_inNamespaceVar) != nullptr)
            std::_Exit(StrangerWithTheReapedChildsPid());

        const int result = RunTestAsInitOfNewPidNamespace();
        if (result < 0)
            GTEST_SKIP() << "no user and pid namespaces here: " << std::strerror(-result);
        EXPECT_EQ(result, 0) << "1: Wait missed the end, 2: Kill did not fail, 4: the stranger was signalled or reaped";
    }

    // Ends our child and returns once it is a zombie nobody has reaped yet.
    void EndUnreaped(std::int64_t pid)
    {
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(ProcessState(pid), 'Z');
    }

    // The process a pidfd of ours refers to, from its fdinfo: -1 once that
    // process was reaped, 0 when fd is no pidfd.
    std::int64_t PidOfPidfd(int fd)
    {
        std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string line; std::getline(in, line);)
        {
            if (line.compare(0, 4, "Pid:") == 0)
                return std::stoll(line.substr(4));
        }
        return 0;
    }

    // Our descriptor that is a pidfd of pid, or -1.
    int PidfdOf(std::int64_t pid)
    {
        for (int fd = 0; fd < 1024; ++fd)
        {
            if (fcntl(fd, F_GETFD) >= 0 && PidOfPidfd(fd) == pid)
                return fd;
        }
        return -1;
    }

    // Runs the orphans' reaping as a handle's end does. The descriptor it
    // makes for its own child is closed again before it returns.
    void ReapOrphans()
    {
        ProcExecResult done = Start(L"/bin/true", {});
        ASSERT_TRUE(done.proc->Wait(Interval(10000)));
        done.proc.reset();
    }

    TEST(ProcessTest, ChildOutlivingItsHandleIsReapedLater)
    {
        std::int64_t pid = 0;
        {
            const ProcExecResult result = Start(L"/bin/sleep", {L"30"});
            pid = result.pid;
        }
        // Ended only now, after its handle.
        EndUnreaped(pid);

        Start(L"/bin/true", {}).proc->Wait(Interval(10000));
        EXPECT_EQ(ProcessState(pid), 0);
    }

    // Orphans of which some ended: each ended one is reaped and its own
    // pidfd closed; each running one keeps its pidfd, so that it is reaped
    // once it ends.
    TEST(ProcessTest, OrphansAreReapedAndClosedEachThroughItsOwnPidfd)
    {
        struct Case
        {
            std::size_t orphans;
            std::vector<std::size_t> endedFirst;
        };
        const std::vector<Case> cases = {
            {2, {0}}, {2, {1}}, {3, {0}}, {3, {1}}, {3, {0, 2}}, {4, {1, 2}}, {4, {0, 1, 2}},
        };
        for (const Case& c : cases)
        {
            std::string name = std::to_string(c.orphans) + " orphans, ended first:";
            for (std::size_t i : c.endedFirst)
                name += " " + std::to_string(i);
            SCOPED_TRACE(name);

            std::vector<std::int64_t> pids;
            std::vector<int> pidfds;
            for (std::size_t i = 0; i < c.orphans; ++i)
            {
                const ProcExecResult result = Start(L"/bin/sleep", {L"30"});
                pids.push_back(result.pid);
                pidfds.push_back(PidfdOf(result.pid));
                ASSERT_GE(pidfds.back(), 0);
            }
            std::vector<bool> ended(c.orphans, false);
            for (std::size_t i : c.endedFirst)
            {
                EndUnreaped(pids[i]);
                ended[i] = true;
            }

            ReapOrphans();
            // Descriptors first: reading a process's state opens one.
            for (std::size_t i = 0; i < c.orphans; ++i)
            {
                if (ended[i])
                    EXPECT_LT(fcntl(pidfds[i], F_GETFD), 0) << "the pidfd of ended orphan " << i << " was left open";
                else
                    EXPECT_EQ(PidOfPidfd(pidfds[i]), pids[i]) << "the pidfd of running orphan " << i << " was closed";
            }
            for (std::size_t i : c.endedFirst)
                EXPECT_EQ(ProcessState(pids[i]), 0) << "ended orphan " << i << " was not reaped";

            for (std::size_t i = 0; i < c.orphans; ++i)
            {
                if (!ended[i])
                    EndUnreaped(pids[i]);
            }
            ReapOrphans();
            for (std::size_t i = 0; i < c.orphans; ++i)
                EXPECT_LT(fcntl(pidfds[i], F_GETFD), 0) << "the pidfd of orphan " << i << " was left open";
            for (std::size_t i = 0; i < c.orphans; ++i)
                EXPECT_EQ(ProcessState(pids[i]), 0) << "orphan " << i << " was not reaped";
        }
    }

    TEST(ProcessDeathTest, EmptyPathIsFatal)
    {
        EXPECT_EXIT(ExecuteProcess(L"", {}, QProcessEnvironment()), testing::KilledBySignal(SIGTERM),
                    FatalText("!name.empty()"));
    }
}
