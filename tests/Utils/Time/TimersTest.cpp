#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/PlatformTime.h"
#include "Utils/Time/Timers.h"

namespace
{
    // A tick source the test moves by hand (or from another thread).
    class ManualTimer : public Utils::TimerBase
    {
    public:
        std::uint32_t GetTicks() const override
        {
            m_reads.fetch_add(1, std::memory_order_relaxed);
            return m_now.load(std::memory_order_acquire);
        }

        void SetNow(std::uint32_t now) { m_now.store(now, std::memory_order_release); }
        void Advance(std::uint32_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }
        std::uint32_t Reads() const { return m_reads.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::uint32_t> m_now{0};           // release by the mover, acquire by the timer
        mutable std::atomic<std::uint32_t> m_reads{0}; // relaxed: a counter only
    };

    TEST(TimersTest, GetMeasuresFromResetAcrossTheWrap)
    {
        ManualTimer t;
        t.SetNow(0xFFFFFFF0u);
        t.Reset();
        EXPECT_EQ(0xFFFFFFF0u, t.StartVal());
        t.Advance(0x20);
        EXPECT_EQ(0x20u, t.Get());
    }

    TEST(TimersTest, OneShotIntervalExpiresOnceThenTheTimerStops)
    {
        ManualTimer t;
        t.SetNow(1000);
        EXPECT_FALSE(t.TimeOut()) << "no interval set";

        t.Set(100, false);
        EXPECT_EQ(1000u, t.StartVal());
        t.SetNow(1099);
        EXPECT_FALSE(t.TimeOut());
        t.SetNow(1100);
        EXPECT_TRUE(t.TimeOut());
        EXPECT_EQ(0u, t.StartVal());
        t.SetNow(5000);
        EXPECT_FALSE(t.TimeOut());
    }

    TEST(TimersTest, RepeatingIntervalRestartsFromTheCallThatSawIt)
    {
        ManualTimer t;
        t.SetNow(1000);
        t.Set(100, true);
        t.SetNow(1099);
        EXPECT_FALSE(t.TimeOut());
        t.SetNow(1130);
        EXPECT_TRUE(t.TimeOut());
        EXPECT_FALSE(t.TimeOut()) << "true once per expiry";
        t.SetNow(1229);
        EXPECT_FALSE(t.TimeOut()) << "the 30 ms past the interval are not carried over";
        t.SetNow(1230);
        EXPECT_TRUE(t.TimeOut());
    }

    TEST(TimersTest, InitAndStopClearTheInterval)
    {
        for (bool init : {false, true})
        {
            ManualTimer t;
            t.SetNow(50);
            t.Set(10, true);
            init ? t.Init() : t.Stop();
            EXPECT_EQ(0u, t.StartVal());
            t.SetNow(500);
            EXPECT_FALSE(t.TimeOut());
        }
    }

    // A zero interval never expires, so a zero wait must not wait for it.
    TEST(TimersTest, ZeroSleepAndWaitReturnAtOnceWithTheTimerStopped)
    {
        ManualTimer t; // its clock never moves
        t.SetNow(70);
        t.Set(10, true);
        t.Sleep(0);
        EXPECT_EQ(0u, t.StartVal());
        t.Set(10, true);
        t.Wait(0);
        EXPECT_EQ(0u, t.StartVal());
        t.SetNow(1000);
        EXPECT_FALSE(t.TimeOut());

        Utils::TimerTicks ticks;
        ticks.Wait(0);
    }

    // Wait keeps polling the tick source until time moves past the interval.
    TEST(TimersTest, WaitPollsUntilAnotherThreadMovesTimePastTheInterval)
    {
        ManualTimer t;
        t.SetNow(500);
        std::atomic<bool> waited{false}; // release by the waiter, acquire by the mover
        std::thread waiter(
            [&t, &waited]
            {
                t.Wait(50);
                waited.store(true, std::memory_order_release);
            });

        // Let the waiter start polling, then move time in two steps.
        while (t.Reads() < 100)
            std::this_thread::yield();
        t.Advance(49);
        const std::uint32_t reads = t.Reads();
        // A wait that ended at 49 reads no more: it must not hang the test.
        while (t.Reads() < reads + 100 && !waited.load(std::memory_order_acquire))
            std::this_thread::yield();
        EXPECT_FALSE(waited.load(std::memory_order_acquire)) << "49 ms are not 50";
        t.Advance(1);
        waiter.join();
        EXPECT_TRUE(waited.load(std::memory_order_acquire));
        EXPECT_EQ(0u, t.StartVal()) << "the one-shot interval stopped the timer";
    }

    TEST(TimersTest, TimerTicksReadsTheSystemTickCountAndItsSleepLeavesTheFields)
    {
        Utils::TimerTicks t;
        const std::uint32_t before = Platform::GetSystemTickCount();
        const std::uint32_t ticks = t.GetTicks();
        const std::uint32_t after = Platform::GetSystemTickCount();
        EXPECT_LE(ticks - before, after - before);

        t.Set(100000, true);
        const std::uint32_t start = t.StartVal();
        t.Sleep(5);
        EXPECT_EQ(start, t.StartVal());
        EXPECT_FALSE(t.TimeOut());

        t.Wait(5);
        EXPECT_EQ(0u, t.StartVal()) << "Wait is the busy wait of the base, ending stopped";
    }
}
