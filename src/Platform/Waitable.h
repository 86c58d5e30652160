#pragma once

// Things a thread can wait for (a process ending, a key press, a named mutex),
// with a bounded or unlimited wait and, where supported, a break from another thread.

#include "Platform/Types.h"
#include "Utils/Base/BasicInterface.h"

namespace Platform
{
    // A span of milliseconds; 0xFFFFFFFF (-1) waits without limit.
    class Interval
    {
    public:
        static constexpr dword c_infinite = 0xFFFFFFFF;

        constexpr Interval(dword ms) : m_ms(ms) {}  // implicit: Wait(100) reads naturally

        static constexpr Interval Infinite() { return Interval(c_infinite); }

        constexpr dword Ms() const { return m_ms; }
        constexpr bool IsInfinite() const { return m_ms == c_infinite; }

    private:
        dword m_ms;
    };

    class IWaitable : public Utils::IBasicInterface
    {
    public:
        // True when the awaited event happened; false on time-out or break.
        virtual bool Wait(const Interval& interval) = 0;
    };

    class IBreakingWaitable : public IWaitable
    {
    public:
        // Asks a running or later Wait to give up; may be called from any thread.
        virtual void Break() = 0;
        // False: a caller should wait in short intervals instead of once without limit.
        virtual bool BreakIsSupported() const = 0;
    };
}
