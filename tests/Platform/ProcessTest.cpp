#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include "Platform/Process.h"
#include "Platform/Thread.h"
#include "Support/FatalText.h"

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

    TEST(ProcessTest, KillBreaksARunningWait)
    {
        const ProcExecResult result = Start(L"/bin/sleep", {L"30"});
        std::atomic<bool> started{false}; // release by the waiter, acquire below
        bool ended = true;                // read after join
        std::thread waiter(
            [&]()
            {
                started.store(true, std::memory_order_release);
                ended = result.proc->Wait(Interval::Infinite());
            });
        while (!started.load(std::memory_order_acquire))
            std::this_thread::yield();
        EXPECT_EQ(result.proc->Kill(), L"");
        waiter.join();
        EXPECT_FALSE(ended);
    }

    TEST(ProcessTest, KillAfterTheChildWasReapedSignalsNobody)
    {
        const ProcExecResult result = Start(L"/bin/true", {});
        ASSERT_TRUE(result.proc->Wait(Interval(10000)));
        EXPECT_EQ(result.proc->Kill(), L"Cannot kill '" + std::to_wstring(result.pid) + L"': No such process");
    }

    TEST(ProcessTest, ChildOutlivingItsHandleIsReapedLater)
    {
        std::int64_t pid = 0;
        {
            const ProcExecResult result = Start(L"/bin/sleep", {L"1"});
            pid = result.pid;
        }
        for (int i = 0; i < 1000 && ProcessState(pid) != 'Z'; ++i)
            Platform::ThreadSleep(10);
        ASSERT_EQ(ProcessState(pid), 'Z');

        Start(L"/bin/true", {}).proc->Wait(Interval(10000));
        EXPECT_EQ(ProcessState(pid), 0);
    }

    TEST(ProcessDeathTest, EmptyPathIsFatal)
    {
        EXPECT_EXIT(ExecuteProcess(L"", {}, QProcessEnvironment()), testing::KilledBySignal(SIGTERM),
                    FatalText("!name.empty()"));
    }
}
