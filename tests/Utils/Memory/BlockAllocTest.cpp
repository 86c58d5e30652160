/*
 * Drives BlockAlloc through the interface that GetAlloc returns and compares three views of the
 * result: the header and trail words in raw memory, the sums from UsageInfo, and the text from
 * Validate. MakeParams builds small configurations in which a few bytes decide between page and
 * heap. Fatal conditions run inside EXPECT_EXIT, so a child process dies by SIGTERM and the parent
 * matches its stderr. Unless detaching is allowed, references from GetAlloc must be gone before
 * the BlockAlloc is destroyed, and with the destroy check on, its blocks must be freed too.
 */
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/BlockAlloc.h"

namespace
{
    using Utils::BlockAlloc;

    const std::uint32_t c_pageMagic = 0x55555555;
    const std::uint32_t c_heapMagic = 0xAAAAAAAA;
    const std::uint32_t c_trail = 0x33333333;

    // The largest data size the allocator takes: a block of INT32_MAX - 4 bytes.
    const std::size_t c_maxData = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4 - 8;

    // The default is a single-threaded allocator that may not be detached; tests that need more
    // change the fields themselves. Pass checkOnDestroy as false where leaked or corrupted blocks
    // stay behind, since destruction would otherwise end the process.
    BlockAlloc::Params MakeParams(std::uint64_t pageSize, std::uint64_t heapThreshold, std::uint64_t align,
                                  bool checkOnDestroy = true)
    {
        BlockAlloc::Params p;
        p.m_name = "test";
        p.m_pageSize = pageSize;
        p.m_heapThreshold = heapThreshold;
        p.m_threadSafe = false;
        p.m_align = align;
        p.m_allowDetach = false;
        p.m_checkOnDestroy = checkOnDestroy;
        return p;
    }

    // Copies the bytes because a block size need not be a multiple of 4, so the word may be
    // unaligned, and reading through a cast pointer would be undefined.
    std::uint32_t Word(const std::uint8_t* p)
    {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }

    void SetWord(std::uint8_t* p, std::uint32_t v)
    {
        std::memcpy(p, &v, sizeof(v));
    }

    // The header fills the 8 bytes before the data: magic, then block size. The size counts header
    // and rounded data but not the trail, so Alloc(1) at alignment 8 stores 8 + 8 = 16.
    std::uint32_t MagicOf(const std::uint8_t* data) { return Word(data - 8); }
    std::uint32_t SizeOf(const std::uint8_t* data) { return Word(data - 4); }

    // An element without samples counts as 0, so a case can assert that the side it does not use,
    // page or heap, saw nothing.
    std::int64_t SumOf(const BlockAlloc::Stats::Element& e) { return e.Empty() ? 0 : e.Sum(); }

    // --- Placement: page or heap, block size, trailer -------------------------

    struct PlacementCase
    {
        std::uint64_t align;
        std::uint64_t heapThreshold;
        std::size_t size;
        bool onHeap;
        std::uint32_t blockSize;
    };

    class BlockAllocPlacementTest : public testing::TestWithParam<PlacementCase>
    {
    };

