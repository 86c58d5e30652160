#pragma once

// Helpers shared by the timer tests: run a callable on a message thread and
// wait for it, wait for a condition with a generous bound, match fatal texts,
// an object counting the firings of its timer, a timer driven straight
// through a timer manager.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Platform/Types.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"
#include "Support/FatalText.h"

namespace TimerTest
{
    // Runs fn on the thread and waits for it.
    inline void RunOn(iCore::MsgThread& t, const boost::function<void()>& fn)
    {
        ASSERT_TRUE(iCore::MsgThreadFnBlocked(t, fn));
    }

    // Polls cond until it holds; false after a bound meant only to stop hangs.
    inline bool WaitFor(const std::function<bool()>& cond, int boundMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (!cond())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Keeps the calling thread busy for about ms (a message that runs long):
    // moves where a race lands, never orders anything.
    inline void BusyFor(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }

    // Starts with a low thread priority by default.
    inline iCore::MsgThread* NewThread(const std::string& name)
    {
        return new iCore::MsgThread(name, Platform::Thread::NormalPriority, true, 0);
    }

    // Counts the firings of its timer; a test thread may wait for a count.
    class Ticker : public iCore::MsgObject
    {
    public:
        explicit Ticker(iCore::MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(this, &Ticker::OnTimer) {}

        void OnTimer(iCore::MsgTimerT<int>*)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_fired;
            }
            m_firedChanged.notify_all();
            // After the count: a firing that follows a re-arm follows its count too.
            if (m_rearmMs > 0)
                m_timer.Start(m_rearmMs, false);
        }

        int Fired() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_fired;
        }

        // True once count firings were handled; false after a bound meant only
        // to stop hangs.
        bool WaitFired(int count, int boundMs = 20000)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_firedChanged.wait_for(lock, std::chrono::milliseconds(boundMs),
                                           [&]() { return m_fired >= count; });
        }

        // Restarts the timer as a one-shot of this interval from each firing's
        // handler: every firing then follows the handling of the one before.
        // Set on the timer's thread before the first start.
        void RearmFromHandler(Platform::dword intervalMs) { m_rearmMs = intervalMs; }

        iCore::MsgTimerT<int> m_timer;

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_firedChanged; // with m_mutex
        int m_fired = 0;                        // guarded by m_mutex
        Platform::dword m_rearmMs = 0;          // its thread only
    };

    // Starts a one-shot marker timer on the thread and returns once its firing
    // was handled there. The timer thread posts firings in due order and the
    // thread handles its events in order, so by then every firing of the
    // thread's timers due before the marker's was handled: one that has not
    // come was never due. The interval outlasts those of the timers it follows.
    inline void PassMarkerTimer(iCore::MsgThread& t, Platform::dword intervalMs = 20)
    {
        Ticker* marker = nullptr;
        RunOn(t, [&]() {
            marker = new Ticker(t);
            marker->m_timer.Start(intervalMs, false);
        });
        EXPECT_TRUE(marker->WaitFired(1));
        RunOn(t, [&]() { delete marker; });
    }

    // A timer driven straight through a timer manager, due at a fixed tick
    // (equal waits for all timers sharing it); it records its firings. Timers
    // given one lead wait that much longer, all alike: a test holds them back
    // with a lead no test outlasts until all are listed, then drops it to 0.
    class FixedDueTimer : public iCore::IMsgTimer
    {
    public:
        FixedDueTimer(iCore::ITimerManager& manager, std::string name, Platform::dword due, ThreadSafeLog& fired,
                      const std::atomic<Platform::dword>* lead = nullptr)
            : m_manager(manager), m_name(std::move(name)), m_due(due), m_fired(fired), m_lead(lead)
        {
        }
        // As a real timer does: the timer thread may still be processing it.
        ~FixedDueTimer() override { m_manager.TimerStop(this); }
        FixedDueTimer(const FixedDueTimer&) = delete;
        FixedDueTimer& operator=(const FixedDueTimer&) = delete;
        void SafeStop() override {}
        void SafeStart(Platform::dword, Platform::dword, bool) override {}
        Platform::dword GetWaitTime(Platform::dword now) override
        {
            // Relaxed: the timer thread's lock orders the drop with what follows.
            const Platform::dword lead = m_lead != nullptr ? m_lead->load(std::memory_order_relaxed) : 0;
            const Platform::dword left = m_due + lead - now;
            return left > 0x7FFFFFFF ? 0 : left;
        }
        bool Process(Platform::dword now, bool force) override
        {
            if (!force && GetWaitTime(now) != 0)
                return false;
            m_fired.Add(m_name);
            return true;
        }
        bool TryRestart(Platform::dword) override { return false; }
        void NotifyMsgObjectDestroyed(iCore::MsgObjectBase*) override {}
        bool StopByThread(iCore::MsgThread&) override { return false; }
        std::string DebugInfo() const override { return m_name; }

    private:
        iCore::ITimerManager& m_manager;
        std::string m_name;
        Platform::dword m_due;
        ThreadSafeLog& m_fired;
        const std::atomic<Platform::dword>* m_lead; // null: none
    };
}
