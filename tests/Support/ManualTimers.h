#pragma once

// Message-thread services whose timers run on a clock the test moves. A
// message thread made while they are installed has its timers (message
// timers, functor timers, delayed calls) fire only inside Advance, each at
// the tick it falls due, posted to its owner's thread as the timer thread
// posts it. How late a thread or the machine runs then decides nothing: the
// test says what time it is.
//
// The real timers do the due arithmetic (MsgTimer's rounding included) on
// the ticks of this clock, which starts at 0. Timers due at the same tick
// fire in the order they were started.
//
// Installed for its life: make it before the message threads it is to serve
// and let it outlive them. Advance from any thread: it posts each firing and
// does not wait for it to run.

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "Platform/Types.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/MsgTimer.h"
#include "iCore/TimerThread.h"

namespace TestSupport
{
    class ManualTimers : public iCore::IMsgThreadServices, private iCore::ITimerManager
    {
    public:
        ManualTimers() { iCore::SetMsgThreadServices(this); }
        ~ManualTimers() override { iCore::SetMsgThreadServices(nullptr); }

        ManualTimers(const ManualTimers&) = delete;
        ManualTimers& operator=(const ManualTimers&) = delete;

        std::unique_ptr<iCore::ITimerThreadLink> AttachTimerThread(iCore::MsgThreadActivity&) override
        {
            return std::make_unique<Link>(*this);
        }

        // The framework's own, whose timer takes this clock from its owner's thread.
        std::unique_ptr<iCore::IDelayTimer> CreateDelayTimer(iCore::MsgObject& owner) override
        {
            return iCore::TimerThreadServices().CreateDelayTimer(owner);
        }

        std::unique_ptr<iCore::IMsgTaskPool> CreateTaskPool(iCore::MsgThread& thread, int maxWorkers,
                                                            Platform::Thread::Priority priority) override
        {
            return iCore::TimerThreadServices().CreateTaskPool(thread, maxWorkers, priority);
        }

        // Moves the clock on by ms, a tick at a time, firing at each tick
        // what falls due then.
        void Advance(Platform::dword ms)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (Platform::dword i = 0; i < ms; ++i)
            {
                ++m_now;
                for (auto it = m_running.begin(); it != m_running.end();)
                {
                    iCore::IMsgTimer* timer = *it;
                    if (timer->GetWaitTime(m_now) != 0 || !timer->Process(m_now, false))
                    {
                        ++it;
                        continue;
                    }
                    // A repeating timer runs again from its firing's tick.
                    if (timer->TryRestart(m_now))
                        ++it;
                    else
                        it = m_running.erase(it);
                }
            }
        }

        Platform::dword Now() override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_now;
        }

    private:
        class Link : public iCore::ITimerThreadLink
        {
        public:
            explicit Link(ManualTimers& timers) : m_timers(timers) {}

            iCore::ITimerManager* Manager() override { return &m_timers; }
            void RemoveTimersFor(iCore::MsgObjectBase* obj) override { m_timers.RemoveTimersFor(obj); }
            int ThreadStopped(iCore::MsgThread& thread) override { return m_timers.ThreadStopped(thread); }

        private:
            ManualTimers& m_timers;
        };

        void TimerStart(iCore::IMsgTimer* timer, Platform::dword intervalMs, bool repeated) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_running.remove(timer);
            timer->SafeStart(m_now, intervalMs, repeated);
            m_running.push_back(timer);
        }

        void TimerStop(iCore::IMsgTimer* timer) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = std::find(m_running.begin(), m_running.end(), timer);
            if (it == m_running.end())
                return;
            timer->SafeStop();
            m_running.erase(it);
        }

        // As the timer thread: a running timer aimed at a destroyed object is fatal.
        void RemoveTimersFor(iCore::MsgObjectBase* obj)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (iCore::IMsgTimer* timer : m_running)
                timer->NotifyMsgObjectDestroyed(obj);
        }

        int ThreadStopped(iCore::MsgThread& thread)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const std::size_t before = m_running.size();
            m_running.remove_if([&thread](iCore::IMsgTimer* timer) { return timer->StopByThread(thread); });
            return static_cast<int>(before - m_running.size());
        }

        // Also taken by the timers' operations, as the timer thread's lock is;
        // a firing posts under it, so it comes before a thread's queue lock.
        mutable std::mutex m_mutex;
        Platform::dword m_now = 0;              // guarded by m_mutex
        std::list<iCore::IMsgTimer*> m_running; // guarded by m_mutex; in start order
    };

    // For a fixture whose message threads a base class makes: inherited
    // first, the clock is made before those threads and outlives them.
    struct ManualClockFirst
    {
        ManualTimers m_clock;
    };
}
