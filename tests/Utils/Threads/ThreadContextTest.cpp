/*
 * Tests a context that runs functions on one particular thread, either posted or with the caller
 * blocked until they finish, and the detector that ends the process on a duplicate or circular
 * wait. LoopThread supplies the thread: a context's run function puts work in its queue and the
 * loop takes it out in order. Gate holds the loop at a chosen point, so a context can be destroyed
 * while its work is known to be queued or running. Misuse is tried in death tests, where a child
 * process must die by SIGTERM.
 */
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Utils/Threads/ThreadContext.h"

namespace
{
    using Utils::ThreadContext;
    using Utils::ThreadSyncEvent;

    const Platform::dword c_forever = ThreadSyncEvent::c_waitForever;

    // Turns a small number into an id, so the detector's message can be predicted: FakeId(11)
    // blocked on FakeId(22) is reported as "11 -> 22".
    Platform::ThreadID FakeId(std::uintptr_t value)
    {
        return reinterpret_cast<Platform::ThreadID>(value);
    }

    // Runs posted functions in order, the tests' stand-in for a message
    // thread. Delays are ignored. Exceptions from a function are counted and
    // the loop goes on. The destructor runs what is queued, then stops.
    class LoopThread : public Platform::Thread
    {
    public:
        explicit LoopThread(const std::string& name) : Platform::Thread(name, 0)
        {
            Start();
            std::unique_lock<std::mutex> lock(m_mutex);
            // Returns only after run() has stored its id, so Id() is never null for a constructed
            // loop. The predicate also covers the case where run() notified before this wait
            // began.
            m_cv.wait(lock, [this]() { return m_id != nullptr; });
        }

        ~LoopThread() override
        {
            {
                // The flag is set under the lock so that the loop cannot miss it between testing
                // its predicate and going to sleep. Wait() then has to come before the members
                // that run() still uses are destroyed.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_cv.notify_all();
            Wait();
        }

        ThreadContext::RunFn RunFn()
        {
            // The returned function captures this, so the loop must outlive every context built on
            // it. The tests get that by declaring the LoopThread before the contexts.
            return [this](const boost::function<void()>& fn, int) { Post(fn); };
        }

        void Post(const boost::function<void()>& fn)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(fn);
            }
            m_cv.notify_all();
        }

