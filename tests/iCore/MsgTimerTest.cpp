#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/TimerTestSupport.h"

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

    TEST_F(MsgTimerTest, WaitTimeUsesUnsignedTickArithmeticAcrossTheWrap)
    {
        const WaitCase cases[] = {
            {1000, 100, 1000, 100},
            {1000, 100, 1060, 40},
            {1000, 100, 1100, 0},
            {1000, 100, 1101, 0},
            {0xFFFFFFF0u, 100, 0x10, 68},   // 32 ms elapsed across the wrap
            {0xFFFFFFF0u, 100, 0x54, 0},    // due after the wrap
            {1000, 100, 999, 0},            // a start ahead of now counts as due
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
            EXPECT_EQ(o.m_timer.GetWaitTime(5107), 100u);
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
        BusyFor(30);
        RunOn(*m_thread, []() {});
        EXPECT_EQ(rep->Fired(), atStop);
        EXPECT_EQ(once->Fired(), 1);
        RunOn(*m_thread, [&]() {
            delete once;
            delete rep;
        });
    }

    TEST_F(MsgTimerTest, StopAfterFiringStillDeliversTheQueuedEvent)
    {
        Ticker* o = nullptr;
        RunOn(*m_thread, [&]() {
            o = new Ticker(*m_thread);
            o->m_timer.Start(1, false);
            // The timer fires and queues its event while this message runs.
            BusyFor(50);
            o->m_timer.Stop();
        });
        RunOn(*m_thread, []() {});
        EXPECT_EQ(o->Fired(), 1);
        RunOn(*m_thread, [&]() { delete o; });
    }

    TEST_F(MsgTimerTest, RestartMovesTheStartTick)
    {
        Ticker* o = nullptr;
        RunOn(*m_thread, [&]() {
            o = new Ticker(*m_thread);
            o->m_timer.Start(150, false);
        });
        // Restarted again and again before it is due: it never fires.
        for (int i = 0; i < 10; ++i)
        {
            BusyFor(20);
            RunOn(*m_thread, [&]() { o->m_timer.Start(150, false); });
        }
        EXPECT_EQ(o->Fired(), 0);
        ASSERT_TRUE(WaitFor([&]() { return o->Fired() == 1; }));
        RunOn(*m_thread, [&]() { delete o; });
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
        // A second thread's timers meanwhile keep the timer thread busy.
        std::unique_ptr<MsgThread> other(NewThread("O"));
        Ticker* busy = nullptr;
        RunOn(*other, [&]() {
            busy = new Ticker(*other);
            busy->m_timer.Start(1, true);
        });
        for (int i = 0; i < 200; ++i)
        {
            Ticker* o = nullptr;
            RunOn(*m_thread, [&]() {
                o = new Ticker(*m_thread);
                o->m_timer.Start(1, true);
            });
            RunOn(*m_thread, [&]() { delete o; });
        }
        RunOn(*other, [&]() {
            EXPECT_GT(busy->Fired(), 0);
            delete busy;
        });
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
                    o.m_timer.Start(1000, false);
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

    TEST_F(MsgTimerTest, DelayedCallsRunOnTheObjectsThreadInDueOrder)
    {
        Delayed* d = nullptr;
        RunOn(*m_thread, [&]() {
            d = new Delayed(*m_thread);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("late")), 120, false);
            d->RunDelayed(boost::bind(&Delayed::Hit, d, std::string("early")), 10, false);
        });
        // Posted from another thread: the delay starts when the post runs.
        d->PutFunctor(boost::bind(&Delayed::Hit, d, std::string("posted")), 60, false);
        ASSERT_TRUE(WaitFor([&]() { return d->Hits().size() == 3; }));
        EXPECT_EQ(d->Hits(), (std::vector<std::string>{"early", "posted", "late"}));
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
        for (int i = 0; i < 100; ++i)
        {
            RunOn(*m_thread, [&]() {
                Delayed* d = new Delayed(*m_thread);
                d->RunDelayed([&ran]() { ran.fetch_add(1, std::memory_order_relaxed); }, 1, true);
                BusyFor(i % 3);
                delete d;
            });
        }
        RunOn(*m_thread, []() {});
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
        BusyFor(30);
        RunOn(*m_thread, []() {});
        EXPECT_EQ(Calls(), 1);

        RunOn(*m_thread, [&]() { m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 2, true); });
        ASSERT_TRUE(WaitFor([&]() { return Calls() >= 5; }));
        RunOn(*m_thread, [&]() {
            m_timer->Stop();
            m_timer->Stop();
        });
        const int atStop = Calls();
        BusyFor(30);
        RunOn(*m_thread, []() {});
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

    TEST_F(MsgTimerExTest, StopInsideFunctorSuppressesEventsAlreadyQueued)
    {
        auto fn = [this]() {
            Count();
            // Further firings of this 1 ms run queue up meanwhile.
            BusyFor(30);
            m_timer->Stop();
        };
        RunOn(*m_thread, [&]() { m_timer->Start(fn, 1, true); });
        ASSERT_TRUE(WaitFor([&]() { return Calls() >= 1; }));
        BusyFor(50);
        RunOn(*m_thread, []() {});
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
        BusyFor(30);
        RunOn(*m_thread, [&]() { EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"})); });
    }

    TEST_F(MsgTimerExTest, BadIntervalThrowsAfterStoppingThePreviousRun)
    {
        RunOn(*m_thread, [&]() {
            m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 5, true);
            EXPECT_THROW(m_timer->Start(boost::bind(&MsgTimerExTest::Count, this), 0, true), ESS::Exception);
        });
        BusyFor(40);
        RunOn(*m_thread, []() {});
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
