#pragma once

// Helpers shared by the timer tests: run a callable on a message thread and
// wait for it, wait for a condition with a generous bound, match fatal texts,
// an object counting the firings of its timer.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Utils/ThreadSyncEvent.h"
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

    // Keeps the calling thread busy (a message that runs long).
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

    // Counts the firings of its timer.
    class Ticker : public iCore::MsgObject
    {
    public:
        explicit Ticker(iCore::MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(this, &Ticker::OnTimer) {}

        void OnTimer(iCore::MsgTimerT<int>*) { m_fired.fetch_add(1, std::memory_order_relaxed); }
        int Fired() const { return m_fired.load(std::memory_order_relaxed); }

        iCore::MsgTimerT<int> m_timer;

    private:
        std::atomic<int> m_fired{0}; // relaxed: polled by the test
    };
}