    // The block size decides, not the asked size: at threshold 64 and alignment 8, 48 bytes make a
    // 56-byte page block, while 49 round up to 56 and make a 64-byte heap block.
    TEST_P(BlockAllocPlacementTest, RoundsSizeAndPicksPageOrHeapByBlockSize)
    {
        const PlacementCase& c = GetParam();
        BlockAlloc alloc(MakeParams(4096, c.heapThreshold, c.align));
        std::uint8_t* p = alloc.GetAlloc()->Alloc(c.size);

        EXPECT_EQ(MagicOf(p), c.onHeap ? c_heapMagic : c_pageMagic);
        EXPECT_EQ(SizeOf(p), c.blockSize);
        EXPECT_EQ(Word(p + c.blockSize - 8), c_trail);
        std::memset(p, 0xee, c.size); // the whole asked size is usable

        const BlockAlloc::Stats stats = alloc.UsageInfo();
        EXPECT_EQ(SumOf(stats.m_heapAllocSize), c.onHeap ? c.blockSize : 0);
        EXPECT_EQ(SumOf(stats.m_pageAllocSize), c.onHeap ? 0 : c.blockSize);
        EXPECT_EQ(alloc.Validate(), "");

        alloc.GetAlloc()->Free(p);
        const BlockAlloc::Stats after = alloc.UsageInfo();
        EXPECT_EQ(SumOf(after.m_heapFreeSize), c.onHeap ? c.blockSize : 0);
        EXPECT_EQ(SumOf(after.m_pageFreeSize), c.onHeap ? 0 : c.blockSize);
    }

    // A block size equal to the threshold goes to the heap, and 63 under a threshold of 64 stays
    // on a page. Size 0 still takes an 8-byte header. Alignments need not be powers of two: 4
    // bytes at alignment 3 become 6, plus 8 gives 14.
    INSTANTIATE_TEST_SUITE_P(Sizes, BlockAllocPlacementTest,
                             testing::Values(PlacementCase{8, 64, 1, false, 16},   //
                                             PlacementCase{8, 64, 0, false, 8},    //
                                             PlacementCase{8, 64, 48, false, 56},  //
                                             PlacementCase{8, 64, 49, true, 64},   //
                                             PlacementCase{8, 64, 55, true, 64},   //
                                             PlacementCase{8, 64, 56, true, 64},   //
                                             PlacementCase{8, 64, 100, true, 112}, //
                                             PlacementCase{1, 64, 55, false, 63},  //
                                             PlacementCase{1, 64, 56, true, 64},   //
                                             PlacementCase{3, 64, 4, false, 14},   //
                                             PlacementCase{16, 64, 17, false, 40}, //
                                             PlacementCase{16, 40, 17, true, 40}));

    // --- Page layout ------------------------------------------------------------

    TEST(BlockAllocTest, PageBlocksLieBackToBackUnderOneTrail)
    {
        BlockAlloc alloc(MakeParams(256, 64, 8));
        auto raw = alloc.GetAlloc();
        std::uint8_t* p1 = raw->Alloc(1);
        std::uint8_t* p2 = raw->Alloc(5);

        EXPECT_EQ(p2 - 8, p1 + 8);           // second header where the first data ends
        EXPECT_EQ(MagicOf(p2), c_pageMagic); // written over the first block's trail
        // Both data sizes round up to 8, so the page's one trail now starts 8 bytes after p2.
        EXPECT_EQ(Word(p2 + 8), c_trail);
        EXPECT_EQ(alloc.Validate(), "");

        raw->Free(p1);
        raw->Free(p2);
        EXPECT_EQ(alloc.Validate(), "");
    }

    TEST(BlockAllocTest, BlockThatDoesNotFitStartsNewPageAndCountsTheTail)
    {
        // 48 bytes after the page header; each block needs 16 plus the 4-byte trail.
        BlockAlloc alloc(MakeParams(64, 64, 8));
        auto raw = alloc.GetAlloc();
        // Free space goes 48, 32, 16. The second block needs 20 and finds 32; the third needs 20
        // and finds 16, so it moves to a new page.
        std::uint8_t* p1 = raw->Alloc(8);
        std::uint8_t* p2 = raw->Alloc(8);
        std::uint8_t* p3 = raw->Alloc(8);

        EXPECT_EQ(p2, p1 + 16);
        EXPECT_NE(p3, p2 + 16);
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        // The 16 bytes given up on the first page count as one tail, trail space included. The
        // block sum, 3 * 16 = 48, runs across both pages.
        EXPECT_EQ(stats.m_pageTailSize.Count(), 1u);
        EXPECT_EQ(stats.m_pageTailSize.Sum(), 16);
        EXPECT_EQ(stats.m_pageAllocSize.Count(), 3u);
        EXPECT_EQ(stats.m_pageAllocSize.Sum(), 48);
        EXPECT_EQ(alloc.Validate(), "");

        raw->Free(p1);
        raw->Free(p2);
        raw->Free(p3);
    }

