#pragma once

// A scope lock over any mutex with lock()/unlock() (in the system,
// Platform::Mutex). Released on the thread that took it; an exception from
// the release is fatal ("Halt on unexpected exception at location Utils::LockGuard").

#include <boost/function.hpp>

#include "ESS/TryCatchUnexpected.h"

namespace Utils
{
    class LockGuard
    {
    public:
        template <class TMutex>
        explicit LockGuard(TMutex& mutex) : m_release([&mutex]() { mutex.unlock(); })
        {
            mutex.lock();
        }

        ~LockGuard()
        {
            if (m_release)
            {
                ESS::TryCatchUnexpected(m_release, ESS::tcsAlwaysCatch, L"Utils::LockGuard");
                m_release.clear();
            }
        }

        LockGuard(const LockGuard&) = delete;
        LockGuard& operator=(const LockGuard&) = delete;

    private:
        boost::function<void()> m_release;
    };
}
