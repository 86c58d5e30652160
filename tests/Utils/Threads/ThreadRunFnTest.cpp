/*
 * Exercises running a function on a thread of its own and running one under a time limit. Most
 * results go into plain locals captured by reference, which works because destroying the handle
 * waits for the thread and RunWithTimeout returns only after the function and its watcher are
 * done. Promises act as gates that hold a function at a known point, so the tests do not depend on
 * sleeps. Fatal cases run in a child process through EXPECT_EXIT.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Threads/ThreadNames.h"
#include "Utils/Threads/ThreadRunFn.h"

namespace
{
    using Platform::Thread;

    // Only a safety net against hangs; no test expects to reach it.
    const auto c_generous = std::chrono::seconds(20);

    void Noop()
    {
    }

    void ThrowRuntimeError()
    {
        throw std::runtime_error("fn failed");
    }

    // Far longer than the 10 ms limit it is used with, so the time-out comes first.
    void SleepLong()
    {
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }

    // Written to stderr because EXPECT_EXIT matches its pattern against that stream of the child.
    void PrintExitFnRan()
    {
        std::cerr << "exitFn ran" << std::endl;
    }

    // The expected part is what stands before the slash; the test adds the creator's name itself.
    struct NameCase
    {
        std::string given;
        std::string expectedOwn;
    };

    TEST(ThreadRunFnTest, ThreadIsNamedFromGivenOrDefaultNameAndCreator)
    {
        const NameCase cases[] = {{"", "ThreadRunFn"}, {"Custom", "Custom"}};
        for (const NameCase& c : cases)
        {
            std::string seenName;
            Thread::ThreadID seenId = nullptr;
            const auto fn = [&seenName, &seenId]() {
                seenName = Thread::GetCurrentThreadName();
                seenId = Thread::GetCurrentThreadID();
            };
            // Resetting the returned handle at once waits for the thread to end, so seenName and
            // seenId can be read below without a lock.
            Utils::CreateThreadRunFn(fn, c.given).reset();
            // The full name is the own part, a slash and the creator's name: a creator called
            // "main" would give "ThreadRunFn/main" for the empty name.
            EXPECT_EQ(seenName, c.expectedOwn + "/" + Thread::GetCurrentThreadName()) << "given '" << c.given << "'";
            EXPECT_NE(seenId, Thread::GetCurrentThreadID());
        }
    }

    TEST(ThreadRunFnTest, ReturnsOnlyOnceTheNewThreadRuns)
    {
        std::promise<void> gate;
        // A shared_future can be copied into the lambda. A plain future would make the lambda
        // move-only, and boost::function needs a copyable target.
        std::shared_future<void> opened = gate.get_future().share();
        auto handle = Utils::CreateThreadRunFn([opened]() { opened.wait_for(c_generous); }, "StartProbe");

        // The body registers its name before it signals the start.
        EXPECT_THAT(Utils::ThreadNames::InstancePtr()->OwnInfo(), testing::HasSubstr("StartProbe/"));
        // The gate must open before the reset, which waits for the function; the other way round
        // the test would stall until c_generous ran out.
        gate.set_value();
        handle.reset();
    }

    TEST(ThreadRunFnTest, DestroyingHandleWaitsForFnThenExitFnOnTheNewThread)
    {
        ThreadSafeLog log;
        std::atomic<Thread::ThreadID> fnThread{nullptr}; // relaxed: read after the join
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        const auto fn = [&log, &fnThread, opened]() {
            opened.wait_for(c_generous);
            fnThread.store(Thread::GetCurrentThreadID(), std::memory_order_relaxed);
            log.Add("fn");
        };
        // Compares its own thread with the id that fn stored. Run before fn, it would find nullptr
        // and log "exit elsewhere", so the log shows both order and thread.
        const auto exitFn = [&log, &fnThread]() {
            const bool sameThread = fnThread.load(std::memory_order_relaxed) == Thread::GetCurrentThreadID();
            log.Add(sameThread ? "exit on fn's thread" : "exit elsewhere");
        };

        auto handle = Utils::CreateThreadRunFn(fn, "", exitFn);
        // fn ends only once the destruction waits for it.
        TestSupport::BlockingCall destroying([&handle]() { handle.reset(); });
        // Checked while fn is still held at the gate. Opening it earlier could let the destruction
        // finish before it was seen to block.
        EXPECT_TRUE(destroying.Blocks());
        gate.set_value();
        destroying.Join();

        EXPECT_THAT(log.Items(), testing::ElementsAre("fn", "exit on fn's thread"));
    }

    TEST(ThreadRunFnDeathTest, FailuresAreFatal)
    {
        EXPECT_EXIT(Utils::CreateThreadRunFn(boost::function<void()>()), testing::KilledBySignal(SIGTERM),
                    FatalText("fn"));

        // exitFn still runs when fn throws; then the escaped exception ends the process.
        EXPECT_EXIT(Utils::CreateThreadRunFn(&ThrowRuntimeError, "", &PrintExitFnRan).reset(),
                    testing::KilledBySignal(SIGTERM), "exitFn ran.*Halt on unexpected exception.*fn failed");
    }

    TEST(RunWithTimeoutTest, FnInTimeNeverCallsOnError)
    {
        // A plain bool is enough, as RunWithTimeout does not return before fn has ended.
        bool ran = false;
        // onError is empty: calling it would be fatal.
        Utils::RunWithTimeout([&ran]() { ran = true; }, 20000, boost::function<void()>());
        EXPECT_TRUE(ran);
    }

    TEST(RunWithTimeoutTest, OverrunCallsOnErrorOnceOnWatcherWhileFnRuns)
    {
        // A negative time-out counts as 0.
        for (int timeoutMs : {-5, 0, 10})
        {
            // Made anew in each round because a promise can be set just once. A second onError
            // call would also make set_value throw.
            std::promise<void> onErrorCalled;
            std::future<void> called = onErrorCalled.get_future();
            int onErrorCount = 0; // read after the watcher ended
            std::string watcherName;

            // fn returns only once onError was called: onError must not wait for fn.
            const auto fn = [&called]() { EXPECT_EQ(called.wait_for(c_generous), std::future_status::ready); };
            // set_value comes last because it lets fn return; the count and the name are already
            // written by then.
            const auto onError = [&]() {
                ++onErrorCount;
                watcherName = Thread::GetCurrentThreadName();
                onErrorCalled.set_value();
            };

            // fn cannot end before onError is called, so the limit is overrun for certain in each
            // round, whether it is -5, 0 or 10 ms.
            Utils::RunWithTimeout(fn, timeoutMs, onError);

            EXPECT_EQ(onErrorCount, 1) << timeoutMs;
            // Only the prefix is compared, since the creator's name follows the slash.
            EXPECT_THAT(watcherName, testing::StartsWith("RunWithTimeout/")) << timeoutMs;
        }
    }

    TEST(RunWithTimeoutTest, ExceptionFromFnReachesCaller)
    {
        // The limit of 20 seconds is far away, so what is tested is the exception crossing back to
        // the caller and not the time-out.
        EXPECT_THROW(Utils::RunWithTimeout(&ThrowRuntimeError, 20000, &Noop), std::runtime_error);
    }

    TEST(RunWithTimeoutDeathTest, FailuresAreFatal)
    {
        EXPECT_EXIT(Utils::RunWithTimeout(boost::function<void()>(), 10, &Noop), testing::KilledBySignal(SIGTERM),
                    FatalText("fn"));
        // An empty onError is accepted until it is needed: the earlier test passes one and
        // survives because fn ends in time. Here the limit runs out during the sleep, and the call
        // becomes fatal.
        EXPECT_EXIT(Utils::RunWithTimeout(&SleepLong, 10, boost::function<void()>()),
                    testing::KilledBySignal(SIGTERM), FatalText("onError"));
    }
}