    TEST(BlockAllocTest, SmallestPageTakesOneByteBlock)
    {
        // Page header 16, block header 8, one data byte and the trail 4 make exactly 29.
        BlockAlloc alloc(MakeParams(29, 64, 1));
        auto raw = alloc.GetAlloc();
        std::uint8_t* p = raw->Alloc(1);
        EXPECT_EQ(SizeOf(p), 9u);
        EXPECT_EQ(alloc.Validate(), "");
        raw->Free(p);
    }

    // --- Consistency check --------------------------------------------------------

    // Two page blocks of 16 bytes (8 of data) in one page; one 32-bit word of
    // them is overwritten, at an offset from the second block's data.
    struct CorruptionCase
    {
        // From the second block's data, -24 and -20 reach the first block's magic and size, -4 the
        // second block's size, and 8 the page trail.
        int offset;
        std::uint32_t value;
        const char* finding;
    };

    class BlockAllocValidateTest : public testing::TestWithParam<CorruptionCase>
    {
    };

    TEST_P(BlockAllocValidateTest, ReportsOverwrittenPage)
    {
        const CorruptionCase& c = GetParam();
        // Both blocks stay allocated and the page gets corrupted, so a destroy check would end the
        // test process.
        BlockAlloc alloc(MakeParams(256, 64, 8, false));
        auto raw = alloc.GetAlloc();
        raw->Alloc(8);
        std::uint8_t* p2 = raw->Alloc(8);

        SetWord(p2 + c.offset, c.value);
        EXPECT_THAT(alloc.Validate(), testing::HasSubstr(FatalMessage(c.finding)));
    }

    // Take the first block at 0, the second at 16 and the trail at 32. A second size of 12 puts
    // the next header at 28, across the trail; 20 leads to 36 and a first size of 40 leads to 40,
    // both past the end. A size of 64 meets the heap threshold, so no page block can have it.
    INSTANTIATE_TEST_SUITE_P(
        Words, BlockAllocValidateTest,
        testing::Values(CorruptionCase{8, 0, "Page trail is corrupted."},                   // page trail
                        CorruptionCase{-24, 0x12345678, "Corrupted memory block."},         // first magic
                        CorruptionCase{-24, c_heapMagic, "Corrupted memory block."},        // heap magic, small size
                        CorruptionCase{-20, 64, "Corrupted memory block."},                 // page size at threshold
                        CorruptionCase{-20, 0, "Corrupted memory block."},                  // cannot step: size 0
                        CorruptionCase{-20, 7, "Corrupted memory block."},                  // nor a size below a header
                        CorruptionCase{-4, 12, "Corrupted memory block."},                  // next header crosses the trail
                        CorruptionCase{-4, 20, "Paged blocks chain inconsistency."},        // steps past the end
                        CorruptionCase{-20, 40, "Paged blocks chain inconsistency."}));     // jumps over it all

    TEST(BlockAllocTest, ValidateOfFreshAllocatorIsEmpty)
    {
        BlockAlloc alloc(MakeParams(256, 64, 8));
        EXPECT_EQ(alloc.Validate(), "");
    }

    // --- Frees and ownership ------------------------------------------------------

