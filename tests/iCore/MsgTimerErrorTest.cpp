#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "ESS/ExceptionHooks.h"
#include "Platform/TypeName.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/MsgTimer.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/TimerTestSupport.h"
#include "iCore/TimerThread.h"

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
            // A repeating run stays alive: nothing to clean up. Its next firing
            // is far enough away not to be queued yet.
            {true, 1000, "quick queue 0\nList, from head to tail:\n'"},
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

    TEST(MsgTimerErrorTest, DefaultServicesNeverReportAFrozenThread)
    {
        // Two watchdog passes (one per second) see the same message.
        std::unique_ptr<MsgThread> t(NewThread("T"));
        FreezeThread(*t, 2500);
    }

    // Counts watchdog reports and lets the process live on.
    class SuppressingHook : public ESS::ExceptionHook
    {
    public:
        void Hook(const ESS::BaseException* e) override
        {
            if (e->Message().rfind(L"Watchdog for thread!! ", 0) != 0)
                return;
            m_reports.fetch_add(1, std::memory_order_relaxed);
            throw TimerThread::SuppressWatchdogException(L"suppressed by the test", ESS_LOCATION);
        }

        std::atomic<int> m_reports{0}; // relaxed: read after the thread is joined
    };

    TEST(MsgTimerErrorTest, SuppressedWatchdogLetsTheProcessLiveAndReportsOnce)
    {
        SuppressingHook hook;
        ESS::RegisterHook(&hook);
        {
            WatchdogServices services(200);
            ServicesScope scope(services);
            std::unique_ptr<MsgThread> t(NewThread("T"));
            // Passes at about 2 s (report) and 3 s (off for this thread by then).
            FreezeThread(*t, 3500);
        }
        ESS::UnregisterHook(&hook);
        EXPECT_EQ(hook.m_reports.load(std::memory_order_relaxed), 1);
    }
}
