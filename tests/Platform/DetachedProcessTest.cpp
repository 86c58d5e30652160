#include "Platform/DetachedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Platform/Process.h"
#include "Platform/Spawn.h"
#include "Support/DetachedStartHooks.h"
#include "Support/WithoutPidfds.h"
#include "Support/BlockingCall.h"
#include "Support/DetachedRecord.h"
#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

// The program started detached is /bin/sh with a script that writes what it
// sees into a record file in its working directory and ends. The checks of
// "no child left" look at every child of the test process: ctest runs each
// case in a process of its own.

namespace DetachedProcessTests
{
    namespace
    {
        namespace fs = boost::filesystem;

        using Platform::StartDetachedProcess;

        const char* const c_recordName = "record";

        // Descriptors are looked at first, before the shell opens any of its
        // own; the record is written aside and renamed, so it appears whole.
        const std::string c_recordScript = "open=''; for fd in 0 1 2 $FDS; do"
                                           " test -e /proc/self/fd/$fd && open=\"$open $fd\"; done;"
                                           " { echo \"fds=$open\"; echo \"cwd=$(pwd)\"; echo \"ppid=$PPID\";"
                                           " echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"pid=$$\";"
                                           " echo \"mark=${SONVALE_DETACHED_MARK-unset}\";"
                                           " echo \"longer=${SONVALE_DETACHED_MARK_LONGER-unset}\";"
                                           " for a in \"$@\"; do echo \"arg=$a\"; done;"
                                           " } > record.part && mv record.part record";

        using TestSupport::RecordField;
        using TestSupport::RecordFields;
        using TestSupport::RecordLines;

        bool WaitForRecord(const fs::path& dir, RecordLines& record)
        {
            return TestSupport::WaitForRecord(dir / c_recordName, record);
        }

        Platform::DetachedStart StartRecorder(const fs::path& dir, const std::vector<std::string>& args = {},
                                              const std::string& fds = "", const std::vector<std::string>& envSet = {})
        {
            std::vector<std::string> all = {"-c", "FDS='" + fds + "'; " + c_recordScript, "sh"};
            all.insert(all.end(), args.begin(), args.end());
            return StartDetachedProcess("/bin/sh", all, dir.string(), envSet);
        }

        // A line of /proc/<pid>/<file> that starts with key, without the key.
        std::string ProcField(std::int64_t pid, const std::string& file, const std::string& key)
        {
            std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
            for (std::string line; std::getline(in, line);)
            {
                if (line.compare(0, key.size(), key) == 0)
                    return line.substr(key.size());
            }
            return "missing";
        }

        // Whether the process ignores SIGCHLD, from its SigIgn mask.
        bool IgnoresChildren(std::int64_t pid)
        {
            return (std::stoull(ProcField(pid, "status", "SigIgn:\t"), nullptr, 16) >> (SIGCHLD - 1) & 1) != 0;
        }

        // Looks again until the watch says the program has ended; false when
        // it does not within a limit that only turns a hang into a failure.
        bool WaitEnded(const Platform::DetachedProcessWatch& watch)
        {
            return TestSupport::PollUntil([&watch]() { return watch.HasEnded(); });
        }

        // Sets SIGCHLD to ignored (a host that never reaps its children: the
        // system does) or to the default for its life.
        class ChildSignal
        {
        public:
            explicit ChildSignal(bool ignore)
            {
                struct sigaction action {};
                action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
                sigemptyset(&action.sa_mask);
                m_set = sigaction(SIGCHLD, &action, &m_old) == 0;
            }
            ~ChildSignal()
            {
                if (m_set)
                    sigaction(SIGCHLD, &m_old, nullptr);
            }
            ChildSignal(const ChildSignal&) = delete;
            ChildSignal& operator=(const ChildSignal&) = delete;

            bool Set() const { return m_set; }

        private:
            struct sigaction m_old {};
            bool m_set = false;
        };

