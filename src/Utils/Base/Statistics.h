#pragma once

// StatisticElement: last, minimum, maximum, sum and count of a series of
// values, with a one-line text form between a prefix and a suffix.
//
// Instances: StatisticElement<int, std::int64_t, std::uint32_t> and
// StatisticElement<double, double, std::uint32_t>.
//
// Overflow: a count that wraps makes the series look empty (the next value
// starts it afresh) and sets the overflow flag; for double, a value that is
// lost to precision (the sum does not move in its direction) sets it too.
// Last, min and max have no meaning while the series is empty.
//
// No lock: an element belongs to one thread at a time.
//
// Fatal: Sum, Last, Min, Max and Average of an empty element ("!Empty()").

#include <cstdint>
#include <string>

namespace Utils
{
    template <class TElement, class TAccum, class TCounter>
    class StatisticElement
    {
    public:
        // Flag bits of ToString: the parts written, in this order.
        static constexpr int c_last = 1;
        static constexpr int c_avg = 2;
        static constexpr int c_min = 4;
        static constexpr int c_max = 8;
        static constexpr int c_sum = 16;
        static constexpr int c_count = 32;
        static constexpr int c_overflow = 64; // "[!]" when set
        static constexpr int c_all = 127;

        explicit StatisticElement(const std::string& prefix = std::string(), const std::string& suffix = std::string());

        void Add(TElement value);
        // Merges the other's series into this one; other may be this element.
        void Add(const StatisticElement& other);
        StatisticElement& operator+=(const StatisticElement& other);

        void Reset();
        void Clear();

        bool Empty() const { return m_count == 0; }
        TCounter Count() const { return m_count; }

        TAccum Sum() const;
        TElement Last() const;
        TElement Min() const;
        TElement Max() const;
        // sum / count as TElement (for int the 64-bit quotient, truncated
        // toward zero, then narrowed).
        TElement Average() const;

        // Widens min and max to low and high; nothing else changes.
        void UpdateMinMax(TElement low, TElement high);

        static bool Mask(int flags, int flag) { return (flags & flag) != 0; }

        // prefix, then "(empty)" or the parts that flags select, each followed
        // by a blank, then suffix. Numbers in the classic stream form (doubles
        // with 6 significant digits). out is replaced.
        void ToString(std::string& out, int flags) const;
        std::string ToString(int flags) const;

    private:
        void AddToSum(TAccum value);

        TElement m_last{};
        TElement m_min{};
        TElement m_max{};
        TAccum m_sum{};
        TCounter m_count{};
        bool m_overflow = false;
        std::string m_prefix;
        std::string m_suffix;
    };

    extern template class StatisticElement<int, std::int64_t, std::uint32_t>;
    extern template class StatisticElement<double, double, std::uint32_t>;
}
