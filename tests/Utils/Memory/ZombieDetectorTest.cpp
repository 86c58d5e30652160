/*
 * Tests a detector that tells whether an object's memory still belongs to a live object. Detectors
 * are built in raw storage, destroyed or damaged there, and then asked again. Slot supplies that
 * storage and keeps the bytes in place after the destructor, which is what lets a dead detector
 * answer. Block-level cases take a good MemBlock from CapturedBlock, break it and validate it.
 * Fatal outcomes end the process with SIGTERM, so they run inside EXPECT_EXIT, where a child
 * process dies in place of the test binary.
 */
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/ZombieDetector.h"

namespace
{
    using Utils::ZombieDetector;
    using MemBlock = Utils::ZombieDetector::MemBlock;

    // Storage in which a detector is built and destroyed by hand, so that the
    // dead object can still be asked, as a dangling pointer would.
    class Slot
    {
    public:
        // Placement new sets up no automatic destructor call, so a detector made here lives until
        // Destroy is called by hand.
        ZombieDetector& Make(const char* ctorInfo) { return *new (&m_storage) ZombieDetector(ctorInfo); }

        // Runs the real copy constructor, unlike CopyBytesFrom, so the new detector gets its own
        // block.
        ZombieDetector& MakeCopyOf(const ZombieDetector& other) { return *new (&m_storage) ZombieDetector(other); }

        // Ends the detector's lifetime but not the storage's, so Make may build another at the
        // same address afterwards.
        void Destroy() { Get().~ZombieDetector(); }

        // The launder gets from the raw storage to the object built in it. After Destroy the
        // reference deliberately names a dead detector.
        ZombieDetector& Get() { return *std::launder(reinterpret_cast<ZombieDetector*>(&m_storage)); }

        // The block pointer is the detector's first field.
        const MemBlock* Block()
        {
            const MemBlock* pBlock = nullptr;
            // Copying the bytes out avoids going through the detector object, so this also works
            // after Destroy. It depends on the pointer staying the first field.
            std::memcpy(&pBlock, &m_storage, sizeof(pBlock));
            return pBlock;
        }

        // Replaces just the leading pointer-sized bytes; the rest of the detector, such as its
        // constructor info, stays as it was.
        void OverwriteBlock(const void* pAddress) { std::memcpy(&m_storage, &pAddress, sizeof(pAddress)); }

        // No constructor runs, so both slots end up with the same block pointer, and that block
        // still names the other slot's address as its owner.
        void CopyBytesFrom(Slot& other) { std::memcpy(&m_storage, &other.m_storage, sizeof(m_storage)); }

    private:
        // Sized and aligned for one detector and left uninitialised, so a Make call, or
        // CopyBytesFrom from a filled slot, has to come before Get or Block.
        std::aligned_storage_t<sizeof(ZombieDetector), alignof(ZombieDetector)> m_storage;
    };

    // Gives a test a block that validates for pOwner. The block identifies its owner by address,
    // so returning it by value does no harm, but the owner must stay where it is.
    MemBlock CapturedBlock(const ZombieDetector* pOwner)
    {
        // Capture looks at what the block already holds, so it starts from a value-initialised
        // one.
        MemBlock block{};
        EXPECT_TRUE(block.Capture(pOwner));
        return block;
    }

    TEST(ZombieDetectorTest, LiveDetectorPassesAndDeadOneDoesNot)
    {
        Slot slot;
        ZombieDetector& detector = slot.Make("Runner");
        EXPECT_TRUE(detector.Alive());
        detector.AssertAlive("call");
        // A null info is accepted while the detector is alive.
        detector.AssertAlive(nullptr);

        slot.Destroy();
        EXPECT_FALSE(slot.Get().Alive());
        std::string why;
        // The destructor has left a null block pointer in the storage, so validation stops at that
        // reason with no block to look into.
        EXPECT_FALSE(slot.Get().ValidateBlock(slot.Block(), &why));
        EXPECT_EQ("Null memory block", why);
    }

    TEST(ZombieDetectorTest, CopyAndAssignmentTakeBlocksOfTheirOwn)
    {
        Slot source;
        source.Make("Source");
        Slot copy;
        copy.MakeCopyOf(source.Get());
        EXPECT_NE(source.Block(), copy.Block());

        ZombieDetector assigned("Other");
        assigned = source.Get();
        // Destroying the source first is the real test: if either copy shared its block, the
        // checks below would find it dead.
        source.Destroy();

        EXPECT_TRUE(copy.Get().Alive());
        EXPECT_TRUE(assigned.Alive());
        // Assigning through a reference exercises self-assignment without the compiler warning
        // about a plain one.
        const auto& self = assigned;
        assigned = self;
        EXPECT_TRUE(assigned.Alive());
        // The copy sits in a Slot and needs its destructor called by hand, while assigned is an
        // ordinary local.
        copy.Destroy();
    }