        class DetachedProcessTest : public testing::Test
        {
        private:
            ScopedTempDir m_tmp;

        protected:
            ~DetachedProcessTest() override
            {
                Platform::detail::SetDetachedStartHook(nullptr);
                Platform::detail::SetDetachedMiddleHook(nullptr);
            }

            const fs::path m_dir = fs::canonical(m_tmp.Path());
        };

        TEST_F(DetachedProcessTest, ProgramRunsWithItsArgumentsInTheGivenDirectory)
        {
            ASSERT_EQ(StartRecorder(m_dir, {"a b", "", "\xc3\xa4"}).m_error, L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "cwd"), m_dir.string());
            EXPECT_EQ(RecordFields(record, "arg"), (std::vector<std::string>{"a b", "", "\xc3\xa4"}));
        }

        TEST_F(DetachedProcessTest, ProgramIsNoChildOfOursAndHasASessionOfItsOwn)
        {
            ASSERT_EQ(StartRecorder(m_dir).m_error, L"");
            // Its parent has ended and was reaped before the call returned.
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_NE(RecordField(record, "ppid"), std::to_string(getpid()));
            EXPECT_NE(RecordField(record, "sid"), "missing");
            EXPECT_NE(RecordField(record, "sid"), std::to_string(getsid(0)));
        }

        class DetachedWatchTest : public DetachedProcessTest, public testing::WithParamInterface<bool>
        {
        };

        std::string HostChildSignalName(const testing::TestParamInfo<bool>& info)
        {
            return info.param ? "ChildrenIgnored" : "ChildrenDefault";
        }

