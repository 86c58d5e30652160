#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

// Holds threads until it is opened, once. The wait has a generous safety
// limit that only turns a hang into a failed test: a wait that reaches it
// fails the test that is running, from whatever thread waited, and then
// returns false. A thread held on a gate never goes on unnoticed as if the
// gate had been opened.
class Gate
{
public:
    void Open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_condition.notify_all();
    }

    bool WaitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_condition.wait_for(lock, c_safetyLimit, [this]() { return m_open; }))
            return true;
        ADD_FAILURE() << "a gate was not opened within its safety limit of " << c_safetyLimit.count()
                      << " s: the thread it held goes on without it";
        return false;
    }

private:
    static constexpr std::chrono::seconds c_safetyLimit{30};

    std::mutex m_mutex;
    std::condition_variable m_condition; // bound to m_mutex
    bool m_open = false;                 // guarded by m_mutex
};