        Platform::ThreadID Id() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_id;
        }

        int Exceptions() const
        {
            return m_exceptions.load(std::memory_order_acquire);
        }

    protected:
        // Publishes the thread's id first, for the constructor waiting on it, and then serves the
        // queue until it is told to stop and nothing is left.
        void run() override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_id = Platform::Thread::GetCurrentThreadID();
            }
            m_cv.notify_all();
            for (;;)
            {
                boost::function<void()> fn;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_cv.wait(lock, [this]() { return m_stop || !m_queue.empty(); });
                    // The wait ends on a stop or on an item, so an empty queue here means a stop.
                    // With two functions still queued when m_stop is set, both run and the third
                    // pass returns.
                    if (m_queue.empty())
                        return;
                    // The function is copied out and called after the lock is released. It may
                    // therefore post to this same loop, which would deadlock on the non-recursive
                    // m_mutex if the lock were still held.
                    fn = m_queue.front();
                    m_queue.pop_front();
                }
                try
                {
                    fn();
                }
                catch (const std::exception&)
                {
                    // Only exceptions derived from std::exception are caught; one of another type
                    // would leave run().
                    m_exceptions.fetch_add(1, std::memory_order_release);
                }
            }
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_cv;                    // bound to m_mutex
        std::deque<boost::function<void()>> m_queue;     // guarded by m_mutex
        Platform::ThreadID m_id = nullptr;               // guarded by m_mutex
        bool m_stop = false;                             // guarded by m_mutex
        std::atomic<int> m_exceptions{0};                // release by the loop, acquire by readers
    };

    // Holds a thread until opened.
    class Gate
    {
    public:
        // A gate stays open once opened, so it does not matter whether Open() or WaitOpen() comes
        // first.
        void Open()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_open = true;
            }
            m_cv.notify_all();
        }

        void WaitOpen()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this]() { return m_open; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv; // bound to m_mutex
        bool m_open = false;           // guarded by m_mutex
    };

    TEST(ThreadContextTest, IdIsGivenOrCallersOrAskedOfTheRunThread)
    {
        int runFnCalls = 0;
        const ThreadContext::RunFn counting = [&runFnCalls](const boost::function<void()>&, int) { ++runFnCalls; };

        // The three contexts cover the three sources of the id: passed in, taken from the calling
        // thread when the flag is true, and found through the run function when it is false and no
        // id is passed.
        const ThreadContext given(counting, true, FakeId(77));
        EXPECT_FALSE(given.IsCurrent());
        const ThreadContext current(counting, true);
        EXPECT_TRUE(current.IsCurrent());
        // Neither of the first two contexts needed the run function to learn its id.
        EXPECT_EQ(runFnCalls, 0);

        LoopThread loop("Ctx");
        // This case needs a run function that really executes what it gets; the counting one drops
        // it, so the id could never come back.
        const ThreadContext asked(loop.RunFn(), false);
        EXPECT_FALSE(asked.IsCurrent());
        EXPECT_EQ(asked.GetRunThreadId(), loop.Id());
        const ThreadContext copy(asked);
        EXPECT_EQ(copy.GetRunThreadId(), loop.Id());
    }

    TEST(ThreadContextTest, RunAsyncHandsItsDelayToTheRunFunction)
    {
        std::vector<int> delays;
        std::vector<boost::function<void()>> posted;
        const ThreadContext context(
            [&](const boost::function<void()>& fn, int delay)
            {
                posted.push_back(fn);
                delays.push_back(delay);
            },
            true);
        int runs = 0;
        context.RunAsync([&runs]() { ++runs; }, 250);
        context.RunAsync([&runs]() { ++runs; }, 0);
        EXPECT_EQ(delays, (std::vector<int>{250, 0}));
        // The context belongs to the calling thread, yet RunAsync still goes through the run
        // function and runs nothing inline.
        EXPECT_EQ(runs, 0);
        // The context is still alive here, as it has to be: posted work is dropped once its
        // context is destroyed.
        for (const auto& fn : posted)
            fn();
        EXPECT_EQ(runs, 2);
    }

    TEST(ThreadContextTest, PostedWorkOfDestroyedContextIsDroppedWhileCopysRuns)
    {
        LoopThread loop("Drop");
        Gate gate;
        auto original = std::make_unique<ThreadContext>(loop.RunFn(), false, loop.Id());
        const ThreadContext copy(*original);

        // Occupies the loop so that both functions below are still queued when the original
        // context is destroyed. Without it the loop could run the original's work before the
        // reset.
        loop.Post([&gate]() { gate.WaitOpen(); });
        bool originalRan = false; // loop thread only until the flush below
        bool copyRan = false;
        original->RunAsync([&originalRan]() { originalRan = true; }, 0);
        copy.RunAsync([&copyRan]() { copyRan = true; }, 0);
        original.reset();
        gate.Open();

        // This call queues behind both functions. Its return also makes the loop's writes visible
        // here, which is why plain bools are enough.
        copy.RunSync([]() {}, c_forever); // everything queued before has run
        EXPECT_FALSE(originalRan);
        EXPECT_TRUE(copyRan);
    }

    // Both contexts die while the loop is inside the first one's work: that
    // work, already running, finishes; the second one's, whose turn comes
    // only after its context is gone, never runs.
    TEST(ThreadContextTest, DestroyingContextsWhileTheirWorkRunsNeverRunsWorkLate)
    {
        LoopThread loop("Race");
        // The other two contexts are copies of this one. It outlives them and so can still carry
        // the flush at the end.
        const ThreadContext keeper(loop.RunFn(), false, loop.Id());
        auto running = std::make_unique<ThreadContext>(keeper);
        auto waiting = std::make_unique<ThreadContext>(keeper);
        Gate started;
        Gate release;
        bool runningFinished = false; // loop thread only until the flush below
        bool waitingRan = false;
        bool keeperRan = false;
        running->RunAsync(
            [&]()
            {
                started.Open();
                release.WaitOpen();
                runningFinished = true;
            },
            0);
        waiting->RunAsync([&waitingRan]() { waitingRan = true; }, 0);
        keeper.RunAsync([&keeperRan]() { keeperRan = true; }, 0);

        // Without this wait the first context could be destroyed before its work had begun, and
        // that work would be dropped like the second one's.
        started.WaitOpen();
        // The work is still held at the release gate, which opens only after both resets. A
        // destructor that waited for running work would hang here.
        running.reset();
        waiting.reset();
        release.Open();

        keeper.RunSync([]() {}, c_forever); // everything queued before has run
        EXPECT_TRUE(runningFinished);
        EXPECT_FALSE(waitingRan);
        EXPECT_TRUE(keeperRan);
    }

    TEST(ThreadContextTest, RunSyncFromManyThreadsRunsOnContextThreadAndPublishesEffects)
    {
        LoopThread loop("Sync");
        const ThreadContext context(loop.RunFn(), false, loop.Id());
        const Platform::ThreadID loopId = loop.Id();
        // A plain int is enough because every access happens on the loop thread, one function at a
        // time.
        int loopCounter = 0; // touched only inside RunSync functions
        std::atomic<int> wrongThread{0}; // relaxed: read after the joins
        std::atomic<int> lostEffects{0}; // relaxed: read after the joins

        const int c_threads = 8;
        const int c_calls = 200;
        std::vector<std::thread> callers;
        for (int t = 0; t < c_threads; ++t)
        {
            callers.emplace_back(
                [&]()
                {
                    for (int n = 0; n < c_calls; ++n)
                    {
                        int effect = 0;
                        context.RunSync(
                            [&]()
                            {
                                if (Platform::Thread::GetCurrentThreadID() != loopId)
                                    wrongThread.fetch_add(1, std::memory_order_relaxed);
                                effect = ++loopCounter;
                            },
                            c_forever);
                        // The counter is incremented before it is stored, so a function that ran
                        // leaves at least 1. A zero means RunSync returned before the function had
                        // run or before its write could be seen.
                        if (effect == 0)
                            lostEffects.fetch_add(1, std::memory_order_relaxed);
                    }
                });
        }
        for (auto& caller : callers)
            caller.join();

        int total = 0;
        // Read on the loop thread like every other access. The expected total is 8 threads times
        // 200 calls, 1600.
        context.RunSync([&]() { total = loopCounter; }, c_forever);
        EXPECT_EQ(total, c_threads * c_calls);
        EXPECT_EQ(wrongThread.load(std::memory_order_relaxed), 0);
        EXPECT_EQ(lostEffects.load(std::memory_order_relaxed), 0);
    }

    TEST(ThreadContextTest, RunSyncOnContextThreadRunsInlineEvenWithZeroTimeout)
    {
        // The context belongs to this thread, so its run function must not be used at all; any
        // call to it fails the test.
        const ThreadContext here([](const boost::function<void()>&, int) { ADD_FAILURE() << "posted"; }, true);
        bool ran = false;
        here.RunSync([&ran]() { ran = true; }, 0);
        EXPECT_TRUE(ran);

        LoopThread loop("Inline");
        const ThreadContext context(loop.RunFn(), false, loop.Id());
        Platform::ThreadID innerThread = nullptr;
        context.RunSync(
            [&]()
            {
                // This inner call is made on the loop thread itself. Posting it would mean waiting
                // for a thread that is busy waiting, and with a time-out of 0 that wait would be
                // fatal, so it has to run inline.
                context.RunSync([&innerThread]() { innerThread = Platform::Thread::GetCurrentThreadID(); }, 0);
            },
            c_forever);
        EXPECT_EQ(innerThread, loop.Id());
    }

    TEST(ThreadContextTest, ThrowingFunctionStillReleasesCallerAndItsBlock)
    {
        LoopThread loop("Throw");
        const ThreadContext context(loop.RunFn(), false, loop.Id());
        // The exception is not passed on to the caller. It goes up to the loop's own handler,
        // while RunSync returns normally here.
        context.RunSync([]() { throw std::runtime_error("stays on the loop"); }, c_forever);
        // A block left registered would make this call fatal ("duplicate").
        bool ran = false;
        context.RunSync([&ran]() { ran = true; }, c_forever);
        EXPECT_TRUE(ran);
        // Counted by the loop after the caller was released, so only now certain.
        EXPECT_EQ(loop.Exceptions(), 1);
    }

    TEST(ThreadContextTest, ReleasedBlockMayBeRegisteredAgain)
    {
        const auto release = ThreadContext::RegisterBlock(FakeId(1), FakeId(2));
        // A second block on the same target stays registered throughout, so releasing the first
        // must take out that pair alone.
        const auto other = ThreadContext::RegisterBlock(FakeId(3), FakeId(2));
        release();
        // The trailing call runs the returned release function at once, so this block is
        // registered and released in one statement.
        ThreadContext::RegisterBlock(FakeId(1), FakeId(2))();
        other();
    }

    // Detector misuses shared by the death tests below.
    void RegisterSameBlockTwice()
    {
        // The release function is held but never called, so the first block is still registered
        // when the second call repeats the pair.
        const auto release = ThreadContext::RegisterBlock(FakeId(11), FakeId(22));
        ThreadContext::RegisterBlock(FakeId(11), FakeId(22));
    }

    void ReleaseBlockTwice()
    {
        const auto release = ThreadContext::RegisterBlock(FakeId(33), FakeId(44));
        release();
        // The first call removed the block, so this one finds nothing to remove, and that is the
        // fatal step.
        release();
    }

    TEST(ThreadContextDeathTest, MisuseIsFatal)
    {
        // Does nothing with the work it is given. The cases using it must fail on their arguments,
        // before anything would have to run.
        const ThreadContext::RunFn ignore = [](const boost::function<void()>&, int) {};
        const struct
        {
            const char* name;
            std::function<void()> statement;
            std::string text;
        } cases[] = {
            {"empty run function", []() { ThreadContext(ThreadContext::RunFn(), true); }, "runInThreadFn"},
            {"RunAsync of nothing", [&]() { ThreadContext(ignore, true).RunAsync(boost::function<void()>(), 0); },
             "fn"},
            {"RunSync of nothing", [&]() { ThreadContext(ignore, true).RunSync(boost::function<void()>(), 0); },
             "fn"},
            {"same block twice", RegisterSameBlockTwice, "duplicate; 11 -> 22"},
            {"release twice", ReleaseBlockTwice, "i >= 0"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each statement runs in its own child process, so blocks that one case leaves
            // registered cannot affect the next.
            EXPECT_EXIT(c.statement(), testing::KilledBySignal(SIGTERM), FatalText(c.text));
        }
    }

    // The detector's failures must not hold its lock into the fatal path: an
    // exception hook may itself make a blocking call (a log output handing a
    // record to its thread), which registers with the same detector.
    TEST(ThreadContextDeathTest, DetectorFailureEndsTheProcessWhenAHookMakesABlockingCall)
    {
        const struct
        {
            const char* name;
            std::function<void()> statement;
            std::string text;
        } cases[] = {
            {"duplicate", RegisterSameBlockTwice, "duplicate; 11 -> 22"},
            {"cycle",
             []()
             {
                 // 11 waits for 22, then 22 for 11, which closes the circle. The message names the
                 // block that closed it, "22 -> 11", not the one already there.
                 const auto release = ThreadContext::RegisterBlock(FakeId(11), FakeId(22));
                 ThreadContext::RegisterBlock(FakeId(22), FakeId(11));
             },
             "Deadlock detected; 22 -> 11"},
            {"release twice", ReleaseBlockTwice, "i >= 0"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The hook is created before the failing statement and is still in scope when that
            // statement fails. Its ids, 55 and 66, appear in none of the cases, so its own block
            // can be neither a duplicate nor part of a cycle.
            EXPECT_EXIT(
                {
                    ArmHangAlarm(20);
                    OnceHook blockingCall([]() { ThreadContext::RegisterBlock(FakeId(55), FakeId(66))(); });
                    c.statement();
                },
                testing::KilledBySignal(SIGTERM), FatalText(c.text));
        }
    }

    TEST(ThreadContextDeathTest, RunSyncNotFinishedInTimeIsFatal)
    {
        // The gate is never opened, so the function cannot finish and the wait of 50 must run out.
        // The process ends inside RunSync, before the destructor of the loop would wait for that
        // stuck function. The loop is created inside the statement because a forked child keeps
        // only the calling thread.
        EXPECT_EXIT(
            {
                LoopThread loop("Slow");
                Gate never;
                const ThreadContext context(loop.RunFn(), false, loop.Id());
                context.RunSync([&never]() { never.WaitOpen(); }, 50);
            },
            testing::KilledBySignal(SIGTERM), FatalText("event->Wait(timeout)"));
    }

    TEST(ThreadContextDeathTest, TwoThreadsBlockingOnEachOtherIsFatalNamingTheSecondFirst)
    {
        // Three waits build up: the main thread on A, A on B, then B on A. Only the third closes a
        // circle, so the message reads B -> A, and the main thread, on which nobody waits, is not
        // named. The numbers in brackets differ from run to run, hence a pattern instead of fixed
        // text.
        EXPECT_EXIT(
            {
                LoopThread a("A");
                LoopThread b("B");
                const ThreadContext toA(a.RunFn(), false, a.Id());
                const ThreadContext toB(b.RunFn(), false, b.Id());
                // A waits for B, then B waits for A.
                toA.RunSync([&]() { toB.RunSync([&]() { toA.RunSync([]() {}, c_forever); }, c_forever); },
                            c_forever);
            },
            testing::KilledBySignal(SIGTERM),
            testing::ContainsRegex(">>>\nDeadlock detected; B/main \\([0-9]+\\) -> A/main \\([0-9]+\\)\n<<<"));
    }
}
