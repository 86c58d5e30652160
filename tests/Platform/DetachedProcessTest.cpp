#include "Platform/DetachedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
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

        // How the host treats its children, and whether the system gives
        // pidfds: without, the case runs in a copy of this program under
        // NoPidfdExec, and the watch is by the program's start time.
        struct WatchCase
        {
            bool ignoreChildren;
            bool withoutPidfds;
        };

        void PrintTo(const WatchCase& c, std::ostream* os)
        {
            *os << (c.ignoreChildren ? "children ignored" : "children default")
                << (c.withoutPidfds ? ", without pidfds" : "");
        }

        std::string WatchCaseName(const testing::TestParamInfo<WatchCase>& info)
        {
            return std::string(info.param.ignoreChildren ? "ChildrenIgnored" : "ChildrenDefault") +
                   (info.param.withoutPidfds ? "WithoutPidfds" : "");
        }

        // A started program killed by its pid should the test end before it
        // lets the program go: until then the program waits for the test, so
        // the pid is still its own.
        struct KillUnlessLetGo
        {
            pid_t pid;
            bool letGo;
            ~KillUnlessLetGo()
            {
                if (!letGo)
                    kill(pid, SIGKILL);
            }
        };

        class DetachedWatchTest : public DetachedProcessTest, public testing::WithParamInterface<WatchCase>
        {
        protected:
            // False where the case runs in a copy instead (its result is the
            // test's); true where it runs here.
            static bool RunsHere()
            {
                if (!GetParam().withoutPidfds)
                    return true;
                if (!TestSupport::InCopyWithoutPidfds(NO_PIDFD_EXEC))
                    return false;
                EXPECT_TRUE(TestSupport::PidfdsRefused());
                return true;
            }

            // Opens the FIFO "go" beside the program's open of it, which then
            // returns (the program may not be in it yet), and waits for the
            // program's end.
            void LetGo(const Platform::DetachedProcessWatch& watch, KillUnlessLetGo& program)
            {
                int go = -1;
                TestSupport::PollUntil([&]() {
                    go = open((m_dir / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return go >= 0 || errno != ENXIO || watch.HasEnded();
                });
                ASSERT_GE(go, 0) << std::strerror(errno);
                program.letGo = true;
                close(go);
                EXPECT_TRUE(WaitEnded(watch));
            }
        };

        // The program (cat) waits in the open of a FIFO until the test opens
        // it too: it cannot have ended before that, and it ends soon after.
        // It is not our child, and keeps the host's SIGCHLD as it was.
        TEST_P(DetachedWatchTest, TellsWhenTheProgramHasEnded)
        {
            if (!RunsHere())
                return;
            const ChildSignal childSignal(GetParam().ignoreChildren);
            ASSERT_TRUE(childSignal.Set());
            ASSERT_EQ(mkfifo((m_dir / "go").c_str(), 0600), 0);
            Platform::DetachedStart start = StartDetachedProcess("/bin/cat", {"go"}, m_dir.string());
            ASSERT_EQ(start.m_error, L"");
            const Platform::DetachedProcessWatch& watch = start.m_watch;
            // Killed by its pid should the test end before it lets it go:
            // until then it waits in its open, so the pid is still its own.
            // (It holds our standard descriptors, which a copy's runner
            // reads to their end.)
            KillUnlessLetGo program{static_cast<pid_t>(watch.Pid()), false};
            ASSERT_TRUE(watch.Valid());
            EXPECT_FALSE(watch.HasEnded());
            // The start returned after the exec: the pid is the program's.
            EXPECT_EQ(std::string("/bin/cat\0go\0", 12), ProcField(watch.Pid(), "cmdline", ""));
            EXPECT_NE(std::to_string(getpid()), ProcField(watch.Pid(), "status", "PPid:\t"));
            EXPECT_EQ(GetParam().ignoreChildren, IgnoresChildren(watch.Pid()));
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            LetGo(watch, program);
        }

        // A program whose first thread has ended (a zombie in /proc) while
        // its second runs on has not ended: only once the second ends too.
        TEST_P(DetachedWatchTest, ProgramWhoseFirstThreadEndedRunsUntilItsLastThreadEnds)
        {
            if (!RunsHere())
                return;
            const ChildSignal childSignal(GetParam().ignoreChildren);
            ASSERT_TRUE(childSignal.Set());
            ASSERT_EQ(mkfifo((m_dir / "go").c_str(), 0600), 0);
            Platform::DetachedStart start = StartDetachedProcess(FIRST_THREAD_ENDS_FIRST, {}, m_dir.string());
            ASSERT_EQ(start.m_error, L"");
            const Platform::DetachedProcessWatch& watch = start.m_watch;
            // Until let go it waits for the FIFO's writer: the pid is its own.
            KillUnlessLetGo program{static_cast<pid_t>(watch.Pid()), false};
            ASSERT_TRUE(watch.Valid());

            RecordLines told;
            ASSERT_TRUE(TestSupport::WaitForRecord(m_dir / "first-ended", told));
            EXPECT_EQ("Z", ProcField(watch.Pid(), "status", "State:\t").substr(0, 1));
            EXPECT_FALSE(watch.HasEnded());

            ASSERT_NO_FATAL_FAILURE(LetGo(watch, program));
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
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
            if (!RunsHere())
                return;
            const ChildSignal childSignal(GetParam().ignoreChildren);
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

        INSTANTIATE_TEST_SUITE_P(Hosts, DetachedWatchTest,
                                 testing::Values(WatchCase{false, false}, WatchCase{true, false},
                                                 WatchCase{false, true}, WatchCase{true, true}),
                                 &WatchCaseName);

        // Field 22 of /proc/<pid>/stat, read here on its own; 0 where it
        // cannot be read.
        std::uint64_t StartTimeOf(pid_t pid)
        {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string::size_type paren = stat.rfind(')');
            if (paren == std::string::npos)
                return 0;
            std::istringstream fields(stat.substr(paren + 1));
            std::string field;
            for (int number = 3; number <= 22; ++number)
            {
                if (!(fields >> field))
                    return 0;
            }
            return std::strtoull(field.c_str(), nullptr, 10);
        }

        // What has become of the process under the pid a watch by start time
        // was made for.
        enum class Holder
        {
            Running, // the process itself
            Zombie,  // the process, ended and not reaped
            Reaped,  // nobody, or whoever took the pid since
        };

        struct StartTimeCase
        {
            const char* name;
            Holder holder;
            // Added to the process's start time for the watch: another one
            // stands for a process that took a program's pid after its end.
            std::int64_t startTimeOffset;
            bool ended;
        };

        void PrintTo(const StartTimeCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        const StartTimeCase c_startTimeCases[] = {
            {"running", Holder::Running, 0, false},
            {"pid taken by a later process", Holder::Running, -1, true},
            {"pid taken by an earlier process", Holder::Running, 1, true},
            {"zombie", Holder::Zombie, 0, true},
            {"reaped", Holder::Reaped, 0, true},
        };

        class StartTimeWatchTest : public testing::TestWithParam<StartTimeCase>
        {
        };

        // A watch by pid and start time, as made where the system gives no
        // pidfds, of a child of the test's own, which waits for the close of
        // a pipe: the test decides what the pid holds.
        TEST_P(StartTimeWatchTest, SaysEndedUnlessThePidHoldsTheSameProcessStillRunning)
        {
            int gate[2];
            ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0) << std::strerror(errno);
            if (child == 0)
            {
                close(gate[1]);
                char c = 0;
                while (read(gate[0], &c, 1) < 0 && errno == EINTR)
                {
                }
                _exit(0);
            }
            close(gate[0]);
            // Our unreaped child: the pid is its own.
            const std::uint64_t startTime = StartTimeOf(child);
            const Holder holder = GetParam().holder;
            if (holder != Holder::Running)
            {
                close(gate[1]);
                gate[1] = -1;
                siginfo_t info{};
                const int waitFlags = WEXITED | (holder == Holder::Zombie ? WNOWAIT : 0);
                while (waitid(P_PID, static_cast<id_t>(child), &info, waitFlags) < 0 && errno == EINTR)
                {
                }
            }
            ASSERT_GT(startTime, 0u);

            const Platform::DetachedProcessWatch watch = Platform::DetachedProcessWatch::ByStartTime(
                child, static_cast<std::uint64_t>(static_cast<std::int64_t>(startTime) + GetParam().startTimeOffset));
            EXPECT_TRUE(watch.Valid());
            EXPECT_EQ(child, watch.Pid());
            EXPECT_EQ(GetParam().ended, watch.HasEnded());

            if (gate[1] >= 0)
                close(gate[1]);
            if (holder != Holder::Reaped)
                waitpid(child, nullptr, 0);
        }

        INSTANTIATE_TEST_SUITE_P(Cases, StartTimeWatchTest, testing::ValuesIn(c_startTimeCases));

        // Killed by someone after it told the program's pid, before the start
        // held the program by a pidfd or read its start time: the pid may
        // have been another's by then, so the program runs unwatched, with
        // the reason.
        class UnwatchedStartTest : public DetachedProcessTest, public testing::WithParamInterface<bool>
        {
        };

        TEST_P(UnwatchedStartTest, StartingProcessKilledBeforeTheWatchLeavesTheProgramUnwatched)
        {
            const bool withoutPidfds = GetParam();
            if (withoutPidfds && !TestSupport::InCopyWithoutPidfds(NO_PIDFD_EXEC))
                return;
            Platform::detail::SetDetachedMiddleHook(&TestSupport::RememberMiddleProcess);
            Platform::detail::SetDetachedStartHook(&TestSupport::KillMiddleProcessOnceItToldThePid);
            // Runs until killed: the pid stays its own.
            const Platform::DetachedStart start = StartDetachedProcess("/bin/sleep", {"1000"}, m_dir.string());
            Platform::detail::SetDetachedStartHook(nullptr);
            Platform::detail::SetDetachedMiddleHook(nullptr);
            ASSERT_EQ(start.m_error, L"");
            ASSERT_GT(start.m_watch.Pid(), 0);
            struct KillAtEnd
            {
                pid_t pid;
                ~KillAtEnd() { kill(pid, SIGKILL); }
            } const killAtEnd{static_cast<pid_t>(start.m_watch.Pid())};

            EXPECT_FALSE(start.m_watch.Valid());
            EXPECT_FALSE(start.m_watch.HasEnded());
            const std::wstring noPidfd = L"pidfd_open: " + Utils::LocaleStringToUnicode(std::strerror(ENOSYS));
            EXPECT_EQ(start.m_noPidfd, withoutPidfds ? noPidfd : L"");
            EXPECT_EQ(start.m_unwatched,
                      withoutPidfds ? noPidfd + L"; its starting process ended before its start time was read"
                                    : L"its starting process ended before its pidfd was opened");
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
        }

        std::string PidfdsName(const testing::TestParamInfo<bool>& info)
        {
            return info.param ? "WithoutPidfds" : "WithPidfds";
        }

        INSTANTIATE_TEST_SUITE_P(Pidfds, UnwatchedStartTest, testing::Bool(), &PidfdsName);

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
        // under NoPidfdExec), the program still starts, watched by its pid
        // and start time, and keeps what it gets elsewhere; its starting
        // process is reaped by its pid, also by a host that ignores SIGCHLD.
        // A non-detached start, whose callers need the pidfd, fails and says
        // why.
        TEST_F(DetachedProcessTest, ProgramStartsWatchedByItsStartTimeWhereThereAreNoPidfds)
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
                ASSERT_TRUE(start.m_watch.Valid()) << Utils::WstringToUtf8(start.m_unwatched);
                EXPECT_EQ(start.m_noPidfd, noPidfd);
                EXPECT_EQ(start.m_unwatched, L"");
                EXPECT_TRUE(TestSupport::HasNoChildProcess());

                RecordLines record;
                ASSERT_TRUE(WaitForRecord(m_dir, record));
                // It ends once its record is written.
                EXPECT_TRUE(WaitEnded(start.m_watch));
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
