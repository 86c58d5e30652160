#pragma once

// Message-thread services for a test process: the timer thread's own, except
// that a one-shot delayed call of 300000 ms is held until the test fires it.
// Install once, before the first message thread:
//   iCore::SetMsgThreadServices(&RelayTestSupport::Refills());

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "iCore/MsgObject.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/TimerThread.h"

namespace RelayTestSupport
{
    constexpr int c_refillMs = 300000;

    // The message-thread services of the process: the timer thread's own,
    // except that a delayed call of 300000 ms (the budget's refill) is
    // held until the test fires it.
    class HeldRefills : public iCore::IMsgThreadServices
    {
    public:
        std::unique_ptr<iCore::ITimerThreadLink> AttachTimerThread(iCore::MsgThreadActivity& activity) override
        {
            return iCore::TimerThreadServices().AttachTimerThread(activity);
        }

        std::unique_ptr<iCore::IDelayTimer> CreateDelayTimer(iCore::MsgObject& owner) override
        {
            return std::make_unique<HeldTimer>(*this, owner, iCore::TimerThreadServices().CreateDelayTimer(owner));
        }

        std::unique_ptr<iCore::IMsgTaskPool> CreateTaskPool(iCore::MsgThread& thread, int maxWorkers,
                                                            Platform::Thread::Priority priority) override
        {
            return iCore::TimerThreadServices().CreateTaskPool(thread, maxWorkers, priority);
        }

        // Refills armed so far in this process.
        int Armed()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_armed;
        }

        // Fires the oldest held refill on its owner's thread; false when none is held.
        bool FireOne()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.empty())
                return false;
            HeldTimer* pTimer = m_held.front();
            m_held.erase(m_held.begin());
            // Under the lock: the owner cannot drop the timer meanwhile.
            pTimer->m_owner.DelayTimer(pTimer->Timer());
            return true;
        }

    private:
        class HeldTimer : public iCore::IDelayTimer
        {
        public:
            HeldTimer(HeldRefills& services, iCore::MsgObject& owner, std::unique_ptr<iCore::IDelayTimer> inner)
                : m_owner(owner), m_services(services), m_inner(std::move(inner))
            {
            }

            ~HeldTimer() override { m_services.Forget(this); }

            void Start(int intervalMs, bool repeated) override
            {
                if (intervalMs == c_refillMs && !repeated)
                    m_services.Hold(this);
                else
                    m_inner->Start(intervalMs, repeated);
            }

            iCore::IMsgTimer* Timer() override { return m_inner->Timer(); }

            iCore::MsgObject& m_owner;

        private:
            HeldRefills& m_services;
            std::unique_ptr<iCore::IDelayTimer> m_inner;
        };

        void Hold(HeldTimer* pTimer)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(pTimer);
            ++m_armed;
        }

        void Forget(HeldTimer* pTimer)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_held.erase(std::remove(m_held.begin(), m_held.end(), pTimer), m_held.end());
        }

        std::mutex m_mutex;
        std::vector<HeldTimer*> m_held; // guarded by m_mutex
        int m_armed = 0;            // guarded by m_mutex
    };

    // Lives as long as the process: message threads use it until they end.
    inline HeldRefills& Refills()
    {
        static HeldRefills* const s_refills = new HeldRefills();
        return *s_refills;
    }

}
