#pragma once

// AtomicInt: a 32-bit flag or counter shared between threads, read and written
// whole and changed by atomic add and subtract. AtomicBool: a boolean kept in
// an AtomicInt.
//
// Memory order: every operation takes one; without it the order is
// sequentially consistent (the strongest). Users that publish data through the
// value pass release on the write and acquire on the read; pure statistics
// pass relaxed. Get() is AtomicLoad() under the name assertions read best.
//
// Threads: any; the object itself is neither copyable nor movable. Nothing is
// fatal.

#include <atomic>

namespace Utils
{
    class AtomicInt
    {
    public:
        AtomicInt() = default;
        explicit AtomicInt(int value) : m_value(value) {}

        AtomicInt(const AtomicInt&) = delete;
        AtomicInt& operator=(const AtomicInt&) = delete;

        int AtomicLoad(std::memory_order order = std::memory_order_seq_cst) const { return m_value.load(order); }
        int Get(std::memory_order order = std::memory_order_seq_cst) const { return m_value.load(order); }
        void AtomicStore(int value, std::memory_order order = std::memory_order_seq_cst)
        {
            m_value.store(value, order);
        }

        // Both return the value before the change (as std::atomic does).
        int FetchAdd(int delta, std::memory_order order = std::memory_order_seq_cst)
        {
            return m_value.fetch_add(delta, order);
        }
        int FetchSub(int delta, std::memory_order order = std::memory_order_seq_cst)
        {
            return m_value.fetch_sub(delta, order);
        }

    private:
        std::atomic<int> m_value{0}; // order chosen per call, see above
    };

    class AtomicBool
    {
    public:
        AtomicBool() = default;
        explicit AtomicBool(bool value) : m_value(value ? 1 : 0) {}

        bool Get(std::memory_order order = std::memory_order_seq_cst) const { return m_value.Get(order) != 0; }
        void Set(bool value, std::memory_order order = std::memory_order_seq_cst)
        {
            m_value.AtomicStore(value ? 1 : 0, order);
        }

    private:
        AtomicInt m_value; // 0 or 1
    };
}
