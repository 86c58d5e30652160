/*
 * Measures elapsed milliseconds as the unsigned difference between the current tick count and a
 * stored start. Set arms an interval, but its expiry is noticed only when TimeOut is polled, which
 * Wait does in a loop.
 */
#include "Utils/Time/Timers.h"

#include "Platform/PlatformTime.h"
#include "Platform/Thread.h"

namespace Utils
{
    void TimerBase::Sleep(std::uint32_t ms)
    {
        Wait(ms);
    }

    void TimerBase::Wait(std::uint32_t ms)
    {
        // An interval of 0 means "no interval" and never expires: a zero wait
        // ends here, as if it had expired at once.
        if (ms == 0)
        {
            Stop();
            return;
        }
        Set(ms, false);
        while (!TimeOut())
        {
        }
    }

    void TimerBase::Init()
    {
        Stop();
    }

    void TimerBase::Stop()
    {
        // With the start at 0, Get() returns the raw tick count until Reset() or Set() is called.
        m_start = 0;
        m_interval = 0;
        m_repeat = false;
    }

    void TimerBase::Reset()
    {
        // TimeOut() measures from the same field, so a running interval starts over as well.
        m_start = GetTicks();
    }

    std::uint32_t TimerBase::Get() const
    {
        return GetTicks() - m_start;
    }

    void TimerBase::Set(std::uint32_t interval, bool repeat)
    {
        m_interval = interval;
        m_repeat = repeat;
        m_start = GetTicks();
    }

    bool TimerBase::TimeOut()
    {
        if (m_interval == 0)
            return false;
        const std::uint32_t now = GetTicks();
        // The subtraction wraps with the tick count: start 0xFFFFFFF0 and now 0x10 give 32 ms.
        if (now - m_start < m_interval)
            return false;
        if (m_repeat)
            m_start = now;
        else
            Stop();
        return true;
    }

    std::uint32_t TimerTicks::GetTicks() const
    {
        return Platform::GetSystemTickCount();
    }

    void TimerTicks::Sleep(std::uint32_t ms)
    {
        Platform::ThreadSleep(ms);
    }
}
