/*
 * Checks a running statistic that keeps the last value, minimum, maximum, sum and count of a
 * series and writes them as text. Values enter one at a time through Add or as a whole series
 * through a merge, and both paths have to handle a 32-bit count that wraps and a floating-point
 * sum that loses a value. Very long series are built by repeated doubling, since adding billions
 * of values would take too long. Reading a value from an empty series is fatal.
 */
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Base/Statistics.h"

namespace
{
    using IntStat = Utils::StatisticElement<int, std::int64_t, std::uint32_t>;
    using DoubleStat = Utils::StatisticElement<double, double, std::uint32_t>;
    using testing::KilledBySignal;

    // An element that counted `count` copies of value, built by doubling
    // merges instead of billions of additions.
    IntStat WithCount(std::uint64_t count, int value, const std::string& prefix)
    {
        IntStat result(prefix);
        IntStat power(prefix);
        power.Add(value);
        // At each step power holds 2^bit copies of value, and the set bits of count choose which
        // ones are merged in. Count 5 is binary 101, so the steps with 1 and 4 copies are taken.
        for (int bit = 0; bit < 32; ++bit)
        {
            if (((count >> bit) & 1) != 0)
                result += power;
            // Stops at the highest set bit. Without this, the step for bit 31 would double power
            // to 2^32 copies and wrap its own count.
            if ((count >> (bit + 1)) == 0)
                break;
            power += power;
        }
        return result;
    }

    TEST(StatisticsTest, IntSeriesKeepsLastMinMaxSumCountAndTruncatedAverage)
    {
        IntStat s;
        s.Add(-3);
        s.Add(4);
        EXPECT_EQ(4, s.Last());
        EXPECT_EQ(-3, s.Min());
        EXPECT_EQ(4, s.Max());
        EXPECT_EQ(1, s.Sum());
        EXPECT_EQ(2u, s.Count());
        // The sum is 1 and the count 2, so the integer average truncates to 0.
        EXPECT_EQ(0, s.Average());

        IntStat negative;
        negative.Add(-3);
        negative.Add(-4);
        EXPECT_EQ(-3, negative.Average()) << "-7 / 2 truncates toward zero";

        IntStat big;
        big.Add(std::numeric_limits<int>::max());
        big.Add(std::numeric_limits<int>::max());
        // The sum is kept in 64 bits, so twice the largest int still fits and the average comes
        // back exactly.
        EXPECT_EQ(2 * static_cast<std::int64_t>(std::numeric_limits<int>::max()), big.Sum());
        EXPECT_EQ(std::numeric_limits<int>::max(), big.Average());
    }

