#include "VdiCommon/PluginBridge/BridgeLauncher.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "AppUtils/TesselAppMode.h"
#include "Platform/ProcStat.h"
#include "Platform/Spawn.h"
#include "Support/DetachedStartHooks.h"
#include "Support/WithoutPidfds.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Support/BlockingCall.h"
#include "Support/DetachedRecord.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Support/ManualTimers.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupParams.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// The launcher reads the process's executable name and application set-up,
// which a process makes once: the first test of a process makes them, for a
// plug-in installed in a temporary directory reached through a symbolic link.
// Under ctest each case runs in a process of its own; the other tests of this
// program must not make them too when run in the same process.

namespace BridgeLauncherTests
{
    namespace
    {
        namespace fs = boost::filesystem;

        using TestSupport::RecordField;
        using TestSupport::RecordFields;
        using TestSupport::RecordLines;

        const char* const c_recordName = "launch.record";
        const char* const c_pluginName = "libSonvale.so";
        const char* const c_shMemName = "SpAppShMem42";

        // <tmp>/install-real/lib holds the plug-in; the framework knows it as
        // <tmp>/install/lib, install being a link to install-real.
        class PluginInstall
        {
        public:
            static PluginInstall& Inst()
            {
                static PluginInstall install;
                return install;
            }

            // The plug-in's directory, canonical.
            const fs::path& Dir() const { return m_dir; }
            fs::path Exe() const { return m_dir / "MediaBridge"; }

            // Everything but the plug-in goes.
            void Clear() const
            {
                std::vector<fs::path> others;
                for (fs::directory_iterator it(m_dir), end; it != end; ++it)
                {
                    if (it->path().filename() != c_pluginName)
                        others.push_back(it->path());
                }
                for (const fs::path& other : others)
                    fs::remove_all(other);
            }

        private:
            PluginInstall()
            {
                const fs::path root = fs::canonical(m_tmp.Path());
                m_dir = root / "install-real" / "lib";
                fs::create_directories(m_dir);
                std::ofstream((m_dir / c_pluginName).string()) << "plug-in";
                fs::create_directory_symlink(root / "install-real", root / "install");
                fs::create_directories(root / "data");
                fs::create_directories(root / "tmp");
                // The set-up's folders and the fallback debug log stay in here.
                ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
                ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

                const fs::path linkedDir = root / "install" / "lib";
                std::string arg0 = (linkedDir / c_pluginName).string();
                char* argv[] = {arg0.data(), nullptr};
                Utils::ExeName::Init(1, argv, "{", "}");
                Utils::DelayInitHost::Inst().DoInit();
                TesselAppSetup::AppSetupInstanceSet(TesselAppSetup::AppSetupParams(
                    L"config.ini", L"", L"", AppUtils::TesselAppMode::VdiModule, TesselAppSetup::VdiMode::Citrix,
                    linkedDir));
            }

            ScopedTempDir m_tmp;
            fs::path m_dir;
        };

        // Owned by the bridge thread, as the relay that holds the launcher
        // is: destroyed on the thread when its loop ends, which it tells.
        class LauncherHolder : public Utils::IVirtualDestroy
        {
        public:
            explicit LauncherHolder(Gate& loopEnded) : m_loopEnded(loopEnded) {}
            ~LauncherHolder() override
            {
                m_launcher.reset();
                m_loopEnded.Open();
            }

            std::unique_ptr<VdiCommon::PluginBridge::BridgeLauncher> m_launcher;

        private:
            Gate& m_loopEnded;
        };

        // A shared-memory server on the bridge thread, destroyed there when
        // its loop ends.
        class ServerHolder : public Utils::IVirtualDestroy
        {
        public:
            std::unique_ptr<QtSharedMemTransp::ITransp> m_server;
        };

        // The started program, found by the pid it recorded; it waits to be
        // killed, so the pid stays its own until then. Held by a pidfd, or
        // where the system gives none, by its pid and start time.
        class StartedProgram
        {
        public:
            explicit StartedProgram(pid_t pid)
                : m_pid(pid), m_pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
            {
                Platform::detail::ProcStat stat;
                if (m_pidfd < 0 && Platform::detail::ReadProcStat(pid, stat) == 0)
                    m_startTime = stat.startTime;
            }

