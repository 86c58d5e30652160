#pragma once

// A first-in-first-out queue between threads: producers Put copies of items,
// consumers Get the oldest one, waiting up to a time-out for one to arrive.
//
// Threads: any number of producers and consumers on any threads. Each Put
// wakes at most one waiting consumer. The time-out of Get is a deadline on the
// monotonic clock, taken when Get starts: a wake-up that finds the queue empty
// again (another consumer was first, or the wake-up was spurious) waits only
// for the time that is left. Destroying the queue wakes nobody: no thread may
// be inside Put or Get then.
//
// Nothing is fatal here; an exception from copying an item propagates with the
// mutex released and the queue unchanged.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/optional.hpp>

#include "Platform/Mutex.h"

namespace Utils
{
    template <class T>
    class MutexedQueue
    {
    public:
        // Get's time-out for waiting without limit.
        static constexpr unsigned int c_waitForever = 0xFFFFFFFF;

        MutexedQueue() = default;
        MutexedQueue(const MutexedQueue&) = delete;
        MutexedQueue& operator=(const MutexedQueue&) = delete;

        void Put(const T& item)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_items.push_back(item);
            }
            // After the unlock, so the woken consumer does not block on the mutex at once.
            m_condition.notify_one();
        }

        // The oldest item, removed from the queue, or nothing when none came
        // within timeoutMs milliseconds. 0 does not wait at all; c_waitForever
        // waits without limit.
        boost::optional<T> Get(unsigned int timeoutMs)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_items.empty())
            {
                if (timeoutMs == 0)
                    return boost::none;

                const auto hasItem = [this]() { return !m_items.empty(); };
                if (timeoutMs == c_waitForever)
                {
                    m_condition.wait(lock, hasItem);
                }
                else
                {
                    // steady_clock waits on CLOCK_MONOTONIC: a change of the
                    // system time neither shortens nor stretches the wait.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
                    // An item that came just as the deadline passed is still taken.
                    if (!m_condition.wait_until(lock, deadline, hasItem))
                        return boost::none;
                }
            }

            // Moved only when that cannot throw, so a failed copy leaves the item queued.
            boost::optional<T> result(std::move_if_noexcept(m_items.front()));
            m_items.pop_front();
            return result;
        }

    private:
        Platform::Mutex m_mutex;
        std::condition_variable m_condition; // waited on with m_mutex
        std::deque<T> m_items; // guarded by m_mutex; oldest first
    };
}
