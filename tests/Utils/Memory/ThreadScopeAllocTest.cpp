/*
 * Tests a per-thread slot that holds the current allocator, and scopes that swap another one in
 * and put the previous one back at their end. No memory is allocated through the slot; the checks
 * compare which allocator it holds and whether an allocator is still alive. A scope must end with
 * its own allocator still in the slot, otherwise the process is halted.
 */
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/ThreadScopeAlloc.h"

namespace
{
    using Utils::GetThreadAlloc;
    using Utils::IRawAlloc;
    using Utils::SetThreadAlloc;
    using Utils::ThreadScopeAlloc;

    // Stands for any allocator: the slot and the scopes only pass references around.
    class MallocAlloc : public IRawAlloc
    {
    public:
        std::uint8_t* Alloc(std::size_t size) override { return static_cast<std::uint8_t*>(std::malloc(size)); }
        void Free(void* p) override { std::free(p); }
    };

    std::shared_ptr<IRawAlloc> MakeAlloc()
    {
        // Each call gives a separate object, so comparing pointers tells the allocators apart.
        return std::make_shared<MallocAlloc>();
    }

    // Each test runs on a thread of its own, so it starts from an empty slot
    // whatever the other tests left on the main thread.
    template <class F>
    void OnFreshThread(F f)
    {
        // Joining before return keeps the caller's captured locals valid and means the thread's
        // slot is gone by the time the caller goes on.
        std::thread t(f);
        t.join();
    }

    TEST(ThreadScopeAllocTest, SlotBelongsToItsThreadAndEndsWithIt)
    {
        // A weak pointer, so that watching the allocator does not keep it alive.
        std::weak_ptr<IRawAlloc> seen;
        OnFreshThread(
            [&seen]()
            {
                EXPECT_EQ(GetThreadAlloc(), nullptr);
                auto a = MakeAlloc();
                SetThreadAlloc(a);
                seen = a;
                EXPECT_EQ(GetThreadAlloc(), a);
                OnFreshThread([]() { EXPECT_EQ(GetThreadAlloc(), nullptr); });
            });
        EXPECT_TRUE(seen.expired()); // the slot's reference went with the thread
    }

    TEST(ThreadScopeAllocTest, NestedScopesRestoreInTurn)
    {
        OnFreshThread(
            []()
            {
                auto before = MakeAlloc();
                auto a = MakeAlloc();
                auto b = MakeAlloc();
                SetThreadAlloc(before);
                {
                    ThreadScopeAlloc scopeA(a);
                    EXPECT_EQ(GetThreadAlloc(), a);
                    {
                        ThreadScopeAlloc scopeB(b);
                        EXPECT_EQ(GetThreadAlloc(), b);
                    }
                    EXPECT_EQ(GetThreadAlloc(), a);
                }
                EXPECT_EQ(GetThreadAlloc(), before);
                // The slot can also start out empty, and then the scope must put back null and not
                // leave its own allocator behind.
                SetThreadAlloc(nullptr);
                {
                    ThreadScopeAlloc scopeA(a);
                }
                EXPECT_EQ(GetThreadAlloc(), nullptr);
            });
    }

    TEST(ThreadScopeAllocTest, PreviousAllocatorIsRestoredOnlyIfItStillExists)
    {
        OnFreshThread(
            []()
            {
                std::weak_ptr<IRawAlloc> before;
                {
                    auto a = MakeAlloc();
                    {
                        // This local reference ends with its block, which leaves the slot as the
                        // only holder. The scope below remembers the previous allocator without
                        // owning it, so it has nothing to put back.
                        auto onlyInSlot = MakeAlloc();
                        before = onlyInSlot;
                        SetThreadAlloc(onlyInSlot);
                    }
                    ThreadScopeAlloc scope(a); // drops the slot's, the last, reference
                    EXPECT_TRUE(before.expired());
                }
                EXPECT_EQ(GetThreadAlloc(), nullptr);
            });
    }

    TEST(ThreadScopeAllocDeathTest, EndingScopeAfterForeignSetIsFatal)
    {
        // The second call replaces the scope's allocator while the scope is still open, so the
        // check fails when the scope ends.
        EXPECT_EXIT(
            {
                ThreadScopeAlloc scope(MakeAlloc());
                SetThreadAlloc(MakeAlloc());
            },
            testing::KilledBySignal(SIGTERM), FatalText("GetThreadAlloc() == m_cur"));
    }
}
