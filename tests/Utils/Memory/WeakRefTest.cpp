/*
 * Tests references that become empty when the host that created them is destroyed. Copies share
 * one body registered with the host: the last copy to go unregisters it, and a dying host empties
 * the bodies that remain. A host is tied to one thread, so creating, dropping the last copy and
 * destroying must all happen there. Breaking that rule, or reading an empty reference, must end
 * the child process with SIGTERM.
 */
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/WeakRef.h"

namespace
{
    using Utils::WeakRef;
    using Utils::WeakRefHost;

    class ICounter
    {
    public:
        virtual ~ICounter() = default;
        virtual void Inc() = 0;
    };

    class Counter : public ICounter
    {
    public:
        void Inc() override { ++m_count; }
        int m_count = 0;
    };

    TEST(WeakRefTest, ValuesOfEveryKindAreReachableWhileTheHostLives)
    {
        Counter counter;
        WeakRefHost host;

        WeakRef<int> refInt = host.Create(16);
        WeakRef<std::string> refText = host.Create(std::string("Doom"));
        // This and the next reference only point at the counter, which is declared before the host
        // and outlives it. The two Inc calls therefore land on one object and give a count of 2.
        WeakRef<ICounter*> refPtr = host.Create<ICounter*>(&counter);
        WeakRef<ICounter&> refRef = host.Create<ICounter&>(counter);

        EXPECT_EQ(16, refInt.Value());
        EXPECT_EQ("Doom", refText.Value());
        refPtr.Value()->Inc();
        refRef.Value().Inc();
        EXPECT_EQ(2, counter.m_count);
        EXPECT_EQ(&counter, &refRef.Value()); // a reference is held as its referent's address
        EXPECT_FALSE(refInt.Empty() || refText.Empty() || refPtr.Empty() || refRef.Empty());
    }

    TEST(WeakRefTest, LastCopyLeavingUnregistersItsBody)
    {
        WeakRefHost host;
        {
            // Two copies share this body, so the inner block's end changes nothing for the host.
            // At the end of the outer block both this body and the one for 2 have left, and the
            // host is empty.
            WeakRef<int> ref = host.Create(1);
            {
                const WeakRef<int> copy = ref;
                EXPECT_FALSE(host.Empty());
            }
            EXPECT_FALSE(host.Empty()); // one copy still holds the body
            const WeakRef<int> other = host.Create(2);
        }
        EXPECT_TRUE(host.Empty());

        // Bodies leave in any order.
        auto first = std::make_unique<WeakRef<int>>(host.Create(1));
        // Heap-held references can be dropped in a chosen order. Here the older one goes first,
        // and the newer one must keep its value of 2.
        auto second = std::make_unique<WeakRef<int>>(host.Create(2));
        first.reset();
        EXPECT_EQ(2, second->Value());
        second.reset();
        EXPECT_TRUE(host.Empty());
    }

    TEST(WeakRefTest, DestroyingTheHostEmptiesEveryReference)
    {
        // Held by pointer so that the host can end while the references are still in scope.
        auto host = std::make_unique<WeakRefHost>();
        const WeakRef<std::string> refDoom = host->Create(std::string("Doom"));
        const WeakRef<int> refInt16 = host->Create(16);
        const WeakRef<int> refInt16Copy = refInt16;
        EXPECT_EQ(refInt16, refInt16Copy);

        host.reset();

        EXPECT_TRUE(refDoom.Empty());
        EXPECT_TRUE(refInt16.Empty());
        EXPECT_TRUE(refInt16Copy.Empty());
        // The bodies outlive the host without reaching back into it.
    }

