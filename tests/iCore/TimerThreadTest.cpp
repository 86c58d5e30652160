#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/PlatformTime.h"
#include "Utils/Threads/ThreadNames.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/TimerThread.h"
#include "iCore/TimerTestSupport.h"
#include "Support/FatalRace.h"
#include "Support/Gate.h"

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    bool TimerThreadAlive()
    {
        return Utils::ThreadNames::Instance().OwnInfo().find("iCore::TimerThread") != std::string::npos;
    }

    TEST(TimerThreadTest, LivesFromFirstMessageThreadToLastAndRestartsAfterwards)
    {
        ASSERT_FALSE(TimerThreadAlive());
        std::unique_ptr<MsgThread> a(NewThread("A"));
        std::unique_ptr<MsgThread> b(NewThread("B"));
        ASSERT_TRUE(WaitFor(&TimerThreadAlive));
        ITimerManager* shared = a->GetTimerManager();
        EXPECT_EQ(shared, b->GetTimerManager());
        a.reset();
        EXPECT_TRUE(TimerThreadAlive());
        b.reset();
        // Deleted with the last user: its body has ended by now.
        EXPECT_FALSE(TimerThreadAlive());
        std::unique_ptr<MsgThread> c(NewThread("C"));
        ASSERT_NE(c->GetTimerManager(), nullptr);
        EXPECT_TRUE(WaitFor(&TimerThreadAlive));
    }

    // Holds timers started with it back until every one is listed, then
    // lets them fall due: however slowly the test runs, none fires before
    // the last is started.
    class Lead
    {
    public:
        explicit Lead(ITimerManager& manager) : m_manager(manager) {}

        const std::atomic<Platform::dword>* Get() const { return &m_ms; }

        // Wakes the timer thread to take the dropped lead into account.
        void Drop()
        {
            m_ms.store(0, std::memory_order_relaxed);
            ThreadSafeLog unused;
            FixedDueTimer wake(m_manager, "wake", 0, unused);
            m_manager.TimerStop(&wake);
        }

    private:
        ITimerManager& m_manager;
        std::atomic<Platform::dword> m_ms{3600000};
    };

    TEST(TimerThreadTest, FiresInDueOrderAndEqualWaitsLastStartedFirst)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        ITimerManager* manager = t->GetTimerManager();
        ThreadSafeLog fired;
        Lead lead(*manager);
        const Platform::dword now = Platform::GetSystemTickCount();
        FixedDueTimer late(*manager, "late", now + 300, fired, lead.Get());
        FixedDueTimer first(*manager, "first", now + 100, fired, lead.Get());
        FixedDueTimer second(*manager, "second", now + 100, fired, lead.Get());
        FixedDueTimer middle(*manager, "middle", now + 200, fired, lead.Get());
        manager->TimerStart(&late, 300, false);
        manager->TimerStart(&first, 100, false);
        manager->TimerStart(&second, 100, false);
        manager->TimerStart(&middle, 200, false);
        lead.Drop();
        ASSERT_TRUE(WaitFor([&]() { return fired.Items().size() == 4; }));
        EXPECT_EQ(fired.Items(), (std::vector<std::string>{"second", "first", "middle", "late"}));
    }

    TEST(TimerThreadTest, StoppedTimerNeverFires)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        ITimerManager* manager = t->GetTimerManager();
        ThreadSafeLog fired;
        Lead lead(*manager);
        const Platform::dword now = Platform::GetSystemTickCount();
        FixedDueTimer stopped(*manager, "stopped", now + 50, fired, lead.Get());
        FixedDueTimer marker(*manager, "marker", now + 150, fired, lead.Get());
        manager->TimerStart(&stopped, 50, false);
        manager->TimerStart(&marker, 150, false);
        manager->TimerStop(&stopped);
        lead.Drop();
        ASSERT_TRUE(WaitFor([&]() { return !fired.Items().empty(); }));
        EXPECT_EQ(fired.Items(), (std::vector<std::string>{"marker"}));
    }

    std::vector<std::string> g_dateTexts;

    void RecordDateChange(std::string text)
    {
        g_dateTexts.push_back(text);
    }

    TimerThreadProfile RecordingProfile(int threshold)
    {
        TimerThreadProfile p;
        p.m_dateChangeThresholdMs = threshold;
        p.m_onDateChange = Utils::MethodBindArg<std::string>(
            std::make_shared<Utils::MethodBindArg<std::string>::CallFreeFn>(&RecordDateChange));
        return p;
    }

    struct DateCase
    {
        const char* name;
        int threshold;
        TimerClockSample prev;
        TimerClockSample now;
        bool changed;
    };

    TimerClockSample Sample(Platform::dword tick, Platform::dword wall)
    {
        TimerClockSample s;
        s.m_tick = tick;
        s.m_wallMs = wall;
        return s;
    }

    TEST(TimerThreadTest, DateChangeIsAWallClockStepBackAgainstTheMonotonicTick)
    {
        const DateCase cases[] = {
            {"back 5001", 5000, Sample(1000, 100000), Sample(1000, 94999), true},
            {"back exactly 5000", 5000, Sample(1000, 100000), Sample(1000, 95000), false},
            {"forward an hour", 5000, Sample(1000, 100000), Sample(2000, 3700000), false},
            {"wall stalls while the tick runs on", 5000, Sample(1000, 100000), Sample(7001, 100000), true},
            {"normal pass", 5000, Sample(1000, 100000), Sample(2000, 101000), false},
            {"both counters wrap", 5000, Sample(0xFFFFFF00u, 0xFFFFFF00u), Sample(0x100, 0x100), false},
            {"step back across the wall wrap", 5000, Sample(10, 0x1000), Sample(20, 0xFFFFE000u), true},
            {"detection off", 0, Sample(1000, 100000), Sample(1000, 10), false},
        };
        for (const DateCase& c : cases)
        {
            g_dateTexts.clear();
            EXPECT_EQ(TimerThread::DetectDateChanged(RecordingProfile(c.threshold), c.prev, c.now), c.changed)
                << c.name;
            if (c.changed)
            {
                ASSERT_EQ(g_dateTexts.size(), 1u) << c.name;
                EXPECT_EQ(g_dateTexts[0], "TimerThread data changed; prev " + std::to_string(c.prev.m_wallMs) +
                                              "; curr " + std::to_string(c.now.m_wallMs))
                    << c.name;
            }
            else
            {
                EXPECT_TRUE(g_dateTexts.empty()) << c.name;
            }
        }
    }

    // Any new profile, not only the default one, comes with the do-nothing
    // callback bound; a profile whose callback was cleared still detects.
    TEST(TimerThreadTest, DefaultProfileDetectsBeyondFiveSecondsAndIgnoresTheText)
    {
        TimerThreadProfile unbound;
        unbound.m_onDateChange = Utils::MethodBindArg<std::string>();
        const TimerThreadProfile profiles[] = {TimerThread::GetDefaultProfile(), TimerThreadProfile(), unbound};
        for (const TimerThreadProfile& p : profiles)
        {
            EXPECT_EQ(p.m_dateChangeThresholdMs, 5000);
            EXPECT_TRUE(TimerThread::DetectDateChanged(p, Sample(0, 10000), Sample(0, 0)));
        }
        EXPECT_TRUE(profiles[0].m_onDateChange.IsBound());
        EXPECT_TRUE(profiles[1].m_onDateChange.IsBound());
        EXPECT_EQ(GetMaxMessageTimeMs(), 0);
    }

    // ------------------------------------------ the date-change callback and the lock

    std::atomic<std::int64_t> g_wallStepBackMs{0}; // how far the test's wall clock lags the system's
    ITimerManager* g_callbackManager = nullptr;
    IMsgTimer* g_callbackTimer = nullptr;
    Utils::ThreadSyncEvent* g_callbackDone = nullptr;
    std::atomic<bool> g_callbackSignalled{false};

    Platform::dword SteppedWallClock()
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return static_cast<Platform::dword>(ms - g_wallStepBackMs.load());
    }

    // Has the timer thread's next pass see the wall clock step back 10 s
    // against the monotonic tick, with callback as the date-change callback.
    // False when no pass came (a safety net).
    bool StepTheDateBack(TimerThread& timerThread, void (*callback)(std::string))
    {
        TimerThreadProfile profile;
        profile.m_onDateChange = Utils::MethodBindArg<std::string>(
            std::make_shared<Utils::MethodBindArg<std::string>::CallFreeFn>(callback));
        timerThread.SetProfile(profile);
        TimerClockSample::SetWallClock(&SteppedWallClock);
        // Once a pass has fired this timer, that pass's clock sample, taken
        // before the step, is what the next pass compares with.
        ThreadSafeLog fired;
        FixedDueTimer passed(timerThread, "passed", Platform::GetSystemTickCount(), fired);
        timerThread.TimerStart(&passed, 1, false);
        if (!WaitFor([&]() { return !fired.Items().empty(); }))
            return false;
        g_wallStepBackMs = 10000;
        // Wakes the loop for its next pass.
        timerThread.SetProfile(profile);
        return true;
    }

    void StartAndStopATimer(std::string)
    {
        g_callbackManager->TimerStart(g_callbackTimer, 600000, false);
        g_callbackManager->TimerStop(g_callbackTimer);
        if (!g_callbackSignalled.exchange(true))
            g_callbackDone->Ready();
    }

    // In a child process: a callback that waits for the timer lock would hang
    // it, and the safety-net alarm turns that into a failure.
    TEST(TimerThreadDeathTest, DateChangeCallbackMayStartAndStopTimers)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                std::unique_ptr<MsgThread> t(NewThread("T"));
                auto* timerThread = dynamic_cast<TimerThread*>(t->GetTimerManager());
                ASSERT_NE(timerThread, nullptr);
                {
                    ThreadSafeLog fired;
                    FixedDueTimer idle(*timerThread, "idle", Platform::GetSystemTickCount() + 600000, fired);
                    Utils::ThreadSyncEvent done(false);
                    g_callbackManager = timerThread;
                    g_callbackTimer = &idle;
                    g_callbackDone = &done;
                    ASSERT_TRUE(StepTheDateBack(*timerThread, &StartAndStopATimer));
                    if (!done.Wait(20000))
                        std::_Exit(2);
                }
                t.reset();
                TimerClockSample::SetWallClock(nullptr);
                std::fprintf(stderr, "[callback started and stopped a timer]\n");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "\\[callback started and stopped a timer\\]");
    }

    // Timers that a date-change callback has a message thread start, and the
    // callback's end.
    struct LateStart
    {
        MsgThread* m_thread = nullptr;
        TimerTest::Ticker* m_long = nullptr;
        TimerTest::Ticker* m_marker = nullptr;
        std::atomic<bool> m_called{false};
        Gate m_done;
    };
    LateStart* g_lateStart = nullptr;

    // Works until the tick has moved on from the one the loop read before
    // calling it, then has the message thread start its timers.
    void StartTimersAfterATick(std::string)
    {
        LateStart& s = *g_lateStart;
        if (s.m_called.exchange(true))
            return;
        const Platform::dword entry = Platform::GetSystemTickCount();
        while (Platform::GetSystemTickCount() == entry)
        {
        }
        RunOn(*s.m_thread, [&s]() {
            s.m_long->m_timer.Start(600000, false);
            s.m_marker->m_timer.Start(1, false);
        });
        s.m_done.Open();
    }

    // The loop reads the tick, lets go of its lock for the date-change check
    // and then fires against that tick: timers started meanwhile start later
    // than it and wait their whole interval all the same.
    TEST(TimerThreadTest, TimerStartedWhileTheDateChangeCallbackRunsWaitsItsWholeInterval)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        auto* timerThread = dynamic_cast<TimerThread*>(t->GetTimerManager());
        ASSERT_NE(timerThread, nullptr);
        LateStart s;
        s.m_thread = t.get();
        RunOn(*t, [&]() {
            s.m_long = new TimerTest::Ticker(*t);
            s.m_marker = new TimerTest::Ticker(*t);
        });
        // Also when a safety net ends the test early.
        struct CleanUp
        {
            LateStart& m_s;
            ~CleanUp()
            {
                TimerClockSample::SetWallClock(nullptr);
                g_wallStepBackMs = 0;
                RunOn(*m_s.m_thread, [this]() {
                    delete m_s.m_long;
                    delete m_s.m_marker;
                });
                g_lateStart = nullptr;
            }
        } cleanUp{s};
        g_lateStart = &s;
        ASSERT_TRUE(StepTheDateBack(*timerThread, &StartTimersAfterATick));
        ASSERT_TRUE(s.m_done.WaitOpen());
        // The marker fires in the pass that ran the callback or a later one;
        // a due long timer comes after it in the list, in the same pass.
        ASSERT_TRUE(s.m_marker->WaitFired(1));
        RunOn(*t, [&]() {
            // Takes the timer lock: that pass has ended.
            s.m_marker->m_timer.Stop();
            EXPECT_TRUE(s.m_long->m_timer.Enabled());
        });
        // Handles any event queued before the check.
        RunOn(*t, [&]() {
            EXPECT_EQ(s.m_long->Fired(), 0);
            EXPECT_EQ(s.m_marker->Fired(), 1);
        });
    }

    // Owner of a repeating timer that counts its firings on its own thread.
    class Ticker : public MsgObject
    {
    public:
        explicit Ticker(MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(this, &Ticker::OnTimer) {}

        void OnTimer(MsgTimerT<int>*)
        {
            if (!getMsgThread().InCurrentThreadContext())
                m_wrongThread.store(true, std::memory_order_relaxed);
            m_count.fetch_add(1, std::memory_order_relaxed);
        }

        MsgTimerT<int> m_timer;
        std::atomic<int> m_count{0};             // relaxed: polled by the test
        std::atomic<bool> m_wrongThread{false};  // relaxed: read after the thread is joined
    };

    TEST(TimerThreadTest, TimersOfObjectsOnTwoThreadsFireOnTheirOwnThreads)
    {
        std::unique_ptr<MsgThread> a(NewThread("A"));
        std::unique_ptr<MsgThread> b(NewThread("B"));
        Ticker* ta = nullptr;
        Ticker* tb = nullptr;
        RunOn(*a, [&]() {
            ta = new Ticker(*a);
            ta->m_timer.Start(3, true);
        });
        RunOn(*b, [&]() {
            tb = new Ticker(*b);
            tb->m_timer.Start(5, true);
        });
        EXPECT_TRUE(WaitFor([&]() { return ta->m_count.load() >= 5 && tb->m_count.load() >= 5; }));
        bool wrongThread = false;
        RunOn(*a, [&]() {
            wrongThread |= ta->m_wrongThread.load();
            delete ta;
        });
        RunOn(*b, [&]() {
            wrongThread |= tb->m_wrongThread.load();
            delete tb;
        });
        EXPECT_FALSE(wrongThread);
    }
}
