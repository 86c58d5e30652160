#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <boost/bind/bind.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/ExceptionHooks.h"
#include "Platform/PlatformTime.h"
#include "Platform/TypeName.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/MsgTimer.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/TimerTestSupport.h"
#include "iCore/TimerThread.h"
#include "Support/FatalRace.h"
#include "Support/Gate.h"

// Errors reported by the timer side: an owner that refuses a fired event, a
// functor timer whose functor throws, and the freeze watchdog.

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    // Longer than any expected report; only keeps a death test's child alive.
    const int c_outliveMs = 20000;

    class RefusingOwner : public MsgObject
    {
    public:
        explicit RefusingOwner(MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(this, &RefusingOwner::OnTimer) {}

        void PutMsgInQueue(MsgBase* pMsg) override
        {
            delete pMsg;
            throw std::runtime_error("queue closed for the test");
        }
        void OnTimer(MsgTimerT<int>*) {}

        MsgTimerT<int> m_timer;
    };

    TEST(MsgTimerErrorDeathTest, OwnerRefusingAFiredEventIsFatalWithItsTypeAndTheError)
    {
        const std::string owner = Platform::FormatTypeidName(typeid(RefusingOwner).name());
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    RefusingOwner* o = new RefusingOwner(*t);
                    o->m_timer.Start(1, false);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(c_outliveMs));
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("PutMsgInQueue failed for owner " + owner + "\nqueue closed for the test"));
    }

    // Its description, built where the thread's fatal report reads it (after
    // the functor's stack has unwound), shows what the timer left queued.
    class FunctorError : public std::exception
    {
    public:
        explicit FunctorError(MsgThread& t) : m_thread(t) {}

        const char* what() const noexcept override
        {
            if (m_text.empty())
            {
                std::string dump;
                m_thread.GetMsgQueueDebugInfo(dump, 10);
                m_text = "functor failed\n" + dump;
            }
            return m_text.c_str();
        }

    private:
        MsgThread& m_thread;
        mutable std::string m_text; // the throwing thread only
    };

    void ThrowFunctorError(MsgThread* t)
    {
        throw FunctorError(*t);
    }

    struct FunctorErrorCase
    {
        bool repeated;
        int intervalMs;
        const char* queued; // regex of the queue left behind
    };

    TEST(MsgTimerErrorDeathTest, FunctorExceptionEndsProcessAndOneShotRunIsStillCleanedUp)
    {
        const FunctorErrorCase cases[] = {
            // The dead one-shot run's cleanup is queued: a call of the timer
            // itself (a run's event would name MsgTimerEx::Impl).
            {false, 5, "quick queue 1\nList, from head to tail:\n0: [^\n]*MsgTimerExE"},
            // A repeating run stays alive: nothing to clean up. Its next
            // firings are all a held-up thread may have taken in by then.
            {true, 1000, "quick queue [0-9]+\nList, from head to tail:\n([0-9]+: [^\n]*MsgTimerEx4ImplE[^\n]*\n|\\(\\.\\.\\.\\)\n)*'"},
        };
        for (const FunctorErrorCase& c : cases)
        {
            EXPECT_EXIT(
                {
                    std::unique_ptr<MsgThread> t(NewThread("T"));
                    RunOn(*t, [&]() {
                        MsgTimerEx* timer = new MsgTimerEx(*t);
                        timer->Start(boost::bind(&ThrowFunctorError, t.get()), c.intervalMs, c.repeated);
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(c_outliveMs));
                },
                testing::KilledBySignal(SIGTERM),
                std::string(">>>\nHalt on unexpected exception at location MsgThread::run\n"
                            "Exception type '[^']*FunctorError' info 'functor failed\nTotal messages in ") +
                    c.queued)
                << (c.repeated ? "repeated" : "one-shot");
        }
    }

    // ---------------------------------------------------------- watchdog

    // The default services with a freeze limit for every message thread.
    class WatchdogServices : public IMsgThreadServices
    {
    public:
        explicit WatchdogServices(int maxMsgTimeMs) : m_maxMsgTimeMs(maxMsgTimeMs) {}

        std::unique_ptr<ITimerThreadLink> AttachTimerThread(MsgThreadActivity& activity) override
        {
            return std::unique_ptr<ITimerThreadLink>(new TimerThreadUser(activity, m_maxMsgTimeMs));
        }
        std::unique_ptr<IDelayTimer> CreateDelayTimer(MsgObject& owner) override
        {
            return TimerThreadServices().CreateDelayTimer(owner);
        }
        std::unique_ptr<IMsgTaskPool> CreateTaskPool(MsgThread& thread, int maxWorkers,
                                                     Platform::Thread::Priority priority) override
        {
            return TimerThreadServices().CreateTaskPool(thread, maxWorkers, priority);
        }

    private:
        int m_maxMsgTimeMs;
    };

    // Installed for one scope; only while no message thread exists.
    class ServicesScope
    {
    public:
        explicit ServicesScope(IMsgThreadServices& services) { SetMsgThreadServices(&services); }
        ~ServicesScope() { SetMsgThreadServices(nullptr); }
        ServicesScope(const ServicesScope&) = delete;
        ServicesScope& operator=(const ServicesScope&) = delete;
    };

    class Freezer : public MsgObject
    {
    public:
        explicit Freezer(MsgThread& t) : MsgObject(t, OwnedByCreator) {}

        // Stays on one message, as a stuck thread would.
        void Freeze(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    };

    // Freezes the thread for ms in one message posted from outside, and waits
    // until the thread is free again.
    void FreezeThread(MsgThread& t, int ms)
    {
        Freezer* f = nullptr;
        RunOn(t, [&]() { f = new Freezer(t); });
        f->PutMsg(f, &Freezer::Freeze, ms, false);
        RunOn(t, [&]() { delete f; });
    }

    const std::string c_frozenMsgType =
        std::string("Msg ") + typeid(Freezer*).name() + " param " + typeid(int).name();

    TEST(MsgTimerErrorDeathTest, WatchdogReportsAThreadStuckInOneMessageWithTheMessageType)
    {
        EXPECT_EXIT(
            {
                WatchdogServices services(200);
                ServicesScope scope(services);
                std::unique_ptr<MsgThread> t(NewThread("T"));
                FreezeThread(*t, c_outliveMs);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Watchdog for thread!! " + c_frozenMsgType));
    }

    // Counts watchdog reports and lets the process live on; opens m_reported
    // at the first, noting the tick then.
    class SuppressingHook : public ESS::ExceptionHook
    {
    public:
        void Hook(const ESS::BaseException* e) override
        {
            if (e->Message().rfind(L"Watchdog for thread!! ", 0) != 0)
                return;
            if (m_reports.fetch_add(1, std::memory_order_relaxed) == 0)
            {
                m_firstReportTick.store(Platform::GetSystemTickCount(), std::memory_order_relaxed);
                m_reported.Open();
            }
            throw TimerThread::SuppressWatchdogException(L"suppressed by the test", ESS_LOCATION);
        }

        std::atomic<int> m_reports{0};                    // relaxed: read after the thread is joined
        std::atomic<Platform::dword> m_firstReportTick{0}; // relaxed: the gate orders it
        Gate m_reported;
    };

    // Starts and stops a timer when shown a watchdog report, then lets the
    // process live on: a hook run by the timer thread must find its lock free.
    class TimerTouchingHook : public ESS::ExceptionHook
    {
    public:
        TimerTouchingHook(ITimerManager& manager, IMsgTimer& timer, Utils::ThreadSyncEvent& done)
            : m_manager(manager), m_timer(timer), m_done(done)
        {
        }

        void Hook(const ESS::BaseException* e) override
        {
            if (e->Message().rfind(L"Watchdog for thread!! ", 0) != 0)
                return;
            m_manager.TimerStart(&m_timer, 600000, false);
            m_manager.TimerStop(&m_timer);
            if (!m_signalled.exchange(true))
                m_done.Ready();
            throw TimerThread::SuppressWatchdogException(L"suppressed by the test", ESS_LOCATION);
        }

    private:
        ITimerManager& m_manager;
        IMsgTimer& m_timer;
        Utils::ThreadSyncEvent& m_done;
        std::atomic<bool> m_signalled{false};
    };

    class HeldFreezer : public MsgObject
    {
    public:
        explicit HeldFreezer(MsgThread& t) : MsgObject(t, OwnedByCreator) {}

        // Stays on one message until released (or a bound meant only to stop hangs).
        void Freeze(Utils::ThreadSyncEvent* release) { release->Wait(c_outliveMs); }
    };

    // A thread held in one message for as long as it lives: made once the
    // thread is inside it, it releases the thread when it goes.
    class HeldFreeze
    {
    public:
        explicit HeldFreeze(MsgThread& t) : m_thread(t)
        {
            RunOn(t, [this]() { m_freezer = new HeldFreezer(m_thread); });
            m_freezer->PutFunctor([this]() {
                m_entered.Open();
                m_freezer->Freeze(&m_release);
            });
            EXPECT_TRUE(m_entered.WaitOpen());
        }

        ~HeldFreeze()
        {
            m_release.Ready();
            RunOn(m_thread, [this]() { delete m_freezer; });
        }

        HeldFreeze(const HeldFreeze&) = delete;
        HeldFreeze& operator=(const HeldFreeze&) = delete;

    private:
        MsgThread& m_thread;
        HeldFreezer* m_freezer = nullptr;
        Gate m_entered;
        Utils::ThreadSyncEvent m_release{false};
    };

    // Returns once the watchdog has looked at the threads in a pass that
    // began after the tick `after`, and that pass has made its reports. A
    // marker due a watchdog period after it fires in a pass that looks
    // itself unless one between did (the watchdog looks when its period has
    // passed since it last looked); a second marker, due at once, fires only
    // in a later pass, which follows that pass's reports.
    void PassWatchdogAfter(ITimerManager& manager, Platform::dword after)
    {
        ThreadSafeLog fired;
        FixedDueTimer period(manager, "period", after + 1000, fired);
        manager.TimerStart(&period, 1000, false);
        ASSERT_TRUE(WaitFor([&]() { return fired.Items().size() == 1; }));
        FixedDueTimer next(manager, "next", Platform::GetSystemTickCount(), fired);
        manager.TimerStart(&next, 1, false);
        ASSERT_TRUE(WaitFor([&]() { return fired.Items().size() == 2; }));
    }

    TEST(MsgTimerErrorTest, DefaultServicesNeverReportAFrozenThread)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        const HeldFreeze frozen(*t);
        // Two passes of the watchdog see the same message.
        const Platform::dword frozenBy = Platform::GetSystemTickCount();
        PassWatchdogAfter(*t->GetTimerManager(), frozenBy);
        PassWatchdogAfter(*t->GetTimerManager(), Platform::GetSystemTickCount());
    }

    // In a child process: a hook that waits for the timer lock would hang it,
    // and the safety-net alarm turns that into a failure.
    TEST(MsgTimerErrorDeathTest, WatchdogHookMayStartAndStopTimers)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                WatchdogServices services(200);
                ServicesScope scope(services);
                std::unique_ptr<MsgThread> t(NewThread("T"));
                bool hookDone = false;
                {
                    ThreadSafeLog fired;
                    FixedDueTimer idle(*t->GetTimerManager(), "idle", Platform::GetSystemTickCount() + 600000, fired);
                    Utils::ThreadSyncEvent done(false);
                    TimerTouchingHook hook(*t->GetTimerManager(), idle, done);
                    ESS::RegisterHook(&hook);
                    HeldFreezer* f = nullptr;
                    RunOn(*t, [&]() { f = new HeldFreezer(*t); });
                    Utils::ThreadSyncEvent release(false);
                    f->PutMsg(f, &HeldFreezer::Freeze, &release, true); // the message keeps its parameter
                    hookDone = done.Wait(c_outliveMs);
                    if (!hookDone)
                        std::_Exit(2);
                    release.Ready();
                    RunOn(*t, [&]() { delete f; });
                    ESS::UnregisterHook(&hook);
                }
                t.reset();
                std::fprintf(stderr, "[hook started and stopped a timer]\n");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "\\[hook started and stopped a timer\\]");
    }

    TEST(MsgTimerErrorTest, SuppressedWatchdogLetsTheProcessLiveAndReportsOnce)
    {
        SuppressingHook hook;
        ESS::RegisterHook(&hook);
        {
            WatchdogServices services(200);
            ServicesScope scope(services);
            std::unique_ptr<MsgThread> t(NewThread("T"));
            const HeldFreeze frozen(*t);
            // Still frozen, the thread is looked at again after the report.
            if (hook.m_reported.WaitOpen())
                PassWatchdogAfter(*t->GetTimerManager(), hook.m_firstReportTick.load(std::memory_order_relaxed));
        }
        ESS::UnregisterHook(&hook);
        EXPECT_EQ(hook.m_reports.load(std::memory_order_relaxed), 1);
    }
}

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    // ------------------------------------------------ fatal reports and the lock

    // Set by each case before anything can fail; the hook stops an idle timer
    // through it, so it needs the timer thread's lock.
    ITimerManager* g_hookManager = nullptr;

    void TakeTheTimerLock()
    {
        ThreadSafeLog fired;
        FixedDueTimer idle(*g_hookManager, "idle", 0, fired);
        g_hookManager->TimerStop(&idle);
        std::fprintf(stderr, "[hook took the timer lock]\n");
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

    void DestroyOwnerOfListedTimer()
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        g_hookManager = t->GetTimerManager();
        RunOn(*t, [&]() {
            LeakyOwner* o = new LeakyOwner(*t);
            o->m_timer->Start(100000, false);
            delete o;
        });
    }

    void FireAtRefusingOwner()
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        g_hookManager = t->GetTimerManager();
        RunOn(*t, [&]() {
            RefusingOwner* o = new RefusingOwner(*t);
            o->m_timer.Start(1, false);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(c_outliveMs));
    }

    void EndLastThreadWithATimerListed()
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        g_hookManager = t->GetTimerManager();
        ThreadSafeLog fired;
        // Owned by no thread: the thread's stop leaves it listed.
        auto* probe = new FixedDueTimer(*g_hookManager, "probe", Platform::GetSystemTickCount() + 600000, fired);
        g_hookManager->TimerStart(probe, 600000, false);
        t.reset();
    }

    void FreezeWatchedThread()
    {
        WatchdogServices services(200);
        ServicesScope scope(services);
        std::unique_ptr<MsgThread> t(NewThread("T"));
        g_hookManager = t->GetTimerManager();
        FreezeThread(*t, c_outliveMs);
    }

    struct LockedFatalCase
    {
        const char* where;
        void (*scenario)();
        std::string fatal; // start of the report's message
    };

    // Every fatal report the timer side makes with its lock held releases it
    // first: the hooks run by the report (crash hooks, exit handles) may
    // start or stop timers. A hook left waiting for the lock hangs the child,
    // and the safety-net alarm turns that into a failure.
    TEST(MsgTimerErrorDeathTest, FatalReportsReleaseTheTimerLockBeforeTheHooksRun)
    {
        const LockedFatalCase cases[] = {
            {"owner destroyed", &DestroyOwnerOfListedTimer, "!blockEvent"},
            {"firing refused", &FireAtRefusingOwner, "PutMsgInQueue failed for owner "},
            {"thread end", &EndLastThreadWithATimerListed, "Timer list not empty on exit:\nprobe\n"},
            {"watchdog", &FreezeWatchedThread, "Watchdog for thread!! "},
        };
        for (const LockedFatalCase& c : cases)
        {
            EXPECT_EXIT(
                {
                    ArmHangAlarm(60);
                    OnceHook hook(&TakeTheTimerLock);
                    c.scenario();
                    std::_Exit(0);
                },
                testing::KilledBySignal(SIGTERM),
                testing::AllOf(testing::HasSubstr("[hook took the timer lock]"), testing::HasSubstr(">>>\n" + c.fatal)))
                << c.where;
        }
    }
}