        // The program (cat) waits in the open of a FIFO until the test opens
        // it too: it cannot have ended before that, and it ends soon after.
        // It is not our child, and keeps the host's SIGCHLD as it was.
        TEST_P(DetachedWatchTest, TellsWhenTheProgramHasEnded)
        {
            const ChildSignal childSignal(GetParam());
            ASSERT_TRUE(childSignal.Set());
            ASSERT_EQ(mkfifo((m_dir / "go").c_str(), 0600), 0);
            Platform::DetachedStart start = StartDetachedProcess("/bin/cat", {"go"}, m_dir.string());
            ASSERT_EQ(start.m_error, L"");
            const Platform::DetachedProcessWatch& watch = start.m_watch;
            ASSERT_TRUE(watch.Valid());
            EXPECT_FALSE(watch.HasEnded());
            // The start returned after the exec: the pid is the program's.
            EXPECT_EQ(std::string("/bin/cat\0go\0", 12), ProcField(watch.Pid(), "cmdline", ""));
            EXPECT_NE(std::to_string(getpid()), ProcField(watch.Pid(), "status", "PPid:\t"));
            EXPECT_EQ(GetParam(), IgnoresChildren(watch.Pid()));
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            // Opened beside the program's open, which then returns; the
            // program may not be in it yet.
            int go = -1;
            TestSupport::PollUntil([&]() {
                go = open((m_dir / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return go >= 0 || errno != ENXIO || watch.HasEnded();
            });
            ASSERT_GE(go, 0) << std::strerror(errno);
            close(go);
            EXPECT_TRUE(WaitEnded(watch));
        }

        // The program is held up while the start is about to open its pidfd.
        pid_t g_endedProgram = 0;

        // Until the program has ended: its pid is then held as a zombie, or
        // (with a host that ignores SIGCHLD, were the start not to see to it)
        // already free for anyone.
        void AwaitProgramEnd(pid_t program)
        {
            g_endedProgram = program;
            // Past the safety limit the test's own checks fail.
            TestSupport::PollUntil([program]() {
                std::ifstream in("/proc/" + std::to_string(program) + "/stat");
                const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const std::string::size_type paren = stat.rfind(')');
                return !in || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
                       stat[paren + 2] == 'X';
            });
        }

        // A program that ends before the start has its pidfd is still watched
        // as itself, also by a host that ignores SIGCHLD (the system would
        // reap it at once, and its pid could be anyone's).
        TEST_P(DetachedWatchTest, SeesAProgramThatEndedBeforeItsWatchWasOpened)
        {
            const ChildSignal childSignal(GetParam());
            ASSERT_TRUE(childSignal.Set());
            Platform::detail::SetDetachedStartHook(&AwaitProgramEnd);
            Platform::DetachedStart start = StartRecorder(m_dir);
            Platform::detail::SetDetachedStartHook(nullptr);
            ASSERT_EQ(start.m_error, L"");
            const Platform::DetachedProcessWatch& watch = start.m_watch;

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(std::to_string(g_endedProgram), RecordField(record, "pid"));
            ASSERT_TRUE(watch.Valid());
            EXPECT_EQ(g_endedProgram, watch.Pid());
            EXPECT_TRUE(watch.HasEnded());
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
        }

        INSTANTIATE_TEST_SUITE_P(HostChildSignal, DetachedWatchTest, testing::Values(false, true),
                                 &HostChildSignalName);

        // Only a readable pidfd is an end: a descriptor closed under the
        // watch, or one that is no pidfd, tells nothing of the program.
        TEST(DetachedProcessWatchTest, PollResultOtherThanReadableIsNoEnd)
        {
            // Above any descriptor table: poll answers POLLNVAL.
            const Platform::DetachedProcessWatch notOpen(1, std::numeric_limits<int>::max());
            EXPECT_FALSE(notOpen.HasEnded());

            // Its writer gone: POLLHUP, nothing to read.
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            close(fds[1]);
            const Platform::DetachedProcessWatch hungUp(1, fds[0]);
            EXPECT_FALSE(hungUp.HasEnded());
        }

        // Killed by someone before it told the program's pid: the start
        // fails, though the program may run, and a new start may work.
        TEST_F(DetachedProcessTest, StartingProcessKilledBeforeItToldThePidIsAFailedStart)
        {
            Platform::detail::SetDetachedMiddleHook(&TestSupport::KillMiddleProcess);
            const Platform::DetachedStart start = StartRecorder(m_dir);
            Platform::detail::SetDetachedMiddleHook(nullptr);

            EXPECT_EQ(start.m_error, L"The program's pid was lost: its starting process ended before telling it");
            EXPECT_FALSE(start.m_programFailed);
            EXPECT_EQ(0, start.m_watch.Pid());
            EXPECT_FALSE(start.m_watch.Valid());
            EXPECT_EQ(start.m_unwatched, L"");
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            // Nothing of it is left in the way of the next start.
            ASSERT_EQ(StartRecorder(m_dir).m_error, L"");
            RecordLines record;
            EXPECT_TRUE(WaitForRecord(m_dir, record));
        }

        // Where the system gives no pidfds (run in a copy of this program
        // under NoPidfdExec), the program still starts, without a watch, and
        // keeps what it gets elsewhere; its starting process is reaped by its
        // pid, also by a host that ignores SIGCHLD. A non-detached start,
        // whose callers need the pidfd, fails and says why.
        TEST_F(DetachedProcessTest, ProgramStartsWithoutAWatchWhereThereAreNoPidfds)
        {
            if (!TestSupport::InCopyWithoutPidfds(NO_PIDFD_EXEC))
                return;
            ASSERT_TRUE(TestSupport::PidfdsRefused());
            const std::wstring noPidfd = L"pidfd_open: " + Utils::LocaleStringToUnicode(std::strerror(ENOSYS));

            int fds[2];
            ASSERT_EQ(pipe(fds), 0); // without O_CLOEXEC, as a careless host would
            for (const bool ignoreChildren : {false, true})
            {
                SCOPED_TRACE(ignoreChildren ? "children ignored" : "children default");
                const ChildSignal childSignal(ignoreChildren);
                ASSERT_TRUE(childSignal.Set());
                const Platform::DetachedStart start =
                    StartRecorder(m_dir, {}, std::to_string(fds[0]), {"SONVALE_DETACHED_MARK=given"});
                ASSERT_EQ(start.m_error, L"");
                EXPECT_FALSE(start.m_watch.Valid());
                EXPECT_FALSE(start.m_watch.HasEnded());
                EXPECT_EQ(start.m_unwatched, noPidfd);
                EXPECT_TRUE(TestSupport::HasNoChildProcess());

                RecordLines record;
                ASSERT_TRUE(WaitForRecord(m_dir, record));
                EXPECT_EQ(RecordField(record, "pid"), std::to_string(start.m_watch.Pid()));
                EXPECT_NE(RecordField(record, "ppid"), std::to_string(getpid()));
                EXPECT_NE(RecordField(record, "sid"), std::to_string(getsid(0)));
                EXPECT_EQ(RecordField(record, "fds"), " 0 1 2");
                EXPECT_EQ(RecordField(record, "mark"), "given");
                fs::remove(m_dir / c_recordName);
            }
            close(fds[0]);
            close(fds[1]);

            const Platform::ProcExecResult exec =
                Platform::ExecuteProcess(L"/bin/true", {}, QProcessEnvironment::systemEnvironment());
            EXPECT_EQ(exec.error,
                      L"Cannot execute '/bin/true': " + Utils::LocaleStringToUnicode(std::strerror(ENOSYS)));
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
        }

        TEST_F(DetachedProcessTest, ProgramGetsOnlyTheStandardDescriptors)
        {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0); // without O_CLOEXEC, as a careless host would
            const int c_fd = 57;
            ASSERT_EQ(dup2(fds[1], c_fd), c_fd);

            const std::wstring error =
                StartRecorder(m_dir, {},
                              std::to_string(fds[0]) + " " + std::to_string(fds[1]) + " " + std::to_string(c_fd))
                    .m_error;
            close(c_fd);
            close(fds[0]);
            close(fds[1]);
            ASSERT_EQ(error, L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "fds"), " 0 1 2");
        }

