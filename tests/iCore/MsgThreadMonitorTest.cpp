/*
 * Checks what MsgThreadMonitor::OnMonitoringError leaves on disk: one text file beside the
 * executable, holding the thread's queue dump and then any report of its profiler. ExeDir
 * redirects the executable's path into a temporary folder first, so the tests can read the file
 * back with ReadAll and compare it as a whole. Queue content comes from PostTick, whose message
 * types recur every three posts, so a dump entry can be checked against its position. The last
 * test runs the monitor in a child process where the folder refuses writes, and expects neither a
 * file nor an exception.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <gtest/gtest.h>

#include "Utils/App/ExeName.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadMonitor.h"
#include "iCore/TimerTestSupport.h"
#include "Support/ChildScratchDir.h"
#include "Support/ScopedTempDir.h"

namespace MonitorTest
{
    namespace
    {
        namespace fs = std::filesystem;
        using namespace iCore;
        using TimerTest::RunOn;

        // Must equal the name the monitor writes. The unwritable-folder test expects the file to
        // be absent, so it would not notice a mismatch; the dump tests would.
        const char* const c_dumpName = "ThreadMonitorCrushInfo.txt";

        // Gives the messages a destination. It is owned by its creator, so a test deletes it
        // itself, on the object's thread and before that thread ends.
        class Target : public MsgObject
        {
        public:
            explicit Target(MsgThread& t) : MsgObject(t, OwnedByCreator) {}
        };

        // Three message types, so that an entry shows where it came from.
        template <int N>
        struct Tick
        {
            // Empty on purpose: only the type counts, as the dump prints type names.
            void operator()() const {}
        };

        // Yields the text the dump prints for a Tick<N> message, whatever the compiler calls that
        // type. The message is created but never queued, so it has to be deleted here.
        template <int N>
        std::string MsgName(Target& target)
        {
            MsgBase* p = target.CreateFunctorMsg(Tick<N>());
            const std::string name = typeid(*p).name();
            delete p;
            return name;
        }

        // A template argument cannot come from a run-time index, hence the switch. The order has
        // to match names[i % 3] in the test: message 24 is a Tick<0>, message 25 a Tick<1>.
        void PostTick(Target& target, int i)
        {
            switch (i % 3)
            {
            case 0:
                target.PutFunctor(Tick<0>());
                break;
            case 1:
                target.PutFunctor(Tick<1>());
                break;
            default:
                target.PutFunctor(Tick<2>());
                break;
            }
        }

        // Makes the executable's path point into a temporary folder, once per
        // process (the record cannot be set twice).
        fs::path ExeDir()
        {
            static ScopedTempDir s_dir;
            // Initialized after s_dir, which the lambda reads; a static initializer runs once
            // however often ExeDir is called.
            static const bool s_init = []() {
                const std::string app = (s_dir.Path() / "app").string();
                std::ofstream(app) << "";
                std::string arg = app;
                char* argv[] = {&arg[0], nullptr};
                Utils::ExeName::Init(1, argv, "{", "}");
                return true;
            }();
            (void)s_init;
            return fs::path(s_dir.Path().string());
        }

        // A file that is missing reads as an empty string, so a dump that was not written shows up
        // as a failed comparison.
        std::string ReadAll(const fs::path& file)
        {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        TEST(MsgThreadMonitorTest, DumpShowsHeadAndTailOfALongQueueAndALaterDumpReplacesIt)
        {
            const fs::path dump = ExeDir() / c_dumpName;
            fs::remove(dump);
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            Target* target = nullptr;
            RunOn(t, [&]() { target = new Target(t); });
            const std::string names[3] = {MsgName<0>(*target), MsgName<1>(*target), MsgName<2>(*target)};

            // Posting and dumping share one message: the loop is busy with it, so none of the 40
            // ticks can run before the dump is taken.
            RunOn(t, [&]() {
                for (int i = 0; i < 40; ++i)
                    PostTick(*target, i);
                MsgThreadMonitor::OnMonitoringError(t);
            });
            // Of 40 messages the first 16 (0 to 15) and the last 16 (24 to 39) are listed; the 8
            // between them, 16 to 23, become the "(...)" line.
            std::string expected = "Total messages in quick queue 40\nList, from head to tail:\n";
            for (int i = 0; i < 16; ++i)
                expected += std::to_string(i) + ": " + names[i % 3] + "\n";
            expected += "(...)\n";
            for (int i = 24; i < 40; ++i)
                expected += std::to_string(i) + ": " + names[i % 3] + "\n";
            // The dump is one entry of the file, followed by a line end.
            EXPECT_EQ(ReadAll(dump), expected + "\n");

            // This message queues behind the 40 ticks, so they have run and the count is 0. Had
            // the file been appended to, the first dump would still stand in front.
            RunOn(t, [&]() { MsgThreadMonitor::OnMonitoringError(t); });
            EXPECT_EQ(ReadAll(dump), "Total messages in quick queue 0\nList, from head to tail:\n\n");

            RunOn(t, [&]() { delete target; });
            fs::remove(dump);
        }

        // Counts the messages it sees; reports a given text.
        class CountingProfiler : public IMsgProcessorProfiler
        {
        public:
            explicit CountingProfiler(std::string report) : m_report(std::move(report)) {}

            void BeforeMsg(const MsgHolder&) override { m_before.fetch_add(1, std::memory_order_relaxed); }
            void AfterMsg(const MsgHolder&) override { m_after.fetch_add(1, std::memory_order_relaxed); }
            void Report(std::string& out) override { out = m_report; }

            std::atomic<int> m_before{0}; // relaxed: read once the thread has answered
            std::atomic<int> m_after{0};

        private:
            const std::string m_report;
        };

        TEST(MsgThreadMonitorTest, ReportOfTheThreadsProfilerFollowsTheDumpAfterABlankLine)
        {
            struct Case
            {
                const char* report;
                const char* tail; // after the dump
            };
            // The tail starts after the dump's own final line end. An empty report adds no
            // separator, just the line end that closes the entry.
            const Case cases[] = {
                {"3 slow messages\nlongest 40 ms", "\n\n3 slow messages\nlongest 40 ms\n"},
                {"", "\n"}, // nothing to say: the dump alone
            };
            const fs::path dump = ExeDir() / c_dumpName;
            for (const Case& c : cases)
            {
                fs::remove(dump);
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                EXPECT_EQ(t.GetProfiler(), nullptr);
                // The raw pointer stays for reading the counters after ownership moves to the
                // thread; it is used only while t is alive.
                auto* profiler = new CountingProfiler(c.report);
                RunOn(t, [&]() { t.SetProfiler(std::unique_ptr<IMsgProcessorProfiler>(profiler)); });
                EXPECT_EQ(t.GetProfiler(), profiler);
                // Three messages through the loop give the lower bound checked below. It is no
                // exact count, because a dump requested from another thread is made by the loop
                // too.
                for (int i = 0; i < 3; ++i)
                    RunOn(t, []() {});
                // Off the thread, as for a thread found stuck.
                MsgThreadMonitor::OnMonitoringError(t);
                const std::string emptyDump = "Total messages in quick queue 0\nList, from head to tail:\n";
                EXPECT_EQ(ReadAll(dump), emptyDump + c.tail) << c.report;
                // The thread's processor showed it each later message, start and end.
                EXPECT_GE(profiler->m_after.load(), 3);
                EXPECT_EQ(profiler->m_before.load(), profiler->m_after.load());
            }
            fs::remove(dump);
        }

        TEST(MsgThreadMonitorDeathTest, ProfilerIsSetOnItsThreadAndOnce)
        {
            EXPECT_EXIT(
                {
                    MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                    t.SetProfiler(std::unique_ptr<IMsgProcessorProfiler>(new CountingProfiler("")));
                },
                testing::KilledBySignal(SIGTERM), FatalText("InCurrentThreadContext()"));
            EXPECT_EXIT(
                {
                    MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                    RunOn(t, [&]() {
                        // This first call is accepted, so the expected text can only come from the
                        // second.
                        t.SetProfiler(std::unique_ptr<IMsgProcessorProfiler>(new CountingProfiler("")));
                        t.SetProfiler(std::unique_ptr<IMsgProcessorProfiler>(new CountingProfiler("")));
                    });
                },
                testing::KilledBySignal(SIGTERM), FatalText("!m_profiler"));
        }

        // Root writes anywhere: gives up the override of write permissions
        // and keeps the one of search permissions, so that a folder on the
        // way (a private TMPDIR) stays reachable.
        bool DropWriteOverride()
        {
            // A zero pid in the header means the calling thread. The current sets are read first
            // and written back with one bit changed, so the other capabilities stay as they were.
            __user_cap_header_struct header{};
            header.version = _LINUX_CAPABILITY_VERSION_3;
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            if (::syscall(SYS_capget, &header, data) != 0)
                return false;
            // CAP_DAC_OVERRIDE is 1, so this is word 0, mask 2. Clearing it in the permitted set
            // as well keeps it from being raised again.
            data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
            data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].permitted &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
            return ::syscall(SYS_capset, &header, data) == 0;
        }

        // A death-test child: 0 when the monitor left no file and threw nothing.
        [[noreturn]] void MonitorInUnwritableFolder(const fs::path& app)
        {
            std::string arg = app.string();
            char* argv[] = {&arg[0], nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
            // Has to precede the creation of t: capabilities belong to a thread, and a new thread
            // inherits those of its creator. Exit codes 2, 3 and 4 tell the failing steps apart.
            if (!DropWriteOverride())
                std::_Exit(2);
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            try
            {
                MsgThreadMonitor::OnMonitoringError(t);
            }
            catch (...)
            {
                std::_Exit(3);
            }
            std::_Exit(fs::exists(app.parent_path() / c_dumpName) ? 4 : 0);
        }

        TEST(MsgThreadMonitorTest, UnwritableFolderGetsNoFileAndNoError)
        {
            ChildScratchDir scratch("MSG_THREAD_MONITOR_TEST_DIR", "MsgThreadMonitorTest");
            const fs::path dir = scratch.Path();
            const fs::path app = dir / "app";
            // Only the owner prepares the folder, and the file comes first: once write permission
            // is gone, nothing can be created there without the override.
            if (scratch.Owner())
            {
                std::ofstream(app) << "";
                // Readable and searchable by all, writable by nobody without
                // the override.
                fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            }
            EXPECT_EXIT(MonitorInUnwritableFolder(app), testing::ExitedWithCode(0), "");
            EXPECT_FALSE(fs::exists(dir / c_dumpName));
            fs::permissions(dir, fs::perms::owner_all); // to be removed
        }
    }
}
