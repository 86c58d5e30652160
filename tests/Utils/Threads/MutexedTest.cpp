#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Mutex.h"
#include "Support/BlockingCall.h"
#include "Utils/Threads/Mutexed.h"
#include "Utils/Threads/MutexedQueue.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace
{
    using testing::KilledBySignal;
    using testing::UnorderedElementsAre;

    template <class T>
    using Guarded = Utils::Mutexed<T, Platform::MutexRecursive>;
    using Queue = Utils::MutexedQueue<int>;

    TEST(MutexedTest, CopiesAndAssignmentsShareOneValue)
    {
        Guarded<int> a(1);
        Guarded<int> b = a;
        Guarded<int> c(5);
        c = a;
        *b.LockPtr() = 7;
        EXPECT_EQ(*a.LockPtr(), 7);
        EXPECT_EQ(*c.LockPtr(), 7);
    }

    TEST(MutexedTest, ValueDiesWithLastHandle)
    {
        auto value = std::make_shared<int>(1);
        std::weak_ptr<int> watch = value;
        Guarded<std::shared_ptr<int>> first(std::move(value));
        Guarded<std::shared_ptr<int>> second = first;
        Guarded<std::shared_ptr<int>> other;

        first = other;
        EXPECT_FALSE(watch.expired());
        second = other;
        EXPECT_TRUE(watch.expired());
    }

    TEST(MutexedTest, HoldsMoveOnlyAndDefaultConstructedValues)
    {
        Guarded<std::unique_ptr<int>> owned(std::make_unique<int>(10));
        EXPECT_EQ(**owned.LockPtr(), 10);

        Guarded<unsigned long> zero;
        EXPECT_EQ(*zero.LockPtr(), 0u);
    }

    TEST(MutexedThreadsTest, OtherThreadWaitsForLastNestedPtrAcrossCopies)
    {
        Guarded<int> mine(0);
        Guarded<int> theirs = mine;
        std::unique_ptr<TestSupport::BlockingCall> writer;
        {
            auto outer = mine.LockPtr();
            {
                auto inner = mine.LockPtr(); // same thread: does not block
                writer = std::make_unique<TestSupport::BlockingCall>([&] { *theirs.LockPtr() = 1; });
                EXPECT_TRUE(writer->Blocks());
                EXPECT_EQ(*inner, 0);
            }
            EXPECT_TRUE(writer->Blocks()); // still held by the outer Ptr
            EXPECT_EQ(*outer, 0);
        }
        writer->Join();
        EXPECT_EQ(*mine.LockPtr(), 1);
    }

    TEST(MutexedThreadsTest, ConcurrentUpdatesThroughCopiesAreNotLost)
    {
        const int c_threads = 4;
        const int c_increments = 5000;
        Guarded<unsigned long> counter;
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back([counter] {
                for (int i = 0; i < c_increments; ++i)
                {
                    Guarded<unsigned long> copy = counter;
                    auto p = copy.LockPtr();
                    ++*p;
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(*counter.LockPtr(), static_cast<unsigned long>(c_threads * c_increments));
    }

    TEST(MutexedDeathTest, PtrWithoutBodyIsFatal)
    {
        EXPECT_EXIT(Guarded<int>::Ptr p(nullptr), KilledBySignal(SIGTERM), testing::HasSubstr(">>>\nm_p != 0\n<<<"));
    }

    TEST(MutexedQueueTest, GetZeroNeverWaitsAndItemsComeOutInOrder)
    {
        Queue queue;
        EXPECT_EQ(queue.Get(0), boost::none);
        for (int i = 1; i <= 3; ++i)
            queue.Put(i);
        EXPECT_EQ(queue.Get(0), 1);
        EXPECT_EQ(queue.Get(5), 2);
        EXPECT_EQ(queue.Get(Queue::c_waitForever), 3);
        EXPECT_EQ(queue.Get(0), boost::none);
        EXPECT_EQ(queue.Get(20), boost::none); // times out
    }

    TEST(MutexedQueueThreadsTest, WaitForeverReturnsOnlyOnceAnItemArrives)
    {
        Queue queue;
        boost::optional<int> got;
        TestSupport::BlockingCall consumer([&] { got = queue.Get(Queue::c_waitForever); });
        EXPECT_TRUE(consumer.Blocks());
        // No time-out can end it: only an item.
        EXPECT_TRUE(TestSupport::SleepsWithoutTimeLimit(consumer.Tid()));
        queue.Put(7);
        consumer.Join();
        EXPECT_EQ(got, 7);
    }

    TEST(MutexedQueueThreadsTest, OnePutWakesOneOfTwoWaitersAndTheOtherKeepsWaiting)
    {
        Queue queue;
        int got[2] = {0, 0};
        std::vector<std::unique_ptr<TestSupport::BlockingCall>> consumers;
        for (int c = 0; c < 2; ++c)
        {
            consumers.push_back(std::make_unique<TestSupport::BlockingCall>(
                [&, c] { got[c] = queue.Get(Queue::c_waitForever).value_or(-1); }));
            EXPECT_TRUE(consumers.back()->Blocks());
        }
        queue.Put(1);
        ASSERT_TRUE(TestSupport::PollUntil([&] { return consumers[0]->Returned() || consumers[1]->Returned(); }));
        // The other one is waiting again, not back with nothing.
        const int other = consumers[0]->Returned() ? 1 : 0;
        EXPECT_TRUE(consumers[other]->Blocks());
        queue.Put(2);
        for (auto& c : consumers)
            c->Join();
        EXPECT_THAT(got, UnorderedElementsAre(1, 2));
    }

    // Holds one thread inside a signal handler until released. While it is
    // held it cannot compete for anything, so the order of the other threads'
    // steps around it is fixed.
    class ThreadParker
    {
    public:
        explicit ThreadParker(pthread_t thread) : m_thread(thread)
        {
            if (::pipe(s_parked) != 0 || ::pipe(s_release) != 0)
                throw std::runtime_error("pipe");
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            action.sa_handler = &OnSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGUSR1, &action, &m_previous);
        }

        ~ThreadParker()
        {
            ::sigaction(SIGUSR1, &m_previous, nullptr);
            for (int fd : {s_parked[0], s_parked[1], s_release[0], s_release[1]})
                ::close(fd);
        }

        ThreadParker(const ThreadParker&) = delete;
        ThreadParker& operator=(const ThreadParker&) = delete;

        // Returns once the thread is held.
        void Park()
        {
            ::pthread_kill(m_thread, SIGUSR1);
            char c = 0;
            while (::read(s_parked[0], &c, 1) != 1)
            {
            }
        }

        void Release()
        {
            while (::write(s_release[1], "r", 1) != 1)
            {
            }
        }

    private:
        static void OnSignal(int)
        {
            const int savedErrno = errno;
            char c = 'p';
            while (::write(s_parked[1], &c, 1) != 1)
            {
            }
            while (::read(s_release[0], &c, 1) != 1)
            {
            }
            errno = savedErrno;
        }

        static int s_parked[2];
        static int s_release[2];
        const pthread_t m_thread;
        struct sigaction m_previous;
    };

    int ThreadParker::s_parked[2] = {-1, -1};
    int ThreadParker::s_release[2] = {-1, -1};

    // An item whose copy into the queue parks the consumer when asked to. Put
    // makes that copy under the queue's lock, so the consumer is then either
    // waiting for an item or waiting for the lock, never holding it.
    ThreadParker* g_pParker = nullptr;       // set before the threads start
    std::atomic<bool> g_parkOnCopy{false}; // seq_cst: one flag between two threads
    struct WakeToken
    {
        WakeToken() = default;
        WakeToken(const WakeToken&)
        {
            if (g_parkOnCopy.exchange(false))
                g_pParker->Park();
        }
        WakeToken& operator=(const WakeToken&) = default;
    };

    // Each wake-up puts an item and takes it back while the waiting consumer
    // is parked, so every wake-up it gets finds the queue empty. Restarting
    // the full time-out after each of them would keep it waiting as long as
    // the wake-ups go on; with a deadline it gives up while they still do.
    TEST(MutexedQueueThreadsTest, WakeUpsThatFindQueueEmptyDoNotExtendTheTimeout)
    {
        Utils::MutexedQueue<WakeToken> queue;
        ThreadParker parker(::pthread_self());
        g_pParker = &parker;
        std::atomic<bool> consumerReturned{false}; // seq_cst
        std::atomic<bool> gaveUp{false};           // seq_cst
        std::atomic<int> takenBack{0};             // relaxed: read after the join
        std::atomic<int> wakeUps{0};               // relaxed: read after the join

        const pid_t consumerTid = TestSupport::CurrentTid();
        Utils::ThreadSyncEvent consumerCalls(false);
        std::thread waker([&] {
            // A safety net only: what happens within it does not depend on timing.
            const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The first park must find the consumer waiting, not taking the
            // queue's lock for the first time: ThreadSanitizer delivers a
            // signal only once a lock call has returned, and the lock is ours then.
            consumerCalls.Wait(Utils::ThreadSyncEvent::c_waitForever);
            while (!TestSupport::SleepsIn(consumerTid, {SYS_futex}))
            {
            }
            while (!consumerReturned)
            {
                if (std::chrono::steady_clock::now() > giveUpAt)
                {
                    gaveUp = true;
                    return;
                }
                g_parkOnCopy = true;
                queue.Put(WakeToken());
                if (queue.Get(0))
                    takenBack.fetch_add(1, std::memory_order_relaxed);
                wakeUps.fetch_add(1, std::memory_order_relaxed);
                parker.Release();
            }
        });

        consumerCalls.Ready();
        const bool gotAnItem = queue.Get(300).has_value();
        consumerReturned = true;
        waker.join();
        g_pParker = nullptr;

        EXPECT_FALSE(gotAnItem);
        EXPECT_FALSE(gaveUp) << "the wait lasted as long as the wake-ups did";
        EXPECT_EQ(takenBack.load(std::memory_order_relaxed), wakeUps.load(std::memory_order_relaxed));
    }

    TEST(MutexedQueueThreadsTest, ManyProducersAndConsumersDeliverEachItemOnceInProducerOrder)
    {
        const int c_producers = 3;
        const int c_consumers = 3;
        const int c_items = 2000;
        const int c_stop = -1;
        Queue queue;
        // Item p * c_items + i is the i-th item of producer p.
        std::vector<std::vector<int>> taken(c_consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < c_consumers; ++c)
        {
            threads.emplace_back([&, c] {
                for (;;)
                {
                    const int item = queue.Get(Queue::c_waitForever).value_or(c_stop);
                    if (item == c_stop)
                        return;
                    taken[c].push_back(item);
                }
            });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < c_producers; ++p)
        {
            producers.emplace_back([&, p] {
                for (int i = 0; i < c_items; ++i)
                    queue.Put(p * c_items + i);
            });
        }
        for (auto& t : producers)
            t.join();
        for (int c = 0; c < c_consumers; ++c)
            queue.Put(c_stop);
        for (auto& t : threads)
            t.join();

        std::vector<int> seen(c_producers * c_items, 0);
        for (const auto& items : taken)
        {
            std::vector<int> last(c_producers, -1);
            for (int item : items)
            {
                ++seen[item];
                const int producer = item / c_items;
                EXPECT_LT(last[producer], item) << "producer " << producer << " out of order";
                last[producer] = item;
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c_producers * c_items);
    }

    // Copies throw while g_failCopies is set; there is no move, so the queue must copy.
    bool g_failCopies = false;
    struct Fragile
    {
        explicit Fragile(int v) : value(v) {}
        Fragile(const Fragile& other) : value(other.value)
        {
            if (g_failCopies)
                throw std::runtime_error("copy failed");
        }
        Fragile& operator=(const Fragile&) = default;
        int value;
    };

    TEST(MutexedQueueTest, FailedCopyLeavesQueueUnchangedAndUnlocked)
    {
        Utils::MutexedQueue<Fragile> queue;
        queue.Put(Fragile(1));
        g_failCopies = true;
        EXPECT_THROW(queue.Put(Fragile(2)), std::runtime_error);
        EXPECT_THROW(queue.Get(0), std::runtime_error);
        g_failCopies = false;
        // Both calls lock the non-recursive mutex again: a lock left held would hang here.
        const boost::optional<Fragile> first = queue.Get(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->value, 1);
        EXPECT_FALSE(queue.Get(0));
    }
}
