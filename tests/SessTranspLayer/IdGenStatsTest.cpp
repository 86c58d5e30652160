/*
 * Checks the ids that IdGen hands out and the text that StlStats makes of its traffic counters.
 * The generator is shared by the whole process, so its first ids are examined in a child process,
 * by replaying the draws on a Utils::Random for each possible seed. A second test draws from
 * several threads at once and looks for repeats and zeros. The statistics tests need no
 * connection: they add sizes directly and compare the resulting strings.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/PlatformTime.h"
#include "SessTranspLayer/IdGen.h"
#include "SessTranspLayer/StlConnection.h"
#include "Support/Gate.h"
#include "Utils/Base/Random.h"

namespace
{
    using SessTranspLayer::IdGen;
    using SessTranspLayer::StlStats;

    // Runs in a fresh process (threadsafe death tests re-run the program), so
    // that these are the process's first ids: they must be the draws of one
    // generator seeded with a tick count read around the first call.
    void IdGenFirstIdsFollowOneTickSeededGenerator()
    {
        // The seed is read somewhere between the two tick readings, so it must lie in the range
        // they enclose.
        const std::uint32_t before = Platform::GetSystemTickCount();
        const std::uint32_t session1 = IdGen::GenSessionId();
        const std::uint64_t src = IdGen::GenSrcId();
        const std::uint32_t session2 = IdGen::GenSessionId();
        const std::uint32_t after = Platform::GetSystemTickCount();

        // Comparing with != lets the range cross the 32-bit wrap: from 0xFFFFFFFE to 1 it tries
        // 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, where a <= test would try none.
        for (std::uint32_t seed = before; seed != after + 1; ++seed)
        {
            Utils::Random r;
            r.SetState(seed);
            // The draws must follow the order of the calls above: one for a session id, two for a
            // source id, one for the next session id. Adding one keeps a draw of 0 from giving the
            // id 0.
            const std::uint32_t s1 = r.Next(0xFFFFFFFF) + 1;
            const std::uint64_t r1 = r.Next(0xFFFFFFFF);
            const std::uint64_t r2 = r.Next(0xFFFFFFFF);
            const std::uint32_t s2 = r.Next(0xFFFFFFFF) + 1;
            // A source id is the product of its two raised draws, computed in 64 bits: draws of 4
            // and 6 give 5 * 7 = 35.
            if (s1 == session1 && (r1 + 1) * (r2 + 1) == src && s2 == session2)
                std::exit(0);
        }
        std::fprintf(stderr, "no seed in [%u, %u] gives %u %llu %u\n", before, after, session1,
                     static_cast<unsigned long long>(src), session2);
        std::exit(1);
    }

    TEST(IdGenDeathTest, FirstIdsComeFromOneGeneratorSeededWithTheTickCount)
    {
        EXPECT_EXIT(IdGenFirstIdsFollowOneTickSeededGenerator(), testing::ExitedWithCode(0), "");
    }

    // All threads draw from the one generator under its lock: a lost update
    // would repeat a state, and with it an id.
    TEST(IdGenTest, IdsDrawnFromManyThreadsAreNonZeroAndDistinct)
    {
        constexpr int c_threads = 4;
        constexpr int c_perThread = 2000;
        // Holds the threads back until all of them exist, so that their draws overlap.
        Gate start;
        // Sized in advance, with one inner vector per thread, so the threads can append without a
        // lock.
        std::vector<std::vector<std::uint32_t>> sessions(c_threads);
        std::vector<std::vector<std::uint64_t>> sources(c_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            // The index is captured by value because the loop goes on changing it.
            threads.emplace_back([&, t]() {
                if (!start.WaitOpen())
                    return;
                for (int i = 0; i < c_perThread; ++i)
                {
                    sessions[t].push_back(IdGen::GenSessionId());
                    sources[t].push_back(IdGen::GenSrcId());
                }
            });
        }
        start.Open();
        for (std::thread& th : threads)
            th.join();

        std::set<std::uint32_t> allSessions;
        std::set<std::uint64_t> allSources;
        for (int t = 0; t < c_threads; ++t)
        {
            // A thread that gave up waiting at the gate leaves its vectors empty and is caught
            // here.
            ASSERT_EQ(sessions[t].size(), std::size_t(c_perThread));
            allSessions.insert(sessions[t].begin(), sessions[t].end());
            allSources.insert(sources[t].begin(), sources[t].end());
        }
        // Sets drop duplicates, so only 8000 distinct ids reach the full size.
        EXPECT_EQ(allSessions.size(), std::size_t(c_threads * c_perThread));
        EXPECT_EQ(allSources.size(), std::size_t(c_threads * c_perThread));
        EXPECT_EQ(allSessions.count(0), 0u);
        EXPECT_EQ(allSources.count(0), 0u);
    }

    TEST(StlStatsTest, TextOfFreshConnection)
    {
        const StlStats stats(4096);
        EXPECT_EQ(stats.ToString(), "max packet 4096 bytes; sessions 0; send N/A; recv N/A");
    }

    TEST(StlStatsTest, SizesAreShownInStepsOf1024)
    {
        struct Case
        {
            std::vector<int> sizes;
            std::string text;
        };
        // An added size of 0 counts, unlike no size at all. Total and average choose their units
        // separately: 10032 + 32 = 10064 bytes is 9.8K with an average of 5032, or 4.9K, while
        // three times 1000 totals 2.9K but averages 1000 plain bytes.
        const Case cases[] = {
            {{}, "N/A"},
            {{0}, "count 1, total 0bytes, avg 0bytes"},
            {{100}, "count 1, total 100bytes, avg 100bytes"},
            {{1023}, "count 1, total 1023bytes, avg 1023bytes"},
            {{1024}, "count 1, total 1.0Kbytes, avg 1.0Kbytes"},
            {{10032, 32}, "count 2, total 9.8Kbytes, avg 4.9Kbytes"},
            {{1000, 1000, 1000}, "count 3, total 2.9Kbytes, avg 1000bytes"},
            {{3 * 1024 * 1024 / 2}, "count 1, total 1.5Mbytes, avg 1.5Mbytes"},
        };
        for (const Case& c : cases)
        {
            StlStats::Element e;
            for (int size : c.sizes)
                e.Add(size);
            EXPECT_EQ(StlStats::ToStr(e), c.text);
        }
    }

    TEST(StlStatsTest, TextJoinsBothDirections)
    {
        StlStats stats(8000);
        stats.m_sessions = 2;
        stats.m_send.Add(10032);
        stats.m_send.Add(32);
        stats.m_recv.Add(100);
        // The copy must keep its own counters: the size added to the original afterwards may not
        // show in its text.
        const StlStats copy(stats);
        stats.m_recv.Add(100);
        EXPECT_EQ(copy.ToString(), "max packet 8000 bytes; sessions 2; send count 2, total 9.8Kbytes, avg "
                                   "4.9Kbytes; recv count 1, total 100bytes, avg 100bytes");
    }
}
