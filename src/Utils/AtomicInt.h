#pragma once

// A 32-bit flag or counter shared between threads, read and written whole.
// Loads and stores are relaxed: they order nothing else, so a flag set here
// must not be used to publish other data.

#include <atomic>

namespace Utils
{
    class AtomicInt
    {
    public:
        int AtomicLoad() const { return m_value.load(std::memory_order_relaxed); }
        void AtomicStore(int value) { m_value.store(value, std::memory_order_relaxed); }

    private:
        std::atomic<int> m_value{0}; // relaxed
    };
}