    TEST(StatisticsTest, ToStringWritesTheSelectedPartsInFixedOrder)
    {
        IntStat rx("rx: ", ";");
        for (int v : {4, 9, 2})
            rx.Add(v);
        DoubleStat d("<", ">");
        for (double v : {0.1, 0.2, 1234567.0})
            d.Add(v);
        IntStat empty("a", "b");

        struct Case
        {
            std::string actual, expected;
        };
        // The order of the parts is fixed and does not follow the order in which the flags are
        // combined. For 4, 9 and 2 the sum is 15 and the average 15 / 3 = 5. Each numeric part
        // ends in a space, and prefix and suffix appear even when no part is selected.
        const Case cases[] = {
            {rx.ToString(1 | 2 | 4 | 8 | 16 | 32), "rx: last = 2 avg = 5 min = 2 max = 9 sum = 15 count = 3 ;"},
            {rx.ToString(IntStat::c_count | IntStat::c_last), "rx: last = 2 count = 3 ;"},
            {rx.ToString(IntStat::c_overflow), "rx: ;"},
            {rx.ToString(0), "rx: ;"},
            {d.ToString(DoubleStat::c_all), "<last = 1.23457e+06 avg = 411522 min = 0.1 max = 1.23457e+06 "
                                            "sum = 1.23457e+06 count = 3 >"},
            {empty.ToString(0), "a(empty)b"},
            {empty.ToString(IntStat::c_all), "a(empty)b"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.expected, c.actual);

        // Starts with text to show that the output is replaced, not appended to.
        std::string out = "old text";
        rx.ToString(out, IntStat::c_max);
        EXPECT_EQ("rx: max = 9 ;", out);
    }

    TEST(StatisticsTest, DoubleValueLostToPrecisionSetsOverflow)
    {
        struct Case
        {
            double first, second;
            bool overflow;
        };
        // Neighbouring doubles near 1e20 are 16384 apart, so adding 1.0 leaves the sum as it was.
        // A nonzero value that does not move the sum sets the flag; the value is still counted.
        const Case cases[] = {
            {1e20, 1.0, true},   // does not make the sum larger
            {-1e20, -1.0, true}, // does not make the sum smaller
            {1e20, 0.0, false},  // zero never counts
            {1.0, 2.0, false},
            {1.0, -0.5, false},
        };
        for (const Case& c : cases)
        {
            DoubleStat s;
            s.Add(c.first);
            s.Add(c.second);
            EXPECT_EQ(c.overflow ? "[!]" : "", s.ToString(DoubleStat::c_overflow)) << c.first << " " << c.second;
            EXPECT_EQ(2u, s.Count());
            EXPECT_EQ(c.first + c.second, s.Sum());
        }
    }

    TEST(StatisticsTest, CountWrapEmptiesTheSeriesAndTheNextValueStartsAfresh)
    {
        IntStat s = WithCount(0xFFFFFFFFu, 1, "p");
        ASSERT_EQ(0xFFFFFFFFu, s.Count());
        EXPECT_EQ(0xFFFFFFFF, s.Sum());

        // This addition would take the count from 0xFFFFFFFF to 0. The series is emptied instead
        // and the 5 is not kept, but the prefix stays.
        s.Add(5);
        EXPECT_TRUE(s.Empty());
        EXPECT_EQ("p(empty)", s.ToString(IntStat::c_all));

        s.Add(7);
        EXPECT_EQ(1u, s.Count());
        EXPECT_EQ(7, s.Sum());
        EXPECT_EQ(7, s.Min());
        EXPECT_EQ(7, s.Max());
    }

    TEST(StatisticsTest, MergeWidensMinMaxAddsSumsAndCountsAndTakesTheOthersLast)
    {
        IntStat a("a");
        a.Add(1);
        a.Add(5);
        IntStat b("b");
        b.Add(-2);
        b.Add(3);

        // The sums are 6 and 1, so the merged one is 7. The last value comes from b, while the
        // prefix of a stays.
        a += b;
        EXPECT_EQ(-2, a.Min());
        EXPECT_EQ(5, a.Max());
        EXPECT_EQ(7, a.Sum());
        EXPECT_EQ(4u, a.Count());
        EXPECT_EQ(3, a.Last());
        EXPECT_EQ("a", a.ToString(0));

        // The argument is the object itself, so the merge must not read fields it has already
        // changed: sum and count double to 14 and 8.
        a.Add(a);
        EXPECT_EQ(14, a.Sum());
        EXPECT_EQ(8u, a.Count());
        EXPECT_EQ(3, a.Last());

        DoubleStat lossy;
        lossy.Add(1e20);
        lossy.Add(1.0);
        DoubleStat clean;
        clean.Add(2.0);
        clean.Add(lossy);
        EXPECT_EQ("[!]", clean.ToString(DoubleStat::c_overflow)) << "the other's overflow is kept";
    }

    TEST(StatisticsTest, MergeWithAnEmptySide)
    {
        IntStat full("x: ", ";");
        full.Add(3);
        const std::string before = full.ToString(IntStat::c_all);
        // Merging an empty series changes nothing, not even the prefix.
        full.Add(IntStat("other"));
        EXPECT_EQ(before, full.ToString(IntStat::c_all));

        IntStat empty("mine", "!");
        empty += full;
        EXPECT_EQ(before, empty.ToString(IntStat::c_all)) << "prefix and suffix come with the copy";
    }

    TEST(StatisticsTest, MergeWhoseCountWrapsBecomesTheOtherWithOverflow)
    {
        IntStat a = WithCount(0x80000000u, 1, "a");
        const IntStat b = WithCount(0x80000000u, 9, "b");
        // 2^31 + 2^31 wraps a 32-bit count to 0. The target then drops its own series, takes over
        // the other one with its prefix, and marks the overflow.
        a.Add(b);
        EXPECT_EQ(0x80000000u, a.Count());
        EXPECT_EQ(9, a.Min());
        EXPECT_EQ(9, a.Max());
        EXPECT_EQ("b[!]", a.ToString(IntStat::c_overflow));

        IntStat self = WithCount(0x80000000u, 2, "s");
        // With itself as the other side, the series stays as it was: 2^31 values of 2, so a sum of
        // 2^32, now with the overflow mark.
        self += self;
        EXPECT_EQ(0x80000000u, self.Count());
        EXPECT_EQ(0x100000000, self.Sum());
        EXPECT_EQ("s[!]", self.ToString(IntStat::c_overflow));
    }

    TEST(StatisticsTest, UpdateMinMaxOnlyWidens)
    {
        IntStat s;
        s.Add(5);
        // The upper bound 4 lies below the present maximum 5 and is ignored; only the minimum
        // moves. Count, sum and last value are not touched, so the limits may be values that were
        // not added.
        s.UpdateMinMax(3, 4);
        EXPECT_EQ(3, s.Min());
        EXPECT_EQ(5, s.Max());
        s.UpdateMinMax(6, 10);
        EXPECT_EQ(3, s.Min());
        EXPECT_EQ(10, s.Max());
        EXPECT_EQ(1u, s.Count());
        EXPECT_EQ(5, s.Sum());
        EXPECT_EQ(5, s.Last());
    }

    TEST(StatisticsTest, ResetAndClearEmptyTheSeries)
    {
        for (bool clear : {false, true})
        {
            DoubleStat s("p");
            s.Add(1e20);
            // Sets the overflow mark, so the final text, which asks for it and shows none, proves
            // that both ways of emptying clear it.
            s.Add(1.0);
            clear ? s.Clear() : s.Reset();
            EXPECT_TRUE(s.Empty());
            EXPECT_EQ("p(empty)", s.ToString(DoubleStat::c_all));
            s.Add(2.5);
            EXPECT_EQ("psum = 2.5 count = 1 ",
                      s.ToString(DoubleStat::c_sum | DoubleStat::c_count | DoubleStat::c_overflow));
        }
    }

    TEST(StatisticsTest, ReadingAnEmptySeriesIsFatal)
    {
        const IntStat s;
        const std::function<void()> reads[] = {
            [&s] { s.Sum(); }, [&s] { s.Last(); }, [&s] { s.Min(); }, [&s] { s.Max(); }, [&s] { s.Average(); },
        };
        for (const auto& read : reads)
            EXPECT_EXIT(read(), KilledBySignal(SIGTERM), FatalText("!Empty()"));
    }

    // Each thread owns its element; the owner merges them once the threads
    // are done, which gives the series of all values.
    TEST(StatisticsTest, PerThreadElementsMergeIntoTheWholeSeries)
    {
        const int c_threads = 4;
        const int c_perThread = 10000;
        // Sized before the threads start, so no element moves while they run. Each thread writes
        // only to parts[t], which is why no lock is needed.
        std::vector<IntStat> parts(c_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back(
                [&parts, t]
                {
                    for (int i = 0; i < c_perThread; ++i)
                        parts[t].Add(t * c_perThread + i - 5000);
                });
        }
        // All threads have to be finished before their elements are read.
        for (std::thread& th : threads)
            th.join();

        IntStat all("all ");
        // Merging in index order makes the last value that of the final thread: 39999 - 5000 =
        // 34999.
        for (const IntStat& p : parts)
            all += p;

        const std::int64_t n = static_cast<std::int64_t>(c_threads) * c_perThread;
        EXPECT_EQ(static_cast<std::uint32_t>(n), all.Count());
        EXPECT_EQ(-5000, all.Min());
        EXPECT_EQ(n - 1 - 5000, all.Max());
        // The values are 0 to n - 1, each lowered by 5000. For n = 40000 that is 799980000 -
        // 200000000 = 599980000.
        EXPECT_EQ(n * (n - 1) / 2 - 5000 * n, all.Sum());
        EXPECT_EQ(static_cast<int>(c_threads * c_perThread - 1 - 5000), all.Last());
    }
}
