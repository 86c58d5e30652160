/*
 * Checks the ways to run a function on a message thread: plain, blocking, strong and delayed
 * calls, calls through a ThreadContext, and virtual invokes. The functions write to a Journal,
 * from which the tests read order and thread. A blocking call answers true once its function has
 * run on the target and false when the target stops first. To catch a thread at an exact stage of
 * stopping, helpers post from the thread itself, re-post themselves or act in a destructor. Calls
 * that end the process are tested in child processes.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Utils/Threads/Executor.h"
#include "Utils/Threads/ThreadContext.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "Support/FatalText.h"

// Message threads need the deferred initialisers; the iCore test binary runs
// them once in a global environment (MsgThreadTest.cpp).

namespace
{
    using namespace iCore;

    const int c_hangGuardMs = 20000; // only to fail instead of hanging

    // Records (text, thread) pairs from several threads.
    class Journal
    {
    public:
        void Add(const std::string& text)
        {
            // Both lists grow under one lock, so the same index in each belongs to the same call.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(text);
            m_threads.push_back(Platform::Thread::GetCurrentThreadID());
        }
        std::vector<std::string> Items()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_items;
        }
        std::vector<Platform::ThreadID> Threads()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_threads;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::string> m_items;          // guarded by m_mutex
        std::vector<Platform::ThreadID> m_threads; // guarded by m_mutex
    };

    void Note(Journal* journal, std::string text)
    {
        journal->Add(text);
    }

    boost::function<void()> NoteFn(Journal& journal, const std::string& text)
    {
        // The text is copied into the call, but the journal is kept as a pointer and must outlive
        // it. The tests therefore declare the Journal before the MsgThread, which is then
        // destroyed first.
        return boost::bind(&Note, &journal, text);
    }

    Platform::ThreadID RunThreadId(MsgThread& t)
    {
        Platform::ThreadID id = nullptr;
        // The blocking call makes it possible to write to a local: id is set before the call
        // returns.
        EXPECT_TRUE(MsgThreadFnBlocked(t, [&id]() { id = Platform::Thread::GetCurrentThreadID(); }));
        return id;
    }

    // Waits (bounded) until the journal holds n items.
    bool WaitForItems(Journal& journal, size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_hangGuardMs);
        // Checks every millisecond for up to 20 seconds. More than n items also count, so callers
        // compare the full list afterwards.
        while (journal.Items().size() < n)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    TEST(CrossThreadCallTest, PostedCallsRunOnTargetInOrderAndSelfPostsAfterCurrentMessage)
    {
        Journal journal;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        const Platform::ThreadID tid = RunThreadId(t);
        for (int i = 0; i < 20; ++i)
            MsgThreadFn(t, NoteFn(journal, std::to_string(i)));
        EXPECT_TRUE(MsgThreadFnBlocked(t, [&]() {
            // A post from the thread to itself waits for the current message to end, so "inline"
            // comes before "self" although it is added later.
            MsgThreadFn(t, NoteFn(journal, "self"));
            journal.Add("inline");
        }));
        // 20 numbers, "inline" and "self". The blocking call can return before "self" has run, so
        // the test has to wait for it.
        ASSERT_TRUE(WaitForItems(journal, 22));

        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i)
            expected.push_back(std::to_string(i));
        expected.push_back("inline");
        expected.push_back("self");
        EXPECT_EQ(journal.Items(), expected);
        for (Platform::ThreadID id : journal.Threads())
            EXPECT_EQ(id, tid);
    }

    TEST(CrossThreadCallTest, BlockedCallsBetweenMessageThreadsRunOnTargetAndReturnAfterIt)
    {
        Journal journal;
        MsgThread a("A", Platform::Thread::NormalPriority, true, 0);
        MsgThread b("B", Platform::Thread::NormalPriority, true, 0);
        const Platform::ThreadID aid = RunThreadId(a);
        const Platform::ThreadID bid = RunThreadId(b);

        bool ran = false;
        ASSERT_TRUE(MsgThreadFnBlocked(a, [&]() {
            journal.Add("a-start");
            // a waits on b; b posts back to a, which runs only after a's message.
            ran = MsgThreadFnBlocked(b, [&]() {
                journal.Add("b-run");
                MsgThreadFn(a, NoteFn(journal, "a-posted"));
            });
            // On its own thread the call runs inline.
            EXPECT_TRUE(MsgThreadFnBlocked(a, NoteFn(journal, "a-inline")));
            journal.Add("a-end");
        }));
        EXPECT_TRUE(ran);
        // "a-posted" runs after the message that the outer call waited for, so it may still be
        // missing when that call returns.
        ASSERT_TRUE(WaitForItems(journal, 5));
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"a-start", "b-run", "a-inline", "a-end", "a-posted"}));
        // Only the second item, "b-run", ran on b.
        EXPECT_EQ(journal.Threads(), (std::vector<Platform::ThreadID>{aid, bid, aid, aid, aid}));
    }

    // Re-posts itself until another thread's call has reached the local queue,
    // then stops the thread with that call still queued.
    void BreakOnceCallQueued(MsgThread* t)
    {
        std::string dump;
        t->GetMsgQueueDebugInfo(dump, 10);
        // Returning to the thread's loop between tries lets calls from other threads come in;
        // sleeping in a loop here would keep the thread busy with this one message.
        if (dump.rfind("Total messages in quick queue 0\n", 0) == 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            MsgThreadFn(*t, boost::bind(&BreakOnceCallQueued, t));
            return;
        }
        // The other thread's call is queued behind this message, so stopping now leaves it unrun.
        t->Break();
    }

    TEST(CrossThreadCallTest, BlockedCallReturnsFailureWhenTargetStopsBeforeRunningIt)
    {
        std::atomic<bool> ran{false};
        // -1 means no answer yet, 0 that the call was refused or dropped, 1 that it ran.
        std::atomic<int> result{-1}; // release by the caller, acquire by the test
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            MsgThreadFn(t, boost::bind(&BreakOnceCallQueued, &t));
            std::thread caller([&]() {
                const bool ok = MsgThreadFnBlocked(t, [&]() { ran.store(true, std::memory_order_relaxed); });
                result.store(ok ? 1 : 0, std::memory_order_release);
            });
            // The caller uses t by reference, so it must finish before t leaves the block.
            caller.join();
        }
        EXPECT_EQ(result.load(std::memory_order_acquire), 0);
        EXPECT_FALSE(ran.load(std::memory_order_relaxed));
    }

    // Dropped unrun by the stopping thread; while it is being dropped (the
    // thread's loop has ended, its tasker still exists) another thread makes
    // a blocking call, which the thread refuses.
    struct CallWhileStopping
    {
        MsgThread* m_thread;
        std::atomic<int>* m_result;

        ~CallWhileStopping()
        {
            // Needs a thread of its own, because a blocking call made on the target thread would
            // run inline. The join holds the stopping thread at this stage until the call has been
            // answered.
            std::thread caller([this]() {
                const bool ok = MsgThreadFnBlocked(*m_thread, []() {});
                m_result->store(ok ? 1 : 0, std::memory_order_release);
            });
            caller.join();
        }
        // Does nothing; it makes the object bindable as a call, and the work lies in the
        // destructor.
        void operator()() const {}
    };

    void PostDroppedCallAndBreak(MsgThread* t, std::atomic<int>* result)
    {
        const boost::shared_ptr<CallWhileStopping> hook = boost::make_shared<CallWhileStopping>();
        hook->m_thread = t;
        hook->m_result = result;
        // Copies of the bound call share one hook. Once this function returns, the queued call
        // holds the last reference, so the destructor runs when the stopping thread drops that
        // call.
        MsgThreadFn(*t, boost::bind(&CallWhileStopping::operator(), hook));
        t->Break();
    }

    TEST(CrossThreadCallTest, BlockedCallRefusedByStoppingTargetReturnsFailure)
    {
        std::atomic<int> result{-1}; // release by the caller, acquire by the test
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            MsgThreadFn(t, boost::bind(&PostDroppedCallAndBreak, &t, &result));
            t.Wait(0, false);
        }
        EXPECT_EQ(result.load(std::memory_order_acquire), 0);
    }

    // Its description is read by the fatal report of the target thread; it
    // waits there until the caller proves it was released.
    std::atomic<bool> g_callerReleased{false}; // release by the caller, acquire by what()

    class GatedError : public std::exception
    {
    public:
        const char* what() const noexcept override
        {
            // The limit turns a caller that is never released into a late fatal report instead of
            // a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_hangGuardMs);
            while (!g_callerReleased.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return "gated";
        }
    };

    void ThrowGated()
    {
        throw GatedError();
    }

    void BlockOnThrowingCall()
    {
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        // A function that throws still counts as run, so the answer is true.
        const bool ran = MsgThreadFnBlocked(t, &ThrowGated);
        std::fprintf(stderr, "caller released, ran=%d\n", ran ? 1 : 0);
        std::fflush(stderr);
        g_callerReleased.store(true, std::memory_order_release);
        // Ends the process at once, skipping the destructor of t, with a code that tells this end
        // from the fatal report's signal.
        std::_Exit(3);
    }

    TEST(CrossThreadCallDeathTest, BlockedCallWhoseFunctionThrowsReleasesCallerBeforeFatalReport)
    {
        // If the report came before the release, what() would hold the target for 20 seconds and
        // the process would end by signal, not with code 3.
        EXPECT_EXIT(BlockOnThrowingCall(), testing::ExitedWithCode(3), "caller released, ran=1");
    }

    TEST(CrossThreadCallDeathTest, ExceptionFromBlockedCallEndsProcessOnTargetThread)
    {
        // Without the gate the target's fatal report wins the race with the caller.
        g_callerReleased.store(true, std::memory_order_release);
        // The blocking call releases its caller even though the function threw, so the sleep keeps
        // t and the process alive until the target thread reports and ends it.
        EXPECT_EXIT(
            {
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                MsgThreadFnBlocked(t, &ThrowGated);
                std::this_thread::sleep_for(std::chrono::milliseconds(c_hangGuardMs));
            },
            testing::KilledBySignal(SIGTERM), "Halt on unexpected exception at location MsgThread::run");
    }

    void StrongDuringStop(MsgThread* t, Journal* journal)
    {
        // Posted from the thread itself just before Break, so its message is left in the queue and
        // discarded. A strong call then runs anyway, where a plain one is dropped.
        MsgThreadFnStrong(*t, NoteFn(*journal, "strong"));
        t->Break();
    }

    TEST(CrossThreadCallTest, StrongCallRunsWhenItsMessageIsDiscarded)
    {
        Journal journal;
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            MsgThreadFn(t, boost::bind(&StrongDuringStop, &t, &journal));
            t.Wait(0, false);
        }
        EXPECT_EQ(journal.Items(), std::vector<std::string>{"strong"});
    }

    TEST(CrossThreadCallTest, DelayedCallRunsOnceOnTargetThread)
    {
        Journal journal;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        const Platform::ThreadID tid = RunThreadId(t);
        // The delayed call is set up on the target thread itself, as in the other tests that use
        // it; the blocking call brings it there.
        EXPECT_TRUE(MsgThreadFnBlocked(t, [&]() { MsgThreadFnDelayed(t, NoteFn(journal, "delayed"), 1); }));
        ASSERT_TRUE(WaitForItems(journal, 1));
        // Another delayed call after it proves the first did not repeat.
        EXPECT_TRUE(MsgThreadFnBlocked(t, [&]() { MsgThreadFnDelayed(t, NoteFn(journal, "second"), 20); }));
        ASSERT_TRUE(WaitForItems(journal, 2));
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"delayed", "second"}));
        EXPECT_EQ(journal.Threads(), (std::vector<Platform::ThreadID>{tid, tid}));
    }

    TEST(CrossThreadCallTest, DelayedCallOfStoppedThreadNeverRunsAndLeaksNothing)
    {
        Journal journal;
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            // The leak check of the strict model ends the process if the
            // thread does not delete the pending runner.
            EXPECT_TRUE(MsgThreadFnBlocked(t, [&]() { MsgThreadFnDelayed(t, NoteFn(journal, "late"), 600000); }));
        }
        // The delay is ten minutes, far longer than the block lives, so the call was still pending
        // when the thread went.
        EXPECT_TRUE(journal.Items().empty());
    }

    TEST(CrossThreadCallTest, ContextPostsNowOrAfterDelayOnTheThread)
    {
        Journal journal;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        const Platform::ThreadID tid = RunThreadId(t);
        // A delayed call never runs early (give or take the whole
        // milliseconds the timers and this count); how late it runs is the
        // scheduler's, so its place after "sync" is not asserted.
        std::atomic<std::int64_t> laterAfterMs{-1};
        {
            const Utils::ThreadContext context = t.CreateContext();
            EXPECT_FALSE(context.IsCurrent());
            const auto posted = std::chrono::steady_clock::now();
            const boost::function<void()> noteLater = NoteFn(journal, "later");
            context.RunAsync(
                [&laterAfterMs, posted, noteLater]() {
                    laterAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - posted)
                                       .count();
                    noteLater();
                },
                30);
            context.RunAsync(NoteFn(journal, "now"), 0);
            // Returns after "sync" has run. "now" was posted earlier without delay, so it comes
            // before "sync".
            context.RunSync(NoteFn(journal, "sync"), Utils::ThreadSyncEvent::c_waitForever);
            ASSERT_TRUE(WaitForItems(journal, 3));
        }
        std::vector<std::string> items = journal.Items();
        // Allows 2 ms for rounding: 28 ms is enough, 27 is too early.
        EXPECT_GE(laterAfterMs.load(), 30 - 2);
        ASSERT_EQ(items.size(), 3u);
        // With three items in total and "now" and "sync" left after the removal, "later" must have
        // run exactly once, wherever it stood.
        items.erase(std::remove(items.begin(), items.end(), "later"), items.end());
        EXPECT_EQ(items, (std::vector<std::string>{"now", "sync"}));
        EXPECT_EQ(journal.Threads(), (std::vector<Platform::ThreadID>{tid, tid, tid}));
        bool current = false;
        // The same question gets the opposite answer on the thread itself; asked from the test's
        // thread above it was false.
        EXPECT_TRUE(MsgThreadFnBlocked(t, [&]() { current = t.CreateContext().IsCurrent(); }));
        EXPECT_TRUE(current);
    }

    TEST(CrossThreadCallTest, VirtualInvokeRunsOnThreadAndIsDestroyed)
    {
        Journal journal;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        const Platform::ThreadID tid = RunThreadId(t);
        // The test keeps no pointer to the functor, so deleting it is left to the receiving side.
        t.AsyncVirtualInvoke(new Utils::VIFunctor<>(NoteFn(journal, "invoked")));
        ASSERT_TRUE(WaitForItems(journal, 1));
        EXPECT_EQ(journal.Threads(), std::vector<Platform::ThreadID>{tid});
    }

    TEST(CrossThreadCallDeathTest, EmptyFunctionsAndBadDelaysAreFatal)
    {
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        const boost::function<void()> empty;
        const boost::function<void()> fn = []() {};
        // The function is checked when the call is posted, so an empty one is fatal before it can
        // reach the queue as a call.
        EXPECT_EXIT(MsgThreadFn(t, empty), testing::KilledBySignal(SIGTERM), FatalText("fn"));
        EXPECT_EXIT(MsgThreadFnBlocked(t, empty), testing::KilledBySignal(SIGTERM), FatalText("fn"));
        // Each case breaks one half of the condition: a good function with delay 0 or -5, then an
        // empty function with the valid delay 10.
        const struct
        {
            boost::function<void()> m_fn;
            int m_delayMs;
        } cases[] = {{fn, 0}, {fn, -5}, {empty, 10}};
        for (const auto& c : cases)
        {
            // The delayed call is made on t, so here the process is stopped from the target thread
            // while the caller waits.
            EXPECT_EXIT(MsgThreadFnBlocked(t, [&]() { MsgThreadFnDelayed(t, c.m_fn, c.m_delayMs); }),
                        testing::KilledBySignal(SIGTERM), FatalText("fn && delayMs > 0"))
                << c.m_delayMs;
        }
    }
}