    TEST(ZombieDetectorTest, BlockValidationReportsTheFirstBrokenField)
    {
        const ZombieDetector owner;
        // Supplies a second, valid detector address, so the owner check fails on a mismatch and
        // not on a null pointer.
        const ZombieDetector other;

        struct Case
        {
            // Lambdas without captures convert to this plain function pointer. The second argument
            // is the foreign owner, which the rows that don't need it ignore.
            void (*breakIt)(MemBlock&, const ZombieDetector*);
            const char* reason;
        };
        const Case cases[] = {
            {[](MemBlock& b, const ZombieDetector*) { b.m_captured = false; }, "Not captured!"},
            {[](MemBlock& b, const ZombieDetector*) { b.m_headerSignature = 0; }, "Bad header signature"},
            {[](MemBlock& b, const ZombieDetector*) { b.m_aliveSignature = 0; }, "Bad alive signature"},
            {[](MemBlock& b, const ZombieDetector* p) { b.m_pOwner = p; }, "Different owner"},
            // Two broken fields: the earlier check names it.
            {[](MemBlock& b, const ZombieDetector* p)
             {
                 b.m_headerSignature = 1;
                 b.m_pOwner = p;
             },
             "Bad header signature"},
        };

        // The control case: an untouched block validates, so the failures below come from the
        // damage done in the rows.
        MemBlock good = CapturedBlock(&owner);
        EXPECT_TRUE(good.Validate(&owner, nullptr));

        for (const Case& c : cases)
        {
            // A fresh block per row keeps the damage of one row out of the next.
            MemBlock block = CapturedBlock(&owner);
            c.breakIt(block, &other);
            std::string why;
            EXPECT_FALSE(block.Validate(&owner, &why)) << c.reason;
            EXPECT_EQ(c.reason, why);
            // Leaving out the reason string must not change the verdict.
            EXPECT_FALSE(block.Validate(&owner, nullptr)) << c.reason;
        }
    }

    // Capture returns false here instead of ending the process. It also leaves m_captured false,
    // so a later Validate fails although the owner matches.
    TEST(ZombieDetectorTest, CaptureRefusesMemoryThatAlreadyNamesTheOwner)
    {
        const ZombieDetector owner;
        MemBlock left{};
        left.m_pOwner = &owner; // as left behind by a dead detector at the same address
        EXPECT_FALSE(left.Capture(&owner));
        EXPECT_FALSE(left.m_captured);
        EXPECT_FALSE(left.Validate(&owner, nullptr));
    }

    // EXPECT_EXIT matches the child's stderr, which is why the text goes to std::cerr. The newline
    // in the expected text pins the end of the number, so a longer one starting with 0 would not
    // pass.
    TEST(ZombieDetectorTest, StatsStartAtZeroInAFreshProcess)
    {
        // A child process of its own: other tests in this binary may count collisions.
        EXPECT_EXIT(
            {
                std::cerr << Utils::ZombieDetectorStats() << std::endl;
                std::exit(0);
            },
            testing::ExitedWithCode(0), testing::HasSubstr("ZombieDetector collisions 0\n"));
    }

    TEST(ZombieDetectorTest, DetectorsOnManyThreadsShareOnlyTheCounter)
    {
        // Eight threads of 2000 rounds make 16000 rounds, with two detectors built in each.
        constexpr int c_threads = 8;
        constexpr int c_rounds = 2000;
        std::atomic<int> failures{0};  // relaxed: read after join
        std::atomic<bool> stop{false}; // relaxed: only ends the reader's loop

        std::thread reader(
            [&]()
            {
                while (!stop.load(std::memory_order_relaxed))
                {
                    // With position 0, rfind is a prefix test. The number after the prefix is left
                    // open because collisions may be counted while the workers run.
                    if (Utils::ZombieDetectorStats().rfind("ZombieDetector collisions ", 0) != 0)
                        failures.fetch_add(1, std::memory_order_relaxed);
                }
            });

        std::vector<std::thread> workers;
        for (int t = 0; t < c_threads; ++t)
        {
            workers.emplace_back(
                [&]()
                {
                    // One slot per thread means no detector is shared, while each thread keeps
                    // rebuilding at the same address.
                    Slot slot;
                    for (int i = 0; i < c_rounds; ++i)
                    {
                        ZombieDetector& d = slot.Make("worker");
                        // Destroyed at the end of the round, after slot.Destroy, so its destructor
                        // must not depend on the detector it was copied from.
                        ZombieDetector copy(d);
                        if (!d.Alive() || !copy.Alive())
                            failures.fetch_add(1, std::memory_order_relaxed);
                        slot.Destroy();
                    }
                });
        }
        for (std::thread& w : workers)
            w.join();
        // Stopped after the workers have finished, so the reader overlaps their work. Both joins
        // must come before the final load, since they make the relaxed increments visible to it.
        stop.store(true, std::memory_order_relaxed);
        reader.join();

        EXPECT_EQ(0, failures.load(std::memory_order_relaxed));
    }

