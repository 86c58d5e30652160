#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "ESS/ExceptionHooks.h"

// Registered while it lives: for every raised exception of type T (or
// derived), asks another thread whether the mutex is free at that moment,
// and records the answer. The exception hooks log, so nothing may raise
// while it holds a lock that logging takes (the log root's).
template <class T, class TMutex>
class RaiseLockProbe : public ESS::ExceptionHook
{
public:
    explicit RaiseLockProbe(TMutex& mutex) : m_mutex(mutex) { ESS::RegisterHook(this); }
    ~RaiseLockProbe() override { ESS::UnregisterHook(this); }
    RaiseLockProbe(const RaiseLockProbe&) = delete;
    RaiseLockProbe& operator=(const RaiseLockProbe&) = delete;

    void Hook(const ESS::BaseException* e) override
    {
        if (dynamic_cast<const T*>(e) == nullptr)
            return;
        bool free = false;
        std::thread([this, &free]() {
            free = m_mutex.try_lock();
            if (free)
                m_mutex.unlock();
        }).join();
        const std::lock_guard<std::mutex> lock(m_resultsMutex);
        m_results.push_back(free);
    }

    // One answer per raise, in order: true when the mutex was free.
    std::vector<bool> Results()
    {
        const std::lock_guard<std::mutex> lock(m_resultsMutex);
        return m_results;
    }

private:
    TMutex& m_mutex;
    std::mutex m_resultsMutex;
    std::vector<bool> m_results; // guarded by m_resultsMutex
};