    TEST(BlockAllocDeathTest, SecondFreeOfPageBlockIsAcceptedWhileFreedSumStaysBelowAllocated)
    {
        // Free compares running sums: 32 bytes are allocated, so freeing the 16-byte block twice
        // reaches 32 and passes, while a third time would make 48. That third free runs in the
        // child process and leaves the sums here unchanged.
        BlockAlloc alloc(MakeParams(256, 64, 8, false));
        auto raw = alloc.GetAlloc();
        std::uint8_t* p1 = raw->Alloc(8);
        raw->Alloc(8);
        raw->Free(p1);
        raw->Free(p1);
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        EXPECT_EQ(stats.m_pageFreeSize.Count(), 2u);
        EXPECT_EQ(stats.m_pageFreeSize.Sum(), 32);

        EXPECT_EXIT(raw->Free(p1), testing::KilledBySignal(SIGTERM),
                    FatalText("m_stats.m_pageFreeSize.Sum() <= m_stats.m_pageAllocSize.Sum()"));
    }

    TEST(BlockAllocTest, DetachedAllocatorLivesOnUntilItsLastReference)
    {
        BlockAlloc::Params params = MakeParams(256, 64, 8);
        params.m_allowDetach = true;
        auto owner = std::make_unique<BlockAlloc>(params);
        std::shared_ptr<Utils::IRawAlloc> raw = owner->GetAlloc();
        std::uint8_t* p = raw->Alloc(8);
        owner.reset();

        // 100 bytes make a 112-byte block, which goes to the heap, so a heap allocation and the
        // free of an older page block both happen after the owner is gone.
        std::uint8_t* q = raw->Alloc(100);
        std::memset(q, 1, 100);
        raw->Free(p);
        raw->Free(q);
        raw.reset(); // the end, checked on destruction
    }

    // --- Fatal paths ----------------------------------------------------------------

    TEST(BlockAllocDeathTest, PageSizeMustExceedItsHeaders)
    {
        // The comparison is strict: 16 + 8 + 4 = 28 leaves no room for a data byte.
        EXPECT_EXIT(BlockAlloc(MakeParams(28, 64, 1)), testing::KilledBySignal(SIGTERM),
                    FatalText("m_params.m_pageSize > sizeof(PageHeader) + sizeof(BlockHeader) + sizeof(BlockTrailer)"));
        EXPECT_EXIT(BlockAlloc(MakeParams(256, 64, 0)), testing::KilledBySignal(SIGTERM),
                    FatalText("m_params.m_align >= 1"));
    }