            ~StartedProgram()
            {
                if (m_pidfd < 0)
                {
                    // Still its own pid while it runs; a safety limit only.
                    if (Running())
                        kill(m_pid, SIGKILL);
                    TestSupport::PollUntil([this]() { return !Running(); });
                    return;
                }
                syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
                // Readable once it has ended; a safety limit only.
                pollfd ended{m_pidfd, POLLIN, 0};
                poll(&ended, 1, 30000);
                close(m_pidfd);
            }

            StartedProgram(const StartedProgram&) = delete;
            StartedProgram& operator=(const StartedProgram&) = delete;

            bool Valid() const { return m_pidfd >= 0 || m_startTime != 0; }

            // Still running: its pidfd is not readable yet, or its pid is
            // still its own and no zombie.
            bool Running() const
            {
                if (m_pidfd < 0)
                {
                    Platform::detail::ProcStat stat;
                    return m_startTime != 0 && Platform::detail::ReadProcStat(m_pid, stat) == 0 &&
                           stat.startTime == m_startTime && !stat.Ended();
                }
                pollfd ended{m_pidfd, POLLIN, 0};
                return poll(&ended, 1, 0) == 0;
            }

            // Its parent now, from /proc; 0 when it cannot be read.
            pid_t Parent() const
            {
                std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
                std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const std::string::size_type paren = stat.rfind(')');
                if (paren == std::string::npos || paren + 4 >= stat.size())
                    return 0;
                // ") <state> <ppid> ..."
                return static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4));
            }

