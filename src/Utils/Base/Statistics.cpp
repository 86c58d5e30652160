/*
 * Keeps running figures for a series of numbers without storing the numbers, and merges or prints
 * them. A count of zero alone marks the series as empty; the other fields may then hold leftovers,
 * so the getters check the count before they read. Single values and whole series both reach the
 * sum through AddToSum, which is also where lost precision is noticed.
 */
#include "Utils/Base/Statistics.h"

#include <locale>
#include <sstream>
#include <type_traits>

#include "ESS/Assert.h"

namespace Utils
{
    template <class TElement, class TAccum, class TCounter>
    StatisticElement<TElement, TAccum, TCounter>::StatisticElement(const std::string& prefix,
                                                                   const std::string& suffix)
        : m_prefix(prefix), m_suffix(suffix)
    {
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::AddToSum(TAccum value)
    {
        // The branch must be chosen at compile time: make_unsigned_t does not accept double, and
        // only a discarded branch of a template may contain it.
        if constexpr (std::is_integral<TAccum>::value)
        {
            // Wraps like the count instead of being undefined.
            using U = std::make_unsigned_t<TAccum>;
            m_sum = static_cast<TAccum>(static_cast<U>(m_sum) + static_cast<U>(value));
        }
        else
        {
            const TAccum before = m_sum;
            m_sum += value;
            // Adding 1.0 to 1e16 leaves 1e16, so the flag is set. A value that is merely rounded
            // still moves the sum and passes unnoticed, and adding zero never sets the flag.
            if ((value > 0 && !(m_sum > before)) || (value < 0 && !(m_sum < before)))
                m_overflow = true;
        }
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::Add(TElement value)
    {
        if (m_count == 0)
        {
            // The sum starts at zero because the shared AddToSum call below adds this first value.
            // Minimum and maximum are taken from the value itself, since Reset leaves the old ones
            // behind and a start at 0 would give the series 5, 7 a minimum of 0.
            m_sum = 0;
            m_overflow = false;
            m_min = value;
            m_max = value;
            m_count = 1;
        }
        else if (++m_count == 0)
        {
            m_overflow = true;
            m_sum = 0;
        }

        AddToSum(static_cast<TAccum>(value));
        if (value > m_max)
            m_max = value;
        if (value < m_min)
            m_min = value;
        m_last = value;
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::Add(const StatisticElement& other)
    {
        if (other.Empty())
            return;
        // Copies the whole element, so prefix and suffix are taken over along with the figures.
        if (Empty())
        {
            *this = other;
            return;
        }

        // Read before anything is written: other may be this element.
        const TCounter otherCount = other.m_count;
        const TAccum otherSum = other.m_sum;
        const TElement otherMin = other.m_min;
        const TElement otherMax = other.m_max;
        const TElement otherLast = other.m_last;
        const bool otherOverflow = other.m_overflow;

        if (otherMax > m_max)
            m_max = otherMax;
        if (otherMin < m_min)
            m_min = otherMin;
        AddToSum(otherSum);

        const TCounter count = static_cast<TCounter>(m_count + otherCount);
        // An unsigned sum that wrapped is smaller than either operand: 4000000000 + 300000000
        // gives 5032704 in 32 bits. m_count must still hold the old count here, so it is assigned
        // only after this test.
        if (count < m_count)
        {
            // When the counts do not fit together, this element's own series is dropped and the
            // other's is kept, flagged as overflowed.
            if (&other != this)
                *this = other;
            else
            {
                // Assigning the element to itself would change nothing, and AddToSum has already
                // doubled m_sum, so the saved figures are written back.
                m_count = otherCount;
                m_sum = otherSum;
            }
            m_overflow = true;
            return;
        }

        m_count = count;
        // AddToSum may have set the flag a moment ago, so it is combined with the other's flag,
        // not replaced by it.
        m_overflow = m_overflow || otherOverflow;
        // The merged series counts as the later one, so its last value wins.
        m_last = otherLast;
    }

    template <class TElement, class TAccum, class TCounter>
    StatisticElement<TElement, TAccum, TCounter>& StatisticElement<TElement, TAccum, TCounter>::operator+=(
        const StatisticElement& other)
    {
        Add(other);
        return *this;
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::Reset()
    {
        // Zeroing the count is what empties the series. Last, min and max keep their old values
        // until the next Add overwrites them; prefix and suffix stay.
        m_count = 0;
        m_sum = 0;
        m_overflow = false;
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::Clear()
    {
        Reset();
    }

    template <class TElement, class TAccum, class TCounter>
    TAccum StatisticElement<TElement, TAccum, TCounter>::Sum() const
    {
        ESS_ASSERT(!Empty());
        return m_sum;
    }

    template <class TElement, class TAccum, class TCounter>
    TElement StatisticElement<TElement, TAccum, TCounter>::Last() const
    {
        // After a Reset m_last still holds the old series' value; this check stops it from being
        // returned as current.
        ESS_ASSERT(!Empty());
        return m_last;
    }

    template <class TElement, class TAccum, class TCounter>
    TElement StatisticElement<TElement, TAccum, TCounter>::Min() const
    {
        ESS_ASSERT(!Empty());
        return m_min;
    }

    template <class TElement, class TAccum, class TCounter>
    TElement StatisticElement<TElement, TAccum, TCounter>::Max() const
    {
        ESS_ASSERT(!Empty());
        return m_max;
    }

    template <class TElement, class TAccum, class TCounter>
    TElement StatisticElement<TElement, TAccum, TCounter>::Average() const
    {
        ESS_ASSERT(!Empty());
        return static_cast<TElement>(m_sum / static_cast<TAccum>(m_count));
    }

    // Each bound is compared with its own limit only. On an empty element the widening does not
    // last, because the next value added overwrites both limits.
    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::UpdateMinMax(TElement low, TElement high)
    {
        if (low < m_min)
            m_min = low;
        if (high > m_max)
            m_max = high;
    }

    template <class TElement, class TAccum, class TCounter>
    void StatisticElement<TElement, TAccum, TCounter>::ToString(std::string& out, int flags) const
    {
        std::ostringstream s;
        // A host's global locale must not group digits or change the point.
        s.imbue(std::locale::classic());
        s << m_prefix;
        if (Empty())
        {
            s << "(empty)";
        }
        else
        {
            // For the series 3, 4 the flags 33 (c_last and c_count) give "last = 4 count = 2 "
            // between prefix and suffix.
            if (Mask(flags, c_last))
                s << "last = " << m_last << " ";
            // Computed here in TAccum and not narrowed to TElement as in Average; the ints 3 and 4
            // still print 3.
            if (Mask(flags, c_avg))
                s << "avg = " << m_sum / static_cast<TAccum>(m_count) << " ";
            if (Mask(flags, c_min))
                s << "min = " << m_min << " ";
            if (Mask(flags, c_max))
                s << "max = " << m_max << " ";
            if (Mask(flags, c_sum))
                s << "sum = " << m_sum << " ";
            if (Mask(flags, c_count))
                s << "count = " << m_count << " ";
            // Needs both the flag bit and a recorded overflow, and no blank follows it. An empty
            // element does not get this far.
            if (Mask(flags, c_overflow) && m_overflow)
                s << "[!]";
        }
        s << m_suffix;
        out = s.str();
    }

    template <class TElement, class TAccum, class TCounter>
    std::string StatisticElement<TElement, TAccum, TCounter>::ToString(int flags) const
    {
        std::string out;
        ToString(out, flags);
        return out;
    }

    // The member bodies are defined in this source file and the header declares these two
    // instances extern, so these lines supply their code. A further combination needs its own line
    // here and in the header.
    template class StatisticElement<int, std::int64_t, std::uint32_t>;
    template class StatisticElement<double, double, std::uint32_t>;
}