        // The environment as it is now, not as the process was started with.
        TEST_F(DetachedProcessTest, ProgramGetsTheEnvironmentAsChangedSinceTheStart)
        {
            ASSERT_EQ(setenv("SONVALE_DETACHED_MARK", "now", 1), 0);
            const std::wstring error = StartRecorder(m_dir).m_error;
            unsetenv("SONVALE_DETACHED_MARK");
            ASSERT_EQ(error, L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "mark"), "now");
        }

        // A variable given for the program replaces ours of that name, or is
        // added; a name that only begins like it stays as it is.
        TEST_F(DetachedProcessTest, ProgramGetsTheVariablesSetForIt)
        {
            // Ours set, and not set.
            for (const char* ours : {"ours", static_cast<const char*>(nullptr)})
            {
                if (ours != nullptr)
                {
                    ASSERT_EQ(setenv("SONVALE_DETACHED_MARK", ours, 1), 0);
                }
                ASSERT_EQ(setenv("SONVALE_DETACHED_MARK_LONGER", "kept", 1), 0);
                const std::wstring error = StartRecorder(m_dir, {}, "", {"SONVALE_DETACHED_MARK=given=x"}).m_error;
                unsetenv("SONVALE_DETACHED_MARK");
                unsetenv("SONVALE_DETACHED_MARK_LONGER");
                ASSERT_EQ(error, L"");

                RecordLines record;
                ASSERT_TRUE(WaitForRecord(m_dir, record));
                EXPECT_EQ(RecordField(record, "mark"), "given=x");
                EXPECT_EQ(RecordField(record, "longer"), "kept");
                fs::remove(m_dir / c_recordName);
            }
        }

        struct StartFailureCase
        {
            const char* name;
            // Makes the program (and the working directory) in dir; the error is
            // "Cannot execute '<program>': " and the system's text for err.
            void (*prepare)(const fs::path& dir, std::string& program, std::string& workDir);
            int err;
        };

        void PrintTo(const StartFailureCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        void WriteProgram(const fs::path& file, const std::string& text, fs::perms perms)
        {
            std::ofstream(file.string()) << text;
            fs::permissions(file, perms);
        }

        const StartFailureCase c_startFailures[] = {
            {"missing program",
             [](const fs::path& dir, std::string& program, std::string&) { program = (dir / "none").string(); },
             ENOENT},
            {"file without the x bit",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 WriteProgram(program, "#!/bin/sh\n", fs::owner_read | fs::owner_write);
             },
             EACCES},
            {"executable that is no program",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 WriteProgram(program, "no program here\n", fs::owner_all);
             },
             ENOEXEC},
            {"directory",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 fs::create_directory(program);
             },
             EACCES},
            {"working directory missing",
             [](const fs::path& dir, std::string& program, std::string& workDir) {
                 program = "/bin/true";
                 workDir = (dir / "none").string();
             },
             ENOENT},
        };

        class DetachedStartFailureTest : public DetachedProcessTest,
                                         public testing::WithParamInterface<StartFailureCase>
        {
        };

        TEST_P(DetachedStartFailureTest, IsReportedAndLeavesNoChild)
        {
            std::string program;
            std::string workDir = m_dir.string();
            GetParam().prepare(m_dir, program, workDir);

            const std::wstring expected = L"Cannot execute '" + Utils::LocaleStringToUnicode(program) +
                                          L"': " + Utils::LocaleStringToUnicode(std::strerror(GetParam().err));
            EXPECT_EQ(StartDetachedProcess(program, {}, workDir).m_error, expected);
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
            const Platform::DetachedStart start = StartDetachedProcess(program, {}, workDir);
            EXPECT_EQ(start.m_error, expected);
            EXPECT_TRUE(start.m_programFailed);
            EXPECT_FALSE(start.m_watch.Valid());
            EXPECT_EQ(0, start.m_watch.Pid());
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
        }

        INSTANTIATE_TEST_SUITE_P(Cases, DetachedStartFailureTest, testing::ValuesIn(c_startFailures));

        // Such a host never sees its children end: the system reaps them.
        TEST_F(DetachedProcessTest, HostThatIgnoresChildrenStillLearnsTheOutcome)
        {
            struct sigaction ignore {};
            struct sigaction old {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);

            const std::wstring missing = StartDetachedProcess((m_dir / "none").string(), {}, "").m_error;
            const std::wstring started = StartRecorder(m_dir).m_error;
            sigaction(SIGCHLD, &old, nullptr);

            EXPECT_EQ(missing, L"Cannot execute '" + Utils::LocaleStringToUnicode((m_dir / "none").string()) +
                                   L"': " + Utils::LocaleStringToUnicode(std::strerror(ENOENT)));
            ASSERT_EQ(started, L"");
            RecordLines record;
            EXPECT_TRUE(WaitForRecord(m_dir, record));
        }

        TEST_F(DetachedProcessTest, ExecutableFileIsARegularFileWeMayRun)
        {
            WriteProgram(m_dir / "run", "#!/bin/sh\n", fs::owner_all);
            WriteProgram(m_dir / "read", "#!/bin/sh\n", fs::owner_read | fs::owner_write);
            fs::create_directory(m_dir / "dir");
            ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0700), 0);
            fs::create_symlink(m_dir / "run", m_dir / "link");

            const std::map<std::string, bool> expected = {{"run", true},   {"link", true}, {"read", false},
                                                          {"dir", false},  {"fifo", false}, {"none", false}};
            for (const auto& entry : expected)
                EXPECT_EQ(Platform::IsExecutableFile((m_dir / entry.first).string()), entry.second) << entry.first;
        }

        TEST(DetachedProcessDeathTest, EmptyPathIsFatal)
        {
            EXPECT_EXIT(StartDetachedProcess("", {}, ""), testing::KilledBySignal(SIGTERM), FatalText("!path.empty()"));
        }
    }
}