    TEST(BlockAllocDeathTest, PageBlockLargerThanEmptyPageIsFatal)
    {
        // Two bytes need 10 for the block and 4 for the trail, one more than the 13 left after the
        // page header. Another page would be no larger, so the request is fatal.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(29, 64, 1));
                alloc.GetAlloc()->Alloc(2);
            },
            testing::KilledBySignal(SIGTERM), FatalText("pPage->m_availableBytes >= size + sizeof(BlockTrailer)"));
    }

    TEST(BlockAllocDeathTest, ForeignAndOverwrittenBlocksAreFatalWhenFreed)
    {
        // Passing buffer + 8 keeps the header that Free reads inside the buffer. Its magic is 0,
        // which is neither the page nor the heap value.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(256, 64, 8));
                std::uint8_t buffer[16] = {};
                alloc.GetAlloc()->Free(buffer + 8);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Corrupted memory block!"));

        // A 64-byte request makes a 72-byte heap block, so p[64] is the first byte of its trail.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(256, 64, 8));
                std::uint8_t* p = alloc.GetAlloc()->Alloc(64);
                p[64] = 0;
                alloc.GetAlloc()->Free(p);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Header2Trailer(pBlock)->Check()"));
    }

    TEST(BlockAllocDeathTest, CheckOnDestroyFindsLeakAndCorruption)
    {
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(256, 64, 8));
                alloc.GetAlloc()->Alloc(8);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Probably there is a memory leak."));

        // The block is freed, so there is no leak to report. The page stays with the allocator
        // after the free, and p[8] is the first byte of its trail.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(256, 64, 8));
                std::uint8_t* p = alloc.GetAlloc()->Alloc(8);
                alloc.GetAlloc()->Free(p);
                p[8] = 0;
            },
            testing::KilledBySignal(SIGTERM),
            testing::AllOf(testing::HasSubstr(">>>\nMemory heap corruption: "),
                           testing::HasSubstr("Page trail is corrupted.")));
    }

    // In the second half a marker is printed between the two resets, and the pattern wants it
    // before the leak text, so a failure during the owner's destruction would not match.
    TEST(BlockAllocDeathTest, OwnerMustHoldLastReferenceUnlessDetachAllowed)
    {
        EXPECT_EXIT(
            {
                auto owner = std::make_unique<BlockAlloc>(MakeParams(256, 64, 8));
                std::shared_ptr<Utils::IRawAlloc> raw = owner->GetAlloc();
                owner.reset();
            },
            testing::KilledBySignal(SIGTERM), FatalText("m_impl->GetParams().m_allowDetach || ReadyForDelete()"));

        // Detached, the leak shows only when the last reference ends.
        EXPECT_EXIT(
            {
                BlockAlloc::Params params = MakeParams(256, 64, 8);
                params.m_allowDetach = true;
                auto owner = std::make_unique<BlockAlloc>(params);
                std::shared_ptr<Utils::IRawAlloc> raw = owner->GetAlloc();
                raw->Alloc(8);
                owner.reset();
                std::fputs("owner gone\n", stderr);
                raw.reset();
            },
            testing::KilledBySignal(SIGTERM), "owner gone\n(.|\n)*>>>\nProbably there is a memory leak\\.\n<<<");
    }

    // Sizes at the limits: refused before anything is allocated, never wrapped.
    struct LimitCase
    {
        std::uint64_t align;
        std::size_t size;
        const char* fatal;
    };

    class BlockAllocLimitDeathTest : public testing::TestWithParam<LimitCase>
    {
    };

    TEST_P(BlockAllocLimitDeathTest, OversizedRequestIsRefused)
    {
        const LimitCase& c = GetParam();
        // Every accepted size goes to pages, which are too small for it: the
        // page's free-space check then shows that the size checks let it through.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(64, std::numeric_limits<std::uint64_t>::max(), c.align));
                alloc.GetAlloc()->Alloc(c.size);
            },
            testing::KilledBySignal(SIGTERM), FatalText(c.fatal));
    }

    // A request passes these conditions in order: padding must not overflow size_t, the rounded
    // size plus header must fit the largest block, and the page must have room. A case names the
    // first one that fails, so the texts must follow the allocator's own conditions.
    const char* const c_rounding = "size <= SIZE_MAX - padding";
    const char* const c_header = "rounded <= c_maxBlockSize - sizeof(BlockHeader)";
    const char* const c_accepted = "pPage->m_availableBytes >= size + sizeof(BlockTrailer)";

    // At alignment 8, SIZE_MAX - 6 needs 7 bytes of padding where 6 are left; SIZE_MAX - 7 needs
    // none and fails at the header check. c_maxData - 2 rounds up by 7 to c_maxData + 5. At
    // alignment 2^63, size 1 rounds to 2^63 without overflow, but 2^63 + 1 needs 2^63 - 1 more,
    // one past SIZE_MAX.
    INSTANTIATE_TEST_SUITE_P(
        Sizes, BlockAllocLimitDeathTest,
        testing::Values(LimitCase{8, SIZE_MAX, c_rounding},                            //
                        LimitCase{8, SIZE_MAX - 6, c_rounding},                        //
                        LimitCase{8, SIZE_MAX - 7, c_header},                          // a multiple of 8
                        LimitCase{1, SIZE_MAX, c_header},                              //
                        LimitCase{1, std::size_t(1) << 32, c_header},                  // would wrap the field
                        LimitCase{1, c_maxData + 1, c_header},                         //
                        LimitCase{1, c_maxData, c_accepted},                           //
                        LimitCase{8, c_maxData - 2, c_header},                         // rounds up past the limit
                        LimitCase{std::uint64_t(1) << 63, 1, c_header},                //
                        LimitCase{std::uint64_t(1) << 63, (std::size_t(1) << 63) + 1, c_rounding}));

    // --- Threads ----------------------------------------------------------------------

    TEST(BlockAllocTest, ThreadSafeAllocatorServesSeveralThreads)
    {
        // Blocks of 128 bytes and more go to the heap, so of the sizes 0 to 199 used below, 0 to
        // 112 take pages and 113 upwards the heap.
        BlockAlloc::Params params = MakeParams(1024, 128, 8);
        params.m_threadSafe = true;
        BlockAlloc alloc(params);
        std::shared_ptr<Utils::IRawAlloc> raw = alloc.GetAlloc();

        const int c_threads = 4;
        const int c_rounds = 2000;
        std::atomic<int> damaged{0}; // relaxed: read after join
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back(
                [&raw, &damaged, t]()
                {
                    std::vector<std::pair<std::uint8_t*, std::size_t>> held;
                    for (int i = 0; i < c_rounds; ++i)
                    {
                        const std::size_t size = static_cast<std::size_t>((i * 37 + t * 11) % 200);
                        std::uint8_t* p = raw->Alloc(size);
                        // Threads fill with their own number, 1 to 4, so a block that overlaps
                        // another thread's block shows foreign bytes when it is checked.
                        std::memset(p, t + 1, size);
                        held.emplace_back(p, size);
                        // Each thread keeps up to eight blocks between rounds and checks the
                        // oldest before freeing it, which gives other threads time to write next
                        // to it.
                        if (held.size() > 8)
                        {
                            auto [q, qSize] = held.front();
                            for (std::size_t k = 0; k < qSize; ++k)
                                if (q[k] != t + 1)
                                    damaged.fetch_add(1, std::memory_order_relaxed);
                            raw->Free(q);
                            held.erase(held.begin());
                        }
                    }
                    for (auto& h : held)
                        raw->Free(h.first);
                });
        }
        for (auto& th : threads)
            th.join();

        EXPECT_EQ(damaged.load(std::memory_order_relaxed), 0);
        EXPECT_EQ(alloc.Validate(), "");
        const BlockAlloc::Stats stats = alloc.UsageInfo();
        // Each of the 4 * 2000 = 8000 requests must be counted once, as page or heap, so a lost
        // counter update shows here.
        EXPECT_EQ(stats.m_pageAllocSize.Count() + stats.m_heapAllocSize.Count(),
                  static_cast<std::uint32_t>(c_threads * c_rounds));
        EXPECT_EQ(stats.m_pageFreeSize.Sum(), stats.m_pageAllocSize.Sum());
        EXPECT_EQ(stats.m_heapFreeSize.Sum(), stats.m_heapAllocSize.Sum());
        // Detaching is not allowed, so alloc must hold the last reference when it is destroyed.
        raw.reset(); // m_checkOnDestroy checks the rest
    }

    TEST(BlockAllocDeathTest, SingleThreadAllocatorIsFatalOnAnotherThread)
    {
        // The allocator is built on the child's main thread, and its use from the second thread
        // ends the process.
        EXPECT_EXIT(
            {
                BlockAlloc alloc(MakeParams(256, 64, 8));
                std::thread other([&alloc]() { alloc.GetAlloc()->Alloc(8); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // The temporary BlockAlloc ends with its statement, so raw is the last reference and
        // destruction runs on the other thread. Without m_allowDetach the temporary's own
        // destructor would fail first, with another text.
        EXPECT_EXIT(
            {
                BlockAlloc::Params params = MakeParams(256, 64, 8, false);
                params.m_allowDetach = true;
                std::shared_ptr<Utils::IRawAlloc> raw = BlockAlloc(params).GetAlloc();
                std::thread other([&raw]() { raw.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
    }
}