    // The constructor info still appears in the message after destruction because the storage
    // keeps its bytes. An info given as null drops its whole label from the text.
    TEST(ZombieDetectorDeathTest, DeadDetectorNamesReasonAndInfos)
    {
        EXPECT_EXIT(
            {
                Slot slot;
                slot.Make("Runner");
                slot.Destroy();
                slot.Get().AssertAlive("Runner::Run");
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Zombie detected! MemInfo: Null memory block; Ctor Info: Runner; Assert Info: Runner::Run"));

        // Without either information the text ends right after the reason.
        EXPECT_EXIT(
            {
                Slot slot;
                slot.Make(nullptr);
                slot.Destroy();
                slot.Get().AssertAlive(nullptr);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Zombie detected! MemInfo: Null memory block"));
    }

    // The first case changes just the pointer bytes, so "Runner" still reaches the message. In the
    // second, the shared block names the address of original, which differs from that of moved.
    TEST(ZombieDetectorDeathTest, DamagedDetectorIsCaught)
    {
        // A block pointer overwritten with a foreign address is refused before it is read.
        EXPECT_EXIT(
            {
                Slot slot;
                slot.Make("Runner");
                const int local = 0;
                slot.OverwriteBlock(&local);
                slot.Get().AssertAlive(nullptr);
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Zombie detected! MemInfo: Bad pointer to block; Ctor Info: Runner"));

        // A detector moved bytewise to another address is not the block's owner.
        EXPECT_EXIT(
            {
                Slot original;
                original.Make("Runner");
                Slot moved;
                moved.CopyBytesFrom(original);
                moved.Get().AssertAlive("moved");
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Zombie detected! MemInfo: Different owner; Ctor Info: Runner; Assert Info: moved"));
    }

    // The source is what gets checked, so the message carries its constructor info. In the
    // assignment case the source has none, and the "Dst" of the live target does not appear. The
    // assert info tells which operation hit the dead source.
    TEST(ZombieDetectorDeathTest, CopyingFromADeadDetectorIsFatal)
    {
        EXPECT_EXIT(
            {
                Slot slot;
                slot.Make("Src");
                slot.Destroy();
                ZombieDetector copy(slot.Get());
            },
            testing::KilledBySignal(SIGTERM),
            FatalText(
                "Zombie detected! MemInfo: Null memory block; Ctor Info: Src; Assert Info: ZombieDetector copy ctor"));

        EXPECT_EXIT(
            {
                Slot slot;
                slot.Make(nullptr);
                slot.Destroy();
                ZombieDetector target("Dst");
                target = slot.Get();
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Zombie detected! MemInfo: Null memory block; Assert Info: ZombieDetector operator="));
    }

    // Misuse ends the process, unlike a damaged block, for which Validate returns false. A
    // captured block may not be captured again, and both calls need a non-null owner. The expected
    // texts are the conditions that failed.
    TEST(ZombieDetectorDeathTest, BlockMisuseIsFatal)
    {
        EXPECT_EXIT(
            {
                const ZombieDetector owner;
                MemBlock block = CapturedBlock(&owner);
                block.Capture(&owner);
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_captured"));

        EXPECT_EXIT(
            {
                MemBlock block{};
                block.Capture(nullptr);
            },
            testing::KilledBySignal(SIGTERM), FatalText("pOwner != 0"));

        EXPECT_EXIT(
            {
                const ZombieDetector owner;
                const MemBlock block = CapturedBlock(&owner);
                block.Validate(nullptr, nullptr);
            },
            testing::KilledBySignal(SIGTERM), FatalText("pOwner != 0"));
    }
}