    TEST(WeakRefTest, EqualityComparesValuesOfValidOrEmptinessOfBoth)
    {
        Counter a;
        Counter b;
        WeakRefHost host;
        // The first two references have separate bodies but hold the same pointer, so they compare
        // equal. A valid reference never equals an empty one, while two empty ones do.
        const WeakRef<ICounter*> ref0 = host.Create<ICounter*>(&a);
        const WeakRef<ICounter*> ref1 = host.Create<ICounter*>(&a);
        const WeakRef<ICounter*> refB = host.Create<ICounter*>(&b);
        const WeakRef<ICounter*> empty;
        EXPECT_TRUE(ref0 == ref1);
        EXPECT_TRUE(ref0 != refB);
        EXPECT_TRUE(ref0 != empty);
        EXPECT_TRUE(empty == WeakRef<ICounter*>());

        // References to the same object are equal too, again with two separate bodies.
        const WeakRef<ICounter&> byRef0 = host.Create<ICounter&>(a);
        const WeakRef<ICounter&> byRef1 = host.Create<ICounter&>(a);
        EXPECT_TRUE(byRef0 == byRef1);

        WeakRef<int> orphan;
        {
            WeakRefHost shortLived;
            // The host ends with this block and empties orphan. The old 5 no longer matters
            // afterwards: orphan differs from a live reference that holds 5.
            orphan = shortLived.Create(5);
        }
        EXPECT_TRUE(orphan == WeakRef<int>()); // emptied by its host equals never-filled
        EXPECT_TRUE(orphan != host.Create(5));
    }

    TEST(WeakRefTest, HostsOnSeparateThreadsWorkIndependently)
    {
        constexpr int c_threads = 8;
        std::atomic<int> failures{0}; // relaxed: read after join
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back(
                [&failures, t]()
                {
                    for (int round = 0; round < 200; ++round)
                    {
                        // The host is made, used and destroyed on this one thread, as its thread
                        // check demands.
                        auto host = std::make_unique<WeakRefHost>();
                        std::vector<WeakRef<int>> refs;
                        for (int i = 0; i < 16; ++i)
                            refs.push_back(host->Create(t * 100 + i));
                        // Drops references 8 to 15, so their bodies leave the host while the first
                        // eight stay registered and keep their values. Thread 3, for example,
                        // expects 305 at index 5.
                        refs.resize(8);
                        for (int i = 0; i < 8; ++i)
                        {
                            if (refs[i].Value() != t * 100 + i)
                                failures.fetch_add(1, std::memory_order_relaxed);
                        }
                        // Eight references are still held here, and the loop below expects each of
                        // them to be empty.
                        host.reset();
                        for (const WeakRef<int>& ref : refs)
                        {
                            if (!ref.Empty())
                                failures.fetch_add(1, std::memory_order_relaxed);
                        }
                    }
                });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(0, failures.load(std::memory_order_relaxed));
    }

    TEST(WeakRefDeathTest, ValueOfAnEmptyReferenceIsFatal)
    {
        // Nothing was ever put in this reference, so it has no body at all. The next case has a
        // body that its host emptied, and so fails on a different condition.
        EXPECT_EXIT(
            {
                const WeakRef<int> ref;
                ref.Value();
            },
            testing::KilledBySignal(SIGTERM), FatalText("m_body != 0"));

        EXPECT_EXIT(
            {
                WeakRef<int> ref;
                {
                    WeakRefHost host;
                    ref = host.Create(1);
                }
                ref.Value();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Valid()"));
    }

    TEST(WeakRefDeathTest, HostUsedOffItsThreadIsFatal)
    {
        // The host was made on the child's main thread, so a Create from the second thread must
        // fail.
        EXPECT_EXIT(
            {
                WeakRefHost host;
                std::thread other([&host]() { host.Create(1); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // The last copy of a reference leaving on another thread.
        EXPECT_EXIT(
            {
                WeakRefHost host;
                auto ref = std::make_unique<WeakRef<int>>(host.Create(1));
                std::thread other([&ref]() { ref.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // No reference is registered here: the host's destructor checks the thread even when it
        // has nothing to empty.
        EXPECT_EXIT(
            {
                auto host = std::make_unique<WeakRefHost>();
                std::thread other([&host]() { host.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
    }

    TEST(WeakRefDeathTest, HostAskedToDropAStrangerIsFatal)
    {
        // The address handed over was never registered with this host, so the lookup fails.
        // Deleting something unknown is an error and not a silent no-op.
        EXPECT_EXIT(
            {
                WeakRefHost host;
                WeakRefHost stranger;
                host.Delete(&stranger);
            },
            testing::KilledBySignal(SIGTERM), FatalText("i != m_binds.end()"));
    }
}