        private:
            const pid_t m_pid;
            const int m_pidfd;
            std::uint64_t m_startTime = 0; // without a pidfd; 0: none could be read
        };

        // A variable of the environment set for a test (unset: none).
        using EnvVar = std::pair<std::string, boost::optional<std::string>>;

        class BridgeLauncherTest : public testing::Test
        {
        protected:
            // env is set for the test's life before the bridge thread starts:
            // a starting thread reads the environment, and a change beside a
            // read is undefined.
            explicit BridgeLauncherTest(const std::vector<EnvVar>& env = {}) : m_install(PluginInstall::Inst())
            {
                m_install.Clear();
                for (const EnvVar& var : env)
                    m_env.push_back(
                        std::make_unique<ScopedEnvVar>(var.first.c_str(), var.second ? var.second->c_str() : nullptr));
                m_thread = std::make_unique<iCore::MsgThread>("Bridge", Platform::Thread::LowPriority, true, 0);
            }

            ~BridgeLauncherTest() override
            {
                Platform::detail::SetDetachedMiddleHook(nullptr);
                Platform::detail::SetDetachedStartHook(nullptr);
                m_thread.reset();
                m_install.Clear();
            }

            // The stand-in program as the media bridge.
            void InstallRecorder() const { fs::create_symlink(LAUNCH_RECORDER, m_install.Exe()); }

            // Builds a launcher on the bridge thread, then runs after there
            // in the same message; false when the thread did not run them.
            bool Launch(const std::function<void()>& after = nullptr)
            {
                return iCore::MsgThreadFnBlocked(*m_thread, [this, &after]() {
                    m_holder = new LauncherHolder(m_loopEnded);
                    m_thread->AddObjectToDestroyList(m_holder);
                    m_holder->m_launcher = std::make_unique<VdiCommon::PluginBridge::BridgeLauncher>(
                        m_log.R(), c_shMemName, [this]() {
                            m_endsTold.fetch_add(1, std::memory_order_relaxed);
                            m_ended.Open();
                        });
                    if (after)
                        after();
                });
            }

            // Makes a shared-memory server on the bridge thread, so that the
            // process has a key folder; false when the thread did not run it.
            // The server's status once made: "state 'Initial'" while it waits.
            std::wstring MakeServer()
            {
                std::wstring status = L"not made";
                iCore::MsgThreadFnBlocked(*m_thread, [this, &status]() {
                    auto* holder = new ServerHolder;
                    m_thread->AddObjectToDestroyList(holder);
                    QtSharedMemTransp::ServerProfile profile;
                    const std::string key = SharedMemTestKey("Launch");
                    profile.m_name = std::wstring(key.begin(), key.end());
                    profile.m_eventFn = [](const QtSharedMemTransp::EventVariant&) {};
                    holder->m_server = QtSharedMemTransp::CreateServer(profile);
                    status = holder->m_server->GetStatus().ToString();
                });
                return status;
            }

            // The loop goes on: a call after the launch still runs. (After a
            // stop a post may be fatal, which fails the test too.)
            bool LoopRuns() { return iCore::MsgThreadFnBlocked(*m_thread, []() {}); }

            bool WaitForRecord(RecordLines& record) const
            {
                return TestSupport::WaitForRecord(m_install.Dir() / c_recordName, record);
            }

            std::string ExeText() const { return m_install.Exe().string(); }

            // The info records of a launch before its start, each after
            // prefix: the launch, and the key folder handed over when the
            // process has one.
            std::vector<std::string> LaunchTexts(const std::string& prefix = "") const
            {
                std::vector<std::string> texts = {prefix + "LaunchMediaExe: launching MediaExe '" + ExeText() +
                                                  " Citrix " + std::to_string(getpid()) + " " + c_shMemName + "'"};
                const std::string keyDir = QtSharedMemTransp::KeyFileDir();
                if (!keyDir.empty())
                    texts.push_back(prefix + "LaunchMediaExe: MediaExe gets TMPDIR=" + keyDir);
                return texts;
            }

            // The error, warning and info records taken now, as "<tag>: <text>".
            std::vector<std::string> TakeTagged()
            {
                std::vector<std::string> texts;
                for (const QmLogV2::LogRecord& r : m_log.Take())
                {
                    if (r.Tag() == "Error" || r.Tag() == "Warning" || r.Tag() == "Info")
                        texts.push_back(r.Tag() + ": " + Utils::WstringToUtf8(r.Text()));
                }
                return texts;
            }

            PluginInstall& m_install;
            std::vector<std::unique_ptr<ScopedEnvVar>> m_env;
            LogTestRoot m_log;
            Gate m_loopEnded;
            Gate m_ended;                   // the launcher told that its program ended
            std::atomic<int> m_endsTold{0}; // relaxed: read after the gate or a blocked call on the thread
            std::unique_ptr<iCore::MsgThread> m_thread;
            LauncherHolder* m_holder = nullptr; // owned by m_thread
        };

        TEST_F(BridgeLauncherTest, StartsTheMediaBridgeFromTheCanonicalPluginDirectory)
        {
            InstallRecorder();
            ASSERT_TRUE(Launch());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            StartedProgram program(std::atoi(RecordField(record, "pid").c_str()));
            ASSERT_TRUE(program.Valid());
            EXPECT_EQ(RecordFields(record, "argv"),
                      (std::vector<std::string>{ExeText(), "Citrix", std::to_string(getpid()), c_shMemName}));
            EXPECT_EQ(RecordField(record, "cwd"), m_install.Dir().string());

            std::vector<std::string> expected = LaunchTexts();
            expected.push_back("LaunchMediaExe: success");
            EXPECT_EQ(m_log.TakeTexts("Info"), expected);
            EXPECT_TRUE(LoopRuns());
        }

        // The TMPDIR the media bridge would inherit names a folder that does
        // not exist, so the key folder is another one.
        class LauncherKeyFolderTest : public BridgeLauncherTest
        {
        protected:
            LauncherKeyFolderTest() : BridgeLauncherTest({{"TMPDIR", (PluginInstall::Inst().Dir() / "none").string()}})
            {
            }
        };

        // The media bridge finds its segment's key file only in the key
        // folder, which the TMPDIR it would inherit does not name: the folder
        // is handed over.
        TEST_F(LauncherKeyFolderTest, MediaBridgeGetsTheKeyFolderAsItsTemporaryDirectory)
        {
            ASSERT_EQ(L"state 'Initial'", MakeServer());
            const std::string keyDir = QtSharedMemTransp::KeyFileDir();
            ASSERT_FALSE(keyDir.empty());
            InstallRecorder();
            ASSERT_TRUE(Launch());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            StartedProgram program(std::atoi(RecordField(record, "pid").c_str()));
            EXPECT_EQ(RecordField(record, "TMPDIR"), keyDir);
            EXPECT_EQ(m_log.TakeTexts("Info"),
                      (std::vector<std::string>{"LaunchMediaExe: launching MediaExe '" + ExeText() + " Citrix " +
                                                    std::to_string(getpid()) + " " + c_shMemName + "'",
                                                "LaunchMediaExe: MediaExe gets TMPDIR=" + keyDir,
                                                "LaunchMediaExe: success"}));
        }

        TEST_F(BridgeLauncherTest, StartedProcessIsNoChildOfTheHostAndOutlivesTheLauncher)
        {
            InstallRecorder();
            ASSERT_TRUE(Launch());
            // The start's own child has ended and was reaped: no zombie here.
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            StartedProgram program(std::atoi(RecordField(record, "pid").c_str()));
            ASSERT_TRUE(program.Valid());
            EXPECT_NE(RecordField(record, "ppid"), std::to_string(getpid()));
            EXPECT_NE(program.Parent(), getpid());

            ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, [this]() { m_holder->m_launcher.reset(); }));
            EXPECT_TRUE(program.Running());
            m_thread.reset();
            EXPECT_TRUE(program.Running());
        }

        // The launcher's watch on a clock the test moves.
        class LauncherClockTest : public TestSupport::ManualClockFirst, public BridgeLauncherTest
        {
        protected:
            // Several of the launcher's watch periods.
            static constexpr Platform::dword c_severalPeriodsMs = 1000;
        };

        // Whether the system gives pidfds: without, the case runs in a copy
        // of this program under NoPidfdExec.
        class LauncherWatchTest : public LauncherClockTest, public testing::WithParamInterface<bool>
        {
        protected:
            // False where the case runs in a copy instead (its result is the
            // test's); true where it runs here.
            static bool RunsHere()
            {
                if (!GetParam())
                    return true;
                if (!TestSupport::InCopyWithoutPidfds(NO_PIDFD_EXEC))
                    return false;
                EXPECT_TRUE(TestSupport::PidfdsRefused());
                return true;
            }

            static std::wstring NoPidfdText()
            {
                return L"pidfd_open: " + Utils::LocaleStringToUnicode(std::strerror(ENOSYS));
            }
        };

        std::string PidfdsName(const testing::TestParamInfo<bool>& info)
        {
            return info.param ? "WithoutPidfds" : "WithPidfds";
        }

        // The launcher watches the program it started, which is not our
        // child, and tells of its end once, from the bridge thread: every
        // look after the end sees it ended. Without pidfds it watches the
        // program by its pid and start time, and its record says so.
        TEST_P(LauncherWatchTest, EndOfTheStartedProgramIsToldOnce)
        {
            if (!RunsHere())
                return;
            InstallRecorder();
            ASSERT_TRUE(Launch());
            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            const std::string pid = RecordField(record, "pid");
            // Killed at its reset, also on a failure: until then it holds
            // our standard descriptors.
            auto program = std::make_unique<StartedProgram>(std::atoi(pid.c_str()));
            ASSERT_TRUE(program->Valid());
            std::vector<std::string> expected = LaunchTexts("Info: ");
            expected.push_back("Info: LaunchMediaExe: success");
            if (GetParam())
                expected.push_back("Info: WatchMediaExe: MediaExe pid " + pid +
                                   " is watched by its pid and start time (" + Utils::WstringToUtf8(NoPidfdText()) +
                                   ")");
            ASSERT_EQ(TakeTagged(), expected) << "the launch's records, how the program is watched last";
            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            ASSERT_TRUE(program->Running());
            EXPECT_EQ(0, m_endsTold.load(std::memory_order_relaxed)) << "told of a program that runs";
            program.reset(); // killed, and ended

            // The watch's looks are posted before the call that follows them.
            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            EXPECT_EQ(1, m_endsTold.load(std::memory_order_relaxed))
                << "ends told after the program's end and several watch periods";
            EXPECT_EQ(TakeTagged(), std::vector<std::string>{"Info: WatchMediaExe: MediaExe pid " + pid + " has ended"});
            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            EXPECT_EQ(1, m_endsTold.load(std::memory_order_relaxed));
        }

        // A program that cannot be watched at all, its start's own process
        // killed after it told the pid but before the start held the program
        // (by a pidfd, or without pidfds by its start time): one warning with
        // the reason, and nothing is told of it however long it runs.
        TEST_P(LauncherWatchTest, ProgramThatCannotBeWatchedIsWarnedOfWithTheReason)
        {
            if (!RunsHere())
                return;
            InstallRecorder();
            Platform::detail::SetDetachedMiddleHook(&TestSupport::RememberMiddleProcess);
            Platform::detail::SetDetachedStartHook(&TestSupport::KillMiddleProcessOnceItToldThePid);
            const bool launched = Launch();
            Platform::detail::SetDetachedStartHook(nullptr);
            Platform::detail::SetDetachedMiddleHook(nullptr);
            ASSERT_TRUE(launched);
            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            const pid_t pid = std::atoi(RecordField(record, "pid").c_str());
            ASSERT_GT(pid, 0);
            // Killed by its pid, for want of a watch: it waits to be killed,
            // so the pid is still its own.
            struct KillAtEnd
            {
                pid_t pid;
                ~KillAtEnd() { kill(pid, SIGKILL); }
            } const killAtEnd{pid};

            const std::string reason =
                GetParam() ? Utils::WstringToUtf8(NoPidfdText()) +
                                 "; its starting process ended before its start time was read"
                           : std::string("its starting process ended before its pidfd was opened");
            std::vector<std::string> expected = LaunchTexts("Info: ");
            expected.push_back("Info: LaunchMediaExe: success");
            expected.push_back("Warning: WatchMediaExe: MediaExe pid " + std::to_string(pid) + " cannot be watched (" +
                               reason + "): its end before it attaches goes unnoticed");
            EXPECT_EQ(TakeTagged(), expected);
            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            EXPECT_EQ(0, m_endsTold.load(std::memory_order_relaxed));
            EXPECT_EQ(TakeTagged(), std::vector<std::string>());
        }

        INSTANTIATE_TEST_SUITE_P(Pidfds, LauncherWatchTest, testing::Bool(), &PidfdsName);

        // The start's own process killed before it told the program's pid:
        // the start failed on its way, not for the program. The record says
        // why, the loop goes on, and the owner is told once, as of an end,
        // after the build: not from inside it.
        TEST_F(LauncherClockTest, StartThatLostThePidIsToldAsAnEndOnceAfterTheBuild)
        {
            InstallRecorder();
            Platform::detail::SetDetachedMiddleHook(&TestSupport::KillMiddleProcess);
            int toldInBuild = -1;
            const bool launched =
                Launch([this, &toldInBuild]() { toldInBuild = m_endsTold.load(std::memory_order_relaxed); });
            Platform::detail::SetDetachedMiddleHook(nullptr);
            ASSERT_TRUE(launched);
            EXPECT_EQ(0, toldInBuild);
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
            std::vector<std::string> expected = LaunchTexts("Info: ");
            expected.push_back("Error: LaunchMediaExe: cannot launch MediaExe: The program's pid was lost: its "
                               "starting process ended before telling it");
            ASSERT_EQ(TakeTagged(), expected);

            ASSERT_TRUE(m_ended.WaitOpen());
            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            EXPECT_EQ(1, m_endsTold.load(std::memory_order_relaxed));
            EXPECT_EQ(TakeTagged(), std::vector<std::string>());
        }

        // Its tell is the launcher's own: gone with the launcher.
        TEST_F(LauncherClockTest, StartThatLostThePidTellsNothingOnceTheLauncherIsGone)
        {
            InstallRecorder();
            Platform::detail::SetDetachedMiddleHook(&TestSupport::KillMiddleProcess);
            const bool launched = Launch([this]() { m_holder->m_launcher.reset(); });
            Platform::detail::SetDetachedMiddleHook(nullptr);
            ASSERT_TRUE(launched);

            m_clock.Advance(c_severalPeriodsMs);
            EXPECT_TRUE(LoopRuns());
            EXPECT_EQ(0, m_endsTold.load(std::memory_order_relaxed));
        }

        // The loader puts the plug-in's folders into LD_LIBRARY_PATH with
        // setenv after the host started: the program gets it as it is now.
        class LauncherLibraryPathTest : public BridgeLauncherTest,
                                        public testing::WithParamInterface<boost::optional<std::string>>
        {
        protected:
            LauncherLibraryPathTest() : BridgeLauncherTest({{"LD_LIBRARY_PATH", GetParam()}}) {}
        };

        TEST_P(LauncherLibraryPathTest, ProgramGetsTheHostsLibraryPathAsItIsNow)
        {
            const boost::optional<std::string>& value = GetParam();
            InstallRecorder();
            ASSERT_TRUE(Launch());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(record));
            StartedProgram program(std::atoi(RecordField(record, "pid").c_str()));
            EXPECT_EQ(RecordField(record, "LD_LIBRARY_PATH"), value.value_or("missing"));
        }

        INSTANTIATE_TEST_SUITE_P(LibraryPaths, LauncherLibraryPathTest,
                                 testing::Values(boost::none, std::string("X"), std::string("X:"),
                                                 std::string("X:/opt/sonvale/lib")));

        struct NoStartCase
        {
            const char* name;
            void (*prepare)(const fs::path& exe);
            // Tried to start: "launching" then "cannot launch"; otherwise
            // "cannot find" alone.
            bool tried;
        };

        void PrintTo(const NoStartCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        void WriteFile(const fs::path& file, const std::string& text, fs::perms perms)
        {
            std::ofstream(file.string()) << text;
            fs::permissions(file, perms);
        }

        const NoStartCase c_noStartCases[] = {
            {"missing", [](const fs::path&) {}, false},
            {"link to nothing", [](const fs::path& exe) { fs::create_symlink(exe.parent_path() / "none", exe); },
             false},
            {"directory", [](const fs::path& exe) { fs::create_directory(exe); }, false},
            {"file without the x bit",
             [](const fs::path& exe) { WriteFile(exe, "#!/bin/sh\n", fs::owner_read | fs::owner_write); }, false},
            {"fifo", [](const fs::path& exe) { ASSERT_EQ(mkfifo(exe.c_str(), 0700), 0); }, false},
            {"executable that is no program",
             [](const fs::path& exe) { WriteFile(exe, "no program here\n", fs::owner_all); }, true},
        };

        class LauncherNoStartTest : public BridgeLauncherTest, public testing::WithParamInterface<NoStartCase>
        {
        };

        TEST_P(LauncherNoStartTest, RecordsTheFailureOnceAndStopsTheLoop)
        {
            GetParam().prepare(m_install.Exe());
            ASSERT_TRUE(Launch());

            // Only the end of the loop destroys the thread's objects.
            EXPECT_TRUE(m_loopEnded.WaitOpen());
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
            const std::vector<std::string> texts = TakeTagged();
            if (GetParam().tried)
            {
                std::vector<std::string> expected = LaunchTexts("Info: ");
                expected.push_back("Error: LaunchMediaExe: cannot launch MediaExe: Cannot execute '" + ExeText() +
                                   "': " + std::strerror(ENOEXEC));
                EXPECT_EQ(texts, expected);
            }
            else
            {
                EXPECT_EQ(texts, (std::vector<std::string>{"Error: LaunchMediaExe: cannot find MediaExe file by path '" +
                                                           ExeText() + "'"}));
            }
        }

        INSTANTIATE_TEST_SUITE_P(Cases, LauncherNoStartTest, testing::ValuesIn(c_noStartCases));
    }
}
