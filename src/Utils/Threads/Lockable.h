#pragma once

// A non-recursive lock that also tells whether it is held, for checks of the
// form "this runs under the lock". Lock()/Unlock() make it usable with
// std::lock_guard. IsLocked() is a hint read without the lock: it says that
// some thread holds it, not which.

#include <mutex>

#include "Platform/Mutex.h"
#include "Utils/Threads/AtomicInt.h"

namespace Utils
{
    class ILockable
    {
    public:
        ILockable() = default;
        ILockable(const ILockable&) = delete;
        ILockable& operator=(const ILockable&) = delete;

        void Lock()
        {
            m_mutex.lock();
            m_locked.AtomicStore(1, std::memory_order_relaxed);
        }

        void Unlock()
        {
            m_locked.AtomicStore(0, std::memory_order_relaxed);
            m_mutex.unlock();
        }

        bool IsLocked() const { return m_locked.AtomicLoad(std::memory_order_relaxed) != 0; }

        // BasicLockable, for std::lock_guard.
        void lock() { Lock(); }
        void unlock() { Unlock(); }

    private:
        Platform::Mutex m_mutex;
        AtomicInt m_locked; // 1 while m_mutex is held; relaxed, a hint only
    };
}
