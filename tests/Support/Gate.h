#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds threads until it is opened, once. The wait has a generous safety
// limit that only turns a hang into a failed test: WaitOpen then returns false.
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
        return m_condition.wait_for(lock, std::chrono::seconds(30), [this]() { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition; // bound to m_mutex
    bool m_open = false;                 // guarded by m_mutex
};
