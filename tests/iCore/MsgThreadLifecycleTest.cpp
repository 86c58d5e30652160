#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "Platform/Types.h"
#include "Utils/Threads/AtomicInt.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/TimerTestSupport.h"
#include "iCore/TimerThread.h"

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    TEST(MsgThreadLifecycleTest, ThreadStoppedRemovesOnlyThatThreadsTimersAndCountsThem)
    {
        std::unique_ptr<MsgThread> a(NewThread("A"));
        std::unique_ptr<MsgThread> b(NewThread("B"));
        Ticker* fast = nullptr;
        Ticker* slow = nullptr;
        Ticker* other = nullptr;
        RunOn(*a, [&]() {
            fast = new Ticker(*a);
            slow = new Ticker(*a);
            fast->m_timer.Start(2, true);
            slow->m_timer.Start(600000, false);
        });
        RunOn(*b, [&]() {
            other = new Ticker(*b);
            other->m_timer.Start(2, true);
        });
        TimerThread* timers = dynamic_cast<TimerThread*>(a->GetTimerManager());
        ASSERT_NE(timers, nullptr);

        EXPECT_EQ(timers->ThreadStopped(*a), 2);
        EXPECT_FALSE(fast->m_timer.Enabled());
        EXPECT_FALSE(slow->m_timer.Enabled());
        EXPECT_TRUE(other->m_timer.Enabled());

        // Events fired before the removal are queued ahead of this call.
        RunOn(*a, []() {});
        const int fastAtRemoval = fast->Fired();
        const int otherAtRemoval = other->Fired();
        ASSERT_TRUE(WaitFor([&]() { return other->Fired() >= otherAtRemoval + 5; }));
        RunOn(*a, []() {});
        EXPECT_EQ(fast->Fired(), fastAtRemoval);

        RunOn(*a, [&]() {
            delete fast;
            delete slow;
        });
        RunOn(*b, [&]() { delete other; });
    }

    // Non-strict model: an object may outlive the loop without failing the
    // leak check, so its timer is still listed when the loop ends.
    TEST(MsgThreadLifecycleTest, TimersOfObjectsAliveWhenTheLoopEndsStopWithIt)
    {
        std::unique_ptr<MsgThread> t(new MsgThread("T", Platform::Thread::NormalPriority, true, 1));
        Ticker* ticker = nullptr;
        RunOn(*t, [&]() {
            ticker = new Ticker(*t);
            ticker->m_timer.Start(1, true);
        });
        ASSERT_TRUE(WaitFor([&]() { return ticker->Fired() >= 3; }));
        t->BreakAndWait();
        EXPECT_FALSE(ticker->m_timer.Enabled());
        // A timer still listed would fire into the stopped thread before a
        // later one fires elsewhere: the stopped thread refuses the event,
        // fatal "PutMsgInQueue failed for owner".
        {
            std::unique_ptr<MsgThread> other(NewThread("O"));
            PassMarkerTimer(*other);
        }
        delete ticker; // non-strict: off the thread once its loop has ended
        // The last message thread: the timer thread ends here and finds its list empty.
        t.reset();
    }

    // A timer no message thread's object owns, so no stopping thread takes it off.
    class ProbeTimer : public IMsgTimer
    {
    public:
        explicit ProbeTimer(std::string name) : m_name(std::move(name)) {}

        void SafeStop() override {}
        void SafeStart(Platform::dword now, Platform::dword intervalMs, bool) override
        {
            m_start = now;
            m_interval = intervalMs;
        }
        Platform::dword GetWaitTime(Platform::dword now) override
        {
            const Platform::dword elapsed = now - m_start;
            return elapsed >= m_interval ? 0 : m_interval - elapsed;
        }
        bool Process(Platform::dword now, bool force) override { return force || GetWaitTime(now) == 0; }
        bool TryRestart(Platform::dword) override { return false; }
        void NotifyMsgObjectDestroyed(MsgObjectBase*) override {}
        bool StopByThread(MsgThread&) override { return false; }
        std::string DebugInfo() const override { return m_name; }

    private:
        std::string m_name;
        Platform::dword m_start = 0;    // under the timer thread's lock
        Platform::dword m_interval = 0; // under the timer thread's lock
    };

    TEST(MsgThreadLifecycleDeathTest, TimersStillListedWhenTheLastMessageThreadEndsAreFatal)
    {
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> a(NewThread("A"));
                std::unique_ptr<MsgThread> b(NewThread("B"));
                ProbeTimer late("probe-late");
                ProbeTimer early("probe-early");
                a->GetTimerManager()->TimerStart(&late, 600000, false);
                a->GetTimerManager()->TimerStart(&early, 300000, false);
                a.reset();
                std::fprintf(stderr, "[first thread gone]\n");
                b.reset();
                std::_Exit(0);
            },
            testing::KilledBySignal(SIGTERM),
            "\\[first thread gone\\]\n.*" + FatalText("Timer list not empty on exit:\nprobe-early\nprobe-late\n"));
    }

    class Counter : public MsgObject
    {
    public:
        Counter(MsgThread& t, Utils::AtomicBool& flag) : MsgObject(t, OwnedByCreator), m_flag(flag) {}

        void Hit()
        {
            if (m_flag.Get(std::memory_order_acquire))
                m_sawFlag.store(true, std::memory_order_relaxed);
            m_hits.fetch_add(1, std::memory_order_relaxed);
        }
        void PostHits(int n)
        {
            for (int i = 0; i < n; ++i)
                PutFunctor(boost::bind(&Counter::Hit, this));
        }

        std::atomic<int> m_hits{0};        // relaxed: published by the flag's release
        std::atomic<bool> m_sawFlag{false}; // relaxed: published by the flag's release

    private:
        Utils::AtomicBool& m_flag;
    };

    TEST(MsgThreadLifecycleTest, ReadyForDeleteFlagIsSetOnlyAfterEverythingQueuedBeforeHasRun)
    {
        for (bool fromOwnThread : {true, false})
        {
            SCOPED_TRACE(fromOwnThread ? "posted on the thread" : "posted from another thread");
            std::unique_ptr<MsgThread> t(NewThread("T"));
            Utils::AtomicBool flag; // release by the task, acquire by readers
            Counter* counter = nullptr;
            RunOn(*t, [&]() { counter = new Counter(*t, flag); });
            auto request = [&]() {
                counter->PostHits(10);
                counter->AsyncSetReadyForDeleteFlag(flag);
            };
            if (fromOwnThread)
            {
                RunOn(*t, [&]() {
                    request();
                    EXPECT_FALSE(flag.Get(std::memory_order_acquire));
                });
            }
            else
            {
                request();
            }
            ASSERT_TRUE(WaitFor([&]() { return flag.Get(std::memory_order_acquire); }));
            EXPECT_EQ(counter->m_hits.load(std::memory_order_relaxed), 10);
            EXPECT_FALSE(counter->m_sawFlag.load(std::memory_order_relaxed));
            RunOn(*t, [&]() { delete counter; });
        }
    }

    TEST(MsgThreadLifecycleTest, ReadyForDeleteFlagStaysUnsetWhenTheThreadStopsFirst)
    {
        Utils::AtomicBool flag; // release by the task, acquire by readers
        {
            std::unique_ptr<MsgThread> t(NewThread("T"));
            RunOn(*t, [&]() {
                Counter counter(*t, flag);
                counter.AsyncSetReadyForDeleteFlag(flag);
                t->Break();
            });
        }
        EXPECT_FALSE(flag.Get(std::memory_order_acquire));
    }
}
