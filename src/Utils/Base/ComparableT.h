#pragma once

// Three-way comparison helpers.
//
// ComparableT<T> is an empty base that gives T all six comparison operators
// from one member, `int Compare(const T& other) const` (negative, 0 or
// positive); T must make Compare public:
//
//     class Version : public Utils::ComparableT<Version>
//     {
//     public:
//         int Compare(const Version& other) const;
//     };
//
// The operators are hidden friends, found through T's base class, so they
// also accept anything that converts implicitly to T on either side.
//
// CompareToIntWeak, CompareToInt and CompareContToInt give -1, 0 or 1 and use
// only operator<; a type may specialise CompareToInt. CompareContToInt compares
// two sequences element by element over their common length, then by length.
//
// Threads: pure functions; callers synchronise the objects they compare.
// Fatal: CompareContToInt checks that the walk stays inside both containers
// ("i1 != c1.end()", "i2 != c2.end()"); with the sizes taken first it never fires.

#include <algorithm>
#include <cstddef>

#include "ESS/Assert.h"

namespace Utils
{
    template <class T>
    class ComparableT
    {
        friend bool operator==(const T& a, const T& b) { return a.Compare(b) == 0; }
        friend bool operator!=(const T& a, const T& b) { return a.Compare(b) != 0; }
        friend bool operator<(const T& a, const T& b) { return a.Compare(b) < 0; }
        friend bool operator>(const T& a, const T& b) { return a.Compare(b) > 0; }
        friend bool operator<=(const T& a, const T& b) { return a.Compare(b) <= 0; }
        friend bool operator>=(const T& a, const T& b) { return a.Compare(b) >= 0; }
    };

    // Asks b < a first, then a < b; values of two types need both operators.
    template <class T1, class T2>
    int CompareToIntWeak(const T1& a, const T2& b)
    {
        if (b < a)
        {
            return 1;
        }
        if (a < b)
        {
            return -1;
        }
        return 0;
    }

    template <class T>
    int CompareToInt(const T& a, const T& b)
    {
        return CompareToIntWeak(a, b);
    }

    // fn(element of c1, element of c2) returns -1, 0 or 1.
    template <class TCont1, class TCont2, class TCompareFn>
    int CompareContToInt(const TCont1& c1, const TCont2& c2, TCompareFn fn)
    {
        const std::size_t size1 = c1.size();
        const std::size_t size2 = c2.size();
        const std::size_t common = std::min(size1, size2);

        auto i1 = c1.begin();
        auto i2 = c2.begin();
        for (std::size_t i = 0; i < common; ++i, ++i1, ++i2)
        {
            ESS_ASSERT(i1 != c1.end());
            ESS_ASSERT(i2 != c2.end());
            const int res = fn(*i1, *i2);
            if (res != 0)
            {
                return res;
            }
        }

        if (size1 > size2)
        {
            return 1;
        }
        if (size1 < size2)
        {
            return -1;
        }
        return 0;
    }

    // Element comparison by CompareToInt of the first container's element type.
    template <class TCont1, class TCont2>
    int CompareContToInt(const TCont1& c1, const TCont2& c2)
    {
        return CompareContToInt(c1, c2, &CompareToInt<typename TCont1::value_type>);
    }
}
