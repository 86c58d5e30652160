#pragma once

// TimerBase: a millisecond stopwatch with an optional one-shot or repeating
// interval over a tick source that a subclass supplies (GetTicks, unsigned
// 32-bit milliseconds; all arithmetic wraps modulo 2^32). TimerTicks is the
// one over Platform::GetSystemTickCount, the monotonic tick count.
//
// A timer is stopped (interval 0) after construction, Init and Stop, and
// after a one-shot interval expired; it runs from Set until then. Reset and
// Get measure independently of the interval.
//
// No lock: a timer belongs to one thread at a time. Nothing is fatal.

#include <cstdint>

#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    class TimerBase : public IBasicInterface
    {
    public:
        TimerBase() = default;

        virtual std::uint32_t GetTicks() const = 0;
        // Set(ms, no repeat), then polls TimeOut without pause until the
        // interval expires: keeps the calling thread busy. 0 returns at once,
        // with the timer stopped.
        virtual void Sleep(std::uint32_t ms);
        // The same as TimerBase::Sleep, whatever a subclass makes of Sleep.
        void Wait(std::uint32_t ms);

        void Init();
        void Stop();
        std::uint32_t StartVal() const { return m_start; }

        // Restarts the measurement from now.
        void Reset();
        // Milliseconds since the measurement started.
        std::uint32_t Get() const;

        // Starts an interval (0: none) from now.
        void Set(std::uint32_t interval, bool repeat);
        // True once the interval has expired; then a repeating timer restarts
        // from now (the time past the interval is not carried over) and a
        // one-shot timer stops. False while no interval is set.
        bool TimeOut();

    private:
        std::uint32_t m_start = 0;
        std::uint32_t m_interval = 0;
        bool m_repeat = false;
    };

    class TimerTicks : public TimerBase
    {
    public:
        std::uint32_t GetTicks() const override;
        // Blocks in Platform::ThreadSleep; the timer's fields stay as they are.
        void Sleep(std::uint32_t ms) override;
    };
}
