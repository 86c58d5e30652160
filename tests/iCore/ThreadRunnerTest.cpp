#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Utils/Memory/VirtDestroy.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

// Message threads need the deferred initialisers; the iCore test binary runs
// them once in a global environment (MsgThreadTest.cpp).

namespace
{
    using namespace iCore;

    const int c_hangGuardMs = 20000; // only to fail instead of hanging

    using Journal = ThreadSafeLog;

    // Lives on the runner's message thread until the thread deletes it.
    class Resident : public MsgObject
    {
    public:
        Resident(MsgThread& t, Journal& journal) : MsgObject(t, OwnedByThread), m_journal(journal) {}
        ~Resident() override { m_journal.Add("~Resident"); }

    private:
        Journal& m_journal;
    };

    ThreadRunnerFuncProfile Profile(const std::string& name, int stopMode = 0)
    {
        ThreadRunnerFuncProfile p;
        p.m_name = name;
        p.m_stopMode = stopMode;
        p.m_priority = Platform::Thread::LowPriority;
        return p;
    }

    // A bounded wait for a flag set by another thread.
    bool WaitFlag(const std::atomic<bool>& flag)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_hangGuardMs);
        while (!flag.load(std::memory_order_acquire))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    struct InitRecord
    {
        Journal* m_journal = nullptr;
        std::string m_threadName;
        MsgThread* m_thread = nullptr;
        bool m_onThread = false;

        void Init(MsgThread& t)
        {
            m_thread = &t;
            m_onThread = t.InCurrentThreadContext();
            m_threadName = Platform::Thread::GetCurrentThreadName();
            new Resident(t, *m_journal);
            m_journal->Add("init");
        }
    };

    class ThreadRunnerNameTest : public testing::TestWithParam<std::string>
    {
    };

    TEST_P(ThreadRunnerNameTest, StartsAfterInitOnMessageThreadNamedUnderHostAndStopsIt)
    {
        const std::string name = GetParam();
        Journal journal;
        InitRecord record;
        record.m_journal = &journal;
        {
            ThreadRunnerFunc runner(Profile(name), boost::bind(&InitRecord::Init, &record, boost::placeholders::_1));
            // Written on the message thread before the constructor returned.
            EXPECT_EQ(journal.Items(), std::vector<std::string>{"init"});
            EXPECT_TRUE(record.m_onThread);
            EXPECT_THAT(runner.Name(), testing::StartsWith("Host" + name + "/"));
            EXPECT_THAT(record.m_threadName, testing::StartsWith(name + "/Host" + name + "/"));
            ASSERT_NE(record.m_thread, nullptr);
            EXPECT_TRUE(record.m_thread->IsRunning());
        }
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"init", "~Resident"}));
    }

    INSTANTIATE_TEST_SUITE_P(Names, ThreadRunnerNameTest, testing::Values("Bridge", "log-udp-sock"));

    // The thread of this process whose name (as the system keeps it, 15
    // bytes) starts with prefix; 0 when there is none.
    pid_t ThreadNamed(const std::string& prefix)
    {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::string name;
            std::getline(std::ifstream((entry.path() / "comm").string()), name);
            if (name.compare(0, prefix.size(), prefix) == 0)
                return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
        return 0;
    }

    TEST(ThreadRunnerTest, StopModeOneWaitsForMessageThreadToStopItself)
    {
        Journal journal;
        Gate mayStop;
        // The host has taken the stop request once the destructor waits and
        // the host sleeps after that; in this mode it then only waits for the
        // message thread's end.
        TestSupport::WhenBlocked watcher([&]() {
            EXPECT_TRUE(TestSupport::WaitUntilSleepsIn(ThreadNamed("HostSelfStop")));
            mayStop.Open();
        });
        {
            ThreadRunnerFunc runner(Profile("SelfStop", 1), [&](MsgThread& t) {
                new Resident(t, journal);
                journal.Add("init");
                // Holds the thread until the host waits; the message after
                // runs only if nothing stopped the thread meanwhile.
                MsgThreadFn(t, [&]() {
                    EXPECT_TRUE(mayStop.WaitOpen());
                    MsgThreadFn(t, [&]() {
                        journal.Add("stops itself");
                        t.Break();
                    });
                });
            });
            watcher.Announce();
        }
        journal.Add("destroyed");
        EXPECT_TRUE(watcher.Join());
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"init", "stops itself", "~Resident", "destroyed"}));
    }

    struct GatedInit
    {
        std::atomic<bool>* m_gate;
        std::atomic<bool>* m_ran;

        void operator()(MsgThread&) const
        {
            WaitFlag(*m_gate);
            m_ran->store(true, std::memory_order_release);
        }
    };

    TEST(ThreadRunnerTest, CreationTimeoutWithFlagReturnsAndLaterDestructionNeitherHangsNorFails)
    {
        std::atomic<bool> gate{false}; // release by the opener, acquire by the init function
        std::atomic<bool> ran{false};  // release by the init function, acquire by the test
        ThreadRunnerFuncProfile profile = Profile("Slow");
        profile.m_creationTimeoutMs = 20;
        bool timedOut = false;
        auto runner = std::make_unique<ThreadRunnerFunc>(profile, GatedInit{&gate, &ran}, &timedOut);
        EXPECT_TRUE(timedOut);
        // Destroyed while the init function still runs: the stop request must
        // wait for the host instead of being lost or hitting a missing event.
        // The init function ends only once the destructor waits.
        TestSupport::WhenBlocked opener([&gate]() { gate.store(true, std::memory_order_release); });
        opener.Announce();
        runner.reset();
        EXPECT_TRUE(opener.Join());
        EXPECT_TRUE(ran.load(std::memory_order_acquire));
    }

    TEST(ThreadRunnerTest, HeldInVirtDestroyHolderStopsAfterBeforeDestroyFunction)
    {
        Journal journal;
        InitRecord record;
        record.m_journal = &journal;
        using Holder = Utils::details::VirtDestroyHolder<ThreadRunnerFunc>;
        std::unique_ptr<Utils::IVirtualDestroy> holder(
            new Holder(boost::bind(&Journal::Add, &journal, std::string("before")), Profile("Bridge"),
                       boost::bind(&InitRecord::Init, &record, boost::placeholders::_1)));
        EXPECT_TRUE(record.m_thread->IsRunning());
        holder.reset();
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"init", "before", "~Resident"}));
    }

    void Nothing(MsgThread&) {}

    void Throws(MsgThread&)
    {
        throw std::runtime_error("init failed");
    }

    TEST(ThreadRunnerDeathTest, InitFunctionThatThrowsEndsProcess)
    {
        EXPECT_EXIT({ ThreadRunnerFunc r(Profile("Bad"), &Throws); }, testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location MsgThread::run(.|\n)*init failed");
    }

    TEST(ThreadRunnerDeathTest, TimeoutsMisuseAndEmptyFunctionAreFatal)
    {
        std::atomic<bool> never{false};
        std::atomic<bool> ran{false};
        ThreadRunnerFuncProfile slow = Profile("Slow");
        slow.m_creationTimeoutMs = 20;
        EXPECT_EXIT({ ThreadRunnerFunc r(slow, GatedInit{&never, &ran}); }, testing::KilledBySignal(SIGTERM),
                    FatalText("Creation timeout"));

        // stop mode 1 and nothing stops the message thread
        ThreadRunnerFuncProfile stuck = Profile("Stuck", 1);
        stuck.m_joinTimeoutMs = 20;
        EXPECT_EXIT({ ThreadRunnerFunc r(stuck, &Nothing); }, testing::KilledBySignal(SIGTERM),
                    FatalText("JoinThread() && \"Run timeout\""));

        EXPECT_EXIT(
            {
                ThreadRunnerFunc runner(Profile("Twice"), &Nothing);
                runner.JoinThread();
                runner.JoinThread();
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_threadJoined"));

        ThreadRunnerFuncProfile negative = Profile("Negative");
        negative.m_joinTimeoutMs = -1;
        EXPECT_EXIT({ ThreadRunnerFunc r(negative, &Nothing); }, testing::KilledBySignal(SIGTERM), FatalText("value >= 0"));

        EXPECT_EXIT({ ThreadRunnerFunc r(Profile("Empty"), ThreadRunnerFunc::RunFn()); }, testing::KilledBySignal(SIGTERM),
                    FatalText("m_runFn"));
    }

    TEST(ThreadRunnerTest, ZeroTimeoutMeansUnlimited)
    {
        EXPECT_EQ(ThreadRunnerFunc::Timeout(0, 0xFFFFFFFF), 0xFFFFFFFFu);
        EXPECT_EQ(ThreadRunnerFunc::Timeout(250, 0xFFFFFFFF), 250u);
    }
}
