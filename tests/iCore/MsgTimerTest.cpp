#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Platform/PlatformTime.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTemplates.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/TimerTestSupport.h"
#include "Support/Gate.h"
#include "Support/HoldMsgThread.h"
#include "Support/ManualTimers.h"

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    class MsgTimerTest : public testing::Test
    {
    protected:
        MsgTimerTest() : m_thread(NewThread("T")) {}

        // Runs fn on the thread with a fresh owner, deleted afterwards.
        void WithOwner(const std::function<void(Ticker&)>& fn)
        {
            RunOn(*m_thread, [&]() {
                Ticker owner(*m_thread);
                fn(owner);
            });
        }

        std::unique_ptr<MsgThread> m_thread;
    };

    struct WaitCase
    {
        Platform::dword start;
        Platform::dword interval;
        Platform::dword now;
        Platform::dword wait;
    };

    // The start tick is the start cut down to a whole millisecond: the start
    // itself may lie up to 1 ms later, so a timer is due one tick after its
    // interval has passed in ticks. A tick before the start (read by the timer
    // thread before the timer was started) is never due.
    TEST_F(MsgTimerTest, WaitTimeRoundsTheDueTickUpAndUsesUnsignedTickArithmeticAcrossTheWrap)
    {
        const WaitCase cases[] = {
            {1000, 100, 1000, 101},
            {1000, 100, 1060, 41},
            {1000, 100, 1100, 1},           // only the interval in ticks: may be early
            {1000, 100, 1101, 0},
            {1000, 1, 1000, 2},
            {1000, 1, 1001, 1},
            {1000, 1, 1002, 0},
            {0xFFFFFFF0u, 100, 0x10, 69},   // 32 ms elapsed across the wrap
            {0xFFFFFFF0u, 100, 0x54, 1},
            {0xFFFFFFF0u, 100, 0x55, 0},    // due after the wrap
            {0xFFFFFFFFu, 100, 0x64, 0},    // due tick rounded up across the wrap
            {1000, 100, 999, 102},          // a start ahead of now: the wait runs from the start
            {1000, 600000, 998, 600003},
            {5, 100, 0xFFFFFFFBu, 111},     // ahead across the wrap
            {1000, 100, 1000 + 0x7FFFFFFFu, 0}, // overdue by almost 2^31 ticks
        };
        WithOwner([&](Ticker& o) {
            for (const WaitCase& c : cases)
            {
                o.m_timer.SafeStart(c.start, c.interval, false);
                EXPECT_EQ(o.m_timer.GetWaitTime(c.now), c.wait) << c.start << " " << c.now;
                o.m_timer.SafeStop();
            }
            // A repeating timer fired 7 ms late restarts from the firing tick.
            o.m_timer.SafeStart(5000, 100, true);
            EXPECT_TRUE(o.m_timer.TryRestart(5107));
            EXPECT_EQ(o.m_timer.GetWaitTime(5107), 101u);
            o.m_timer.SafeStop();
            o.m_timer.SafeStart(5000, 100, false);
            EXPECT_FALSE(o.m_timer.TryRestart(5107));
            o.m_timer.SafeStop();
        });
    }

    TEST_F(MsgTimerTest, IntervalOutsideOneToFifteenDaysThrows)
    {
        WithOwner([&](Ticker& o) {
            for (Platform::dword bad : {0u, 1296000001u})
            {
                try
                {
                    o.m_timer.Start(bad, false);
                    ADD_FAILURE() << bad;
                }
                catch (const ESS::Exception& e)
                {
                    EXPECT_NE(std::string(e.what()).find("Bad iCore::MsgTimer interval: " + std::to_string(bad)),
                              std::string::npos)
                        << e.what();
                }
            }
            for (Platform::dword good : {1u, 1296000000u})
            {
                o.m_timer.Start(good, false);
                o.m_timer.Stop();
            }
            EXPECT_FALSE(o.m_timer.Enabled());
        });
    }

    TEST_F(MsgTimerTest, OneShotFiresOnceAndRepeatingUntilStopped)
    {
        Ticker* once = nullptr;
        Ticker* rep = nullptr;
        RunOn(*m_thread, [&]() {
            once = new Ticker(*m_thread);
            rep = new Ticker(*m_thread);
            once->m_timer.Start(2, false);
            rep->m_timer.Start(2, true);
            EXPECT_TRUE(rep->m_timer.Enabled());
            EXPECT_TRUE(rep->m_timer.Repeated());
        });
        ASSERT_TRUE(WaitFor([&]() { return rep->Fired() >= 5; }));
        EXPECT_EQ(once->Fired(), 1);
        RunOn(*m_thread, [&]() {
            EXPECT_FALSE(once->m_timer.Enabled());
            rep->m_timer.Stop();
            EXPECT_FALSE(rep->m_timer.Enabled());
        });
        // Drains anything queued before the stop.
        RunOn(*m_thread, []() {});
        const int atStop = rep->Fired();
        PassMarkerTimer(*m_thread);
        EXPECT_EQ(rep->Fired(), atStop);
        EXPECT_EQ(once->Fired(), 1);
        RunOn(*m_thread, [&]() {
            delete once;
            delete rep;
        });
    }

    // Notes what Enabled() reads at the moment a firing is posted: the timer
    // thread posts with its list locked, so that is the firing's own state.
    // Opens m_posted once a firing is queued.
    class PostWatcher : public Ticker
    {
    public:
        using Ticker::Ticker;

        // The timer thread opens m_posted under its lock, which stopping
        // takes: Open has returned before m_posted goes.
        ~PostWatcher() override { m_timer.Stop(); }

        void PutMsgInQueue(MsgBase* pMsg) override
        {
            (m_timer.Enabled() ? m_enabledAtPost : m_disabledAtPost).fetch_add(1);
            Ticker::PutMsgInQueue(pMsg);
            m_posted.Open();
        }

        std::atomic<int> m_enabledAtPost{0};
        std::atomic<int> m_disabledAtPost{0};
        Gate m_posted;
    };

    // On the thread: its queue's dump once the firings of its timers due
    // within 2 ms are posted. A marker due after them is posted after them;
    // deleting it moves what other threads posted into the local queue
    // (dropping the marker's firing), which the dump shows.
    std::string QueueAfterDueFirings(MsgThread& t)
    {
        {
            PostWatcher marker(t);
            marker.m_timer.Start(2, false);
            EXPECT_TRUE(marker.m_posted.WaitOpen());
        }
        std::string dump;
        t.GetMsgQueueDebugInfo(dump, 100);
        return dump;
    }

    // How many lines of a queue's dump name a message of type T.
    template <class T>
    int Queued(const std::string& dump)
    {
        const std::string line = std::string(": ") + typeid(T).name() + "\n";
        int count = 0;
        for (std::size_t at = dump.find(line); at != std::string::npos; at = dump.find(line, at + 1))
            ++count;
        return count;
    }

    // Enabled() is read from any thread: a repeating timer must not read as
    // stopped while it fires, nor a one-shot as running once it has fired.
    TEST_F(MsgTimerTest, EnabledHoldsThroughTheFiringOfARepeatingTimerOnly)
    {
        PostWatcher* once = nullptr;
        PostWatcher* rep = nullptr;
        RunOn(*m_thread, [&]() {
            once = new PostWatcher(*m_thread);
            rep = new PostWatcher(*m_thread);
            once->m_timer.Start(1, false);
            rep->m_timer.Start(1, true);
        });
        ASSERT_TRUE(rep->WaitFired(5));
        ASSERT_TRUE(once->WaitFired(1));
        RunOn(*m_thread, [&]() { rep->m_timer.Stop(); });
        EXPECT_EQ(rep->m_disabledAtPost.load(), 0);
        EXPECT_GE(rep->m_enabledAtPost.load(), 5);
        EXPECT_EQ(once->m_enabledAtPost.load(), 0);
        EXPECT_EQ(once->m_disabledAtPost.load(), 1);
        RunOn(*m_thread, [&]() {
            delete once;
            delete rep;
        });
    }

    TEST_F(MsgTimerTest, StopAfterFiringStillDeliversTheQueuedEvent)
    {
        PostWatcher* o = nullptr;
        RunOn(*m_thread, [&]() {
            o = new PostWatcher(*m_thread);
            o->m_timer.Start(1, false);
            // The timer fires and queues its event while this message runs.
            EXPECT_TRUE(o->m_posted.WaitOpen());
            o->m_timer.Stop();
        });
        RunOn(*m_thread, []() {});
        EXPECT_EQ(o->Fired(), 1);
        RunOn(*m_thread, [&]() { delete o; });
    }

    // The ticks are read on the owner's thread, which starts the timer; the
    // timer's start lies between the ticks read around each start.
    TEST_F(MsgTimerTest, RestartTakesTheNewIntervalFromTheRestartsTick)
    {
        WithOwner([&](Ticker& o) {
            o.m_timer.Start(600000, true);
            const Platform::dword afterFirst = Platform::GetSystemTickCount();
            while (Platform::GetSystemTickCount() == afterFirst)
            {
            }
            const Platform::dword beforeRestart = Platform::GetSystemTickCount();
            o.m_timer.Start(300000, false);
            const Platform::dword now = Platform::GetSystemTickCount();
            EXPECT_FALSE(o.m_timer.Repeated());
            // Due one tick after the new interval has passed since the restart.
            const Platform::dword wait = o.m_timer.GetWaitTime(now);
            EXPECT_LE(wait, 300001u);
            EXPECT_GE(wait, 300001u - (now - beforeRestart));
            o.m_timer.Stop();
        });
    }

    // Measures every firing of its timer on the monotonic clock against the
    // moment just before the start: the k-th firing of a repeating timer is
    // due k intervals after its start, a one-shot timer (re-armed from its
    // handler) one interval after its latest start.
    class EarlyProbe : public MsgObject
    {
    public:
        EarlyProbe(MsgThread& t, Platform::dword intervalMs, bool repeated, int firings)
            : MsgObject(t, OwnedByCreator), m_timer(this, &EarlyProbe::OnTimer), m_interval(intervalMs),
              m_repeated(repeated), m_firings(firings)
        {
        }

        void Arm()
        {
            m_start = std::chrono::steady_clock::now();
            m_timer.Start(m_interval, m_repeated);
        }

        void OnTimer(MsgTimerT<int>*)
        {
            const auto now = std::chrono::steady_clock::now();
            ++m_count;
            const auto elapsed = now - m_start;
            const auto due = std::chrono::milliseconds(m_interval) * (m_repeated ? m_count : 1);
            if (elapsed < due)
            {
                ++m_early;
                m_worstUs = std::min<std::int64_t>(
                    m_worstUs, std::chrono::duration_cast<std::chrono::microseconds>(elapsed - due).count());
            }
            if (m_count == m_firings)
            {
                m_timer.Stop();
                m_done.Ready();
            }
            else if (!m_repeated)
            {
                Arm();
            }
        }

        MsgTimerT<int> m_timer;
        Utils::ThreadSyncEvent m_done{false};
        // Its thread only until m_done; then the test's.
        int m_early = 0;
        std::int64_t m_worstUs = 0; // most negative (elapsed - due)

    private:
        const Platform::dword m_interval;
        const bool m_repeated;
        const int m_firings;
        int m_count = 0;
        std::chrono::steady_clock::time_point m_start;
    };

    struct EarlyCase
    {
        Platform::dword intervalMs;
        bool repeated;
        int firings;
    };

    // Never early is a guarantee, not a likelihood: ticks are whole
    // milliseconds, and a timer started late in one must still wait its
    // whole interval. A 1 ms repeating timer on another thread keeps the
    // timer thread waking at every tick.
    TEST_F(MsgTimerTest, NeverFiresBeforeItsIntervalBesideAOneMillisecondTimer)
    {
        std::unique_ptr<MsgThread> other(NewThread("O"));
        Ticker* beside = nullptr;
        RunOn(*other, [&]() {
            beside = new Ticker(*other);
            beside->m_timer.Start(1, true);
        });
        const EarlyCase cases[] = {
            {1, false, 300},
            {2, false, 200},
            {5, false, 150},
            {1, true, 300},
            {5, true, 150},
        };
        for (const EarlyCase& c : cases)
        {
            EarlyProbe* p = nullptr;
            RunOn(*m_thread, [&]() {
                p = new EarlyProbe(*m_thread, c.intervalMs, c.repeated, c.firings);
                p->Arm();
            });
            ASSERT_TRUE(p->m_done.Wait(20000));
            EXPECT_EQ(p->m_early, 0) << c.intervalMs << " ms " << (c.repeated ? "repeated" : "one-shot")
                                     << ": earliest by " << -p->m_worstUs << " us";
            RunOn(*m_thread, [&]() { delete p; });
        }
        RunOn(*other, [&]() { delete beside; });
    }

    // Deleting a timer's owner (and so the timer) while the timer thread is
    // about to fire: the event is either never posted or removed unrun (a run
    // event would hit a freed owner; the sanitizers and the reference count
    // of the owner catch that).
    TEST_F(MsgTimerTest, DeletingOwnerRacingTheFiringIsSafe)
    {
        for (int i = 0; i < 200; ++i)
        {
            Ticker* o = nullptr;
            RunOn(*m_thread, [&]() {
                o = new Ticker(*m_thread);
                o->m_timer.Start(1, (i % 2) == 0);
            });
            BusyFor(i % 3);
            RunOn(*m_thread, [&]() {
                if (i % 4 == 1)
                    o->m_timer.Stop();
                delete o;
            });
        }
        // A second thread's timer meanwhile keeps the timer thread firing:
        // each owner is deleted only after the timer thread fired the busy
        // timer while that owner's timer was listed. The busy timer re-arms
        // from its handler, so firing n + 1 follows the handling of firing n:
        // the second firing counted after the start came after the start.
        std::unique_ptr<MsgThread> other(NewThread("O"));
        Ticker* busy = nullptr;
        RunOn(*other, [&]() {
            busy = new Ticker(*other);
            busy->RearmFromHandler(1);
            busy->m_timer.Start(1, false);
        });
        for (int i = 0; i < 200; ++i)
        {
            Ticker* o = nullptr;
            RunOn(*m_thread, [&]() {
                o = new Ticker(*m_thread);
                o->m_timer.Start(1, true);
            });
            const int seen = busy->Fired();
            ASSERT_TRUE(busy->WaitFired(seen + 2)) << i;
            RunOn(*m_thread, [&]() { delete o; });
        }
        RunOn(*other, [&]() { delete busy; });
    }

    // A fired one-shot timer reads as idle while the timer thread may still be
    // cloning its event: rebinding at that moment must not free the event
    // under the timer thread (the sanitizers catch it).
    TEST_F(MsgTimerTest, RebindingRightAfterOneShotFiringIsSafe)
    {
        RunOn(*m_thread, [&]() {
            Ticker o(*m_thread);
            for (int i = 0; i < 200; ++i)
            {
                o.m_timer.Start(1, false);
                while (o.m_timer.Enabled())
                    std::this_thread::yield();
                o.m_timer.BindEvent(MsgObject::CreateMsg(&o, &Ticker::OnTimer, &o.m_timer, true));
            }
        });
    }

    TEST(MsgTimerDeathTest, MisuseIsFatal)
    {
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    Ticker o(*t);
                    o.m_timer.getTag();
                });
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_tagEmpty"));
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    Ticker o(*t);
                    // Repeating: running however late the rebind comes.
                    o.m_timer.Start(1000, true);
                    o.m_timer.BindEvent(MsgObject::CreateMsg(&o, &Ticker::OnTimer, &o.m_timer, true));
                });
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_active"));
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    Ticker o(*t);
                    o.m_timer.SafeStop();
                    o.m_timer.GetWaitTime(0);
                });
            },
            testing::KilledBySignal(SIGTERM), FatalText("m_active"));
    }

    // An owner whose timer outlives it: the timer is still listed when the
    // owner's destruction reaches the timer thread.
    class LeakyOwner : public MsgObject
    {
    public:
        explicit LeakyOwner(MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(new MsgTimerT<int>(this, &LeakyOwner::OnTimer)) {}
        void OnTimer(MsgTimerT<int>*) {}
        MsgTimerT<int>* m_timer; // deliberately never deleted
    };

    TEST(MsgTimerDeathTest, DestroyingOwnerOfListedTimerIsFatal)
    {
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    LeakyOwner* o = new LeakyOwner(*t);
                    o->m_timer->Start(100000, false);
                    delete o;
                });
            },
            testing::KilledBySignal(SIGTERM), FatalText("!blockEvent"));
    }

    // ---------------------------------------------------------- delayed calls

    class Delayed : public MsgObject
    {
    public:
        explicit Delayed(MsgThread& t) : MsgObject(t, OwnedByCreator) {}

        void Hit(std::string what)
        {
            if (!getMsgThread().InCurrentThreadContext())
                what += " off-thread";
            m_hits.Add(what);
        }

        std::vector<std::string> Hits() { return m_hits.Items(); }

    private:
        ThreadSafeLog m_hits;
    };

    // A thread whose timers run on a clock the test moves.
    class DelayedCallTest : public testing::Test
    {
    protected:
        TestSupport::ManualTimers m_clock; // before the thread, which it serves
        std::unique_ptr<MsgThread> m_thread{NewThread("T")};
    };

    // The calls run in the order they fall due, not in the order they were
    // asked for; a post's delay starts when the post runs. The post is held
    // on the thread while the clock passes 60 ms: counted from the call it
    // would come before "late", counted from its run it comes after.
    TEST_F(DelayedCallTest, RunOnTheObjectsThreadInDueOrderAndAPostsDelayStartsWhenItRuns)
    {
        Delayed* d = nullptr;
        RunOn(*m_thread, [&]() {
            d = new Delayed(*m_thread);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("late")), 120, false);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("early")), 10, false);
        });
        {
            const auto release = std::make_shared<Gate>();
            // Also on a failed assertion: the held thread must run to go.
            const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
            ASSERT_TRUE(TestSupport::HoldMsgThread(*m_thread, release));
            d->PutFunctor(boost::bind(&Delayed::Hit, d, std::string("posted")), 60, false);
            // "early" falls due; its firing is queued behind the post.
            m_clock.Advance(70);
        }
        ASSERT_TRUE(WaitFor([&]() { return d->Hits().size() == 1; }));
        // "late" at 120 ms, "posted" at 70 + 60 ms.
        m_clock.Advance(130);
        ASSERT_TRUE(WaitFor([&]() { return d->Hits().size() == 3; }));
        EXPECT_EQ(d->Hits(), (std::vector<std::string>{"early", "late", "posted"}));
        RunOn(*m_thread, [&]() { delete d; });
    }

    TEST_F(MsgTimerTest, RepeatedDelayedCallRunsUntilItsObjectIsDeleted)
    {
        Delayed* d = nullptr;
        RunOn(*m_thread, [&]() {
            d = new Delayed(*m_thread);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("tick")), 2, true);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("never")), 100000, false);
        });
        ASSERT_TRUE(WaitFor([&]() { return d->Hits().size() >= 4; }));
        RunOn(*m_thread, [&]() {
            for (const std::string& h : d->Hits())
                EXPECT_EQ(h, "tick");
            delete d;
        });
    }

    TEST_F(MsgTimerTest, PendingDelayedCallsDieWithTheirObject)
    {
        std::atomic<int> ran{0};
        int deletedWithFiringQueued = 0; // the thread's while a RunOn runs
        for (int i = 0; i < 100; ++i)
        {
            RunOn(*m_thread, [&]() {
                Delayed* d = new Delayed(*m_thread);
                d->RunDelayed([&ran]() { ran.fetch_add(1, std::memory_order_relaxed); }, 1, true);
                // Every other one goes while its first firing may be on its
                // way, the others with a firing queued.
                if (i % 2 == 1 && QueueAfterDueFirings(*m_thread).rfind("Total messages in quick queue 0\n", 0) != 0)
                    ++deletedWithFiringQueued;
                delete d;
            });
        }
        RunOn(*m_thread, []() {});
        EXPECT_EQ(deletedWithFiringQueued, 50);
        EXPECT_EQ(ran.load(), 0);
    }

    // ---------------------------------------------------------- MsgTimerEx

    class MsgTimerExTest : public MsgTimerTest
    {
    public:
        void Count() { m_calls.fetch_add(1, std::memory_order_relaxed); }

    protected:
        MsgTimerExTest()
        {
            RunOn(*m_thread, [&]() { m_timer.reset(new MsgTimerEx(*m_thread)); });
        }
        ~MsgTimerExTest() override
        {
            RunOn(*m_thread, [&]() { m_timer.reset(); });
        }

        int Calls() const { return m_calls.load(std::memory_order_relaxed); }

        std::unique_ptr<MsgTimerEx> m_timer;
        std::atomic<int> m_calls{0}; // relaxed: polled by the test
    };

    TEST_F(MsgTimerExTest, OneShotCallsOnceRepeatingUntilStopped)
    {
        RunOn(*m_thread, [&]() { m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 2, false); });
        ASSERT_TRUE(WaitFor([&]() { return Calls() == 1; }));
        PassMarkerTimer(*m_thread);
        EXPECT_EQ(Calls(), 1);

        RunOn(*m_thread, [&]() { m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 2, true); });
        ASSERT_TRUE(WaitFor([&]() { return Calls() >= 5; }));
        RunOn(*m_thread, [&]() {
            m_timer->Stop();
            m_timer->Stop();
        });
        const int atStop = Calls();
        PassMarkerTimer(*m_thread);
        EXPECT_EQ(Calls(), atStop);
    }

    TEST_F(MsgTimerExTest, StopWithoutRunDoesNothing)
    {
        RunOn(*m_thread, [&]() {
            m_timer->Stop();
            m_timer->Stop();
        });
        EXPECT_EQ(Calls(), 0);
    }

    // A run's firing as it waits in its thread's queue.
    using RunFiring = MsgParam<MsgTimerEx::Impl*, void (MsgTimerEx::Impl::*)(MsgTimerT<int>*), MsgTimerT<int>*>;

    TEST_F(MsgTimerExTest, StopInsideFunctorSuppressesEventsAlreadyQueued)
    {
        int queuedAtStop = 0; // the thread's until stopped opens
        Gate stopped;
        auto fn = [&]() {
            Count();
            if (Calls() > 1)
                return;
            // The run restarted before this call: its next firing is due within 2 ms.
            queuedAtStop = Queued<RunFiring>(QueueAfterDueFirings(*m_thread));
            m_timer->Stop();
            stopped.Open();
        };
        RunOn(*m_thread, [&]() { m_timer->Start(fn, 1, true); });
        ASSERT_TRUE(stopped.WaitOpen());
        // Handled after what was queued at the stop.
        RunOn(*m_thread, []() {});
        EXPECT_GE(queuedAtStop, 1);
        EXPECT_EQ(Calls(), 1);
    }

    TEST_F(MsgTimerExTest, StartInsideFunctorReplacesTheRun)
    {
        std::vector<std::string> calls; // the thread itself only
        boost::function<void()> second = [&calls]() { calls.push_back("second"); };
        boost::function<void()> first = [&, second]() {
            calls.push_back("first");
            m_timer->Start(second, 5, false);
        };
        RunOn(*m_thread, [&]() { m_timer->Start(first, 1, true); });
        ASSERT_TRUE(WaitFor([&]() {
            bool done = false;
            RunOn(*m_thread, [&]() { done = calls.size() >= 2; });
            return done;
        }));
        PassMarkerTimer(*m_thread);
        RunOn(*m_thread, [&]() { EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"})); });
    }

    TEST_F(MsgTimerExTest, BadIntervalThrowsAfterStoppingThePreviousRun)
    {
        RunOn(*m_thread, [&]() {
            m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 5, true);
            EXPECT_THROW(m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 0, true), ESS::Exception);
        });
        PassMarkerTimer(*m_thread);
        EXPECT_EQ(Calls(), 0);
    }

    TEST(MsgTimerExDeathTest, UseOffItsThreadIsFatal)
    {
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                MsgTimerEx* timer = nullptr;
                RunOn(*t, [&]() { timer = new MsgTimerEx(*t); });
                timer->Stop();
            },
            testing::KilledBySignal(SIGTERM), FatalText("getMsgThread().InCurrentThreadContext()"));
    }
}
