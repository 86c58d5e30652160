/*
 * Covers a worker that runs queued functions one after another on its own thread, and the shared
 * background worker. Exec queues a function and returns, while ExecSync also waits for it, up to a
 * time limit, or runs it directly when called on the worker itself. The tests use two tools
 * throughout: a gate that keeps the worker busy so the queue stays full, and an ExecSync of an
 * empty function as a barrier behind all that was queued earlier. Destroying the worker runs what
 * is still queued.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Threads/BackgroundThread.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace
{
    using Platform::Thread;
    using Utils::ThreadSyncEvent;

    // Only a safety net against hangs; no test expects to reach it.
    const auto c_generous = std::chrono::seconds(20);
    const Platform::dword c_forever = ThreadSyncEvent::c_waitForever;

    // Queued through ExecSync as a barrier: once it has run, the functions queued before it have
    // run too.
    void Noop()
    {
    }

    void ThrowRuntimeError()
    {
        throw std::runtime_error("queued fn failed");
    }

    // A function that blocks the worker until the test opens the gate.
    class Gate
    {
    public:
        Gate() : m_opened(m_promise.get_future().share()) {}

        // The function carries its own copy of the shared future and no pointer to the gate, so it
        // stays valid apart from the Gate object. If the gate stays shut, the function gives up
        // after c_generous and frees the worker.
        boost::function<void()> Blocker() const
        {
            const std::shared_future<void> opened = m_opened;
            return [opened]() { opened.wait_for(c_generous); };
        }
        // May be called once per gate; a second set_value on the same promise throws.
        void Open() { m_promise.set_value(); }

    private:
        // Must be declared before m_opened: members are initialised in this order, and m_opened is
        // taken from the promise.
        std::promise<void> m_promise;
        std::shared_future<void> m_opened;
    };

    TEST(WorkerThreadTest, ExecRunsFunctionsInQueueOrderOnOneNamedThread)
    {
        std::vector<int> order;        // written on the worker, read after the ExecSync barrier
        std::vector<std::string> names; // the same
        // Declared after the vectors, so it is destroyed first. Functions still queued when a
        // failed assertion leaves the test then find the vectors alive.
        auto worker = Utils::CreateWorkerThread("Worker");
        for (int i = 0; i < 100; ++i)
            worker->Exec([&order, &names, i]() {
                order.push_back(i);
                names.push_back(Thread::GetCurrentThreadName());
            });
        // Without this barrier the vectors could still be growing on the worker while they are
        // read here.
        ASSERT_TRUE(worker->ExecSync(&Noop, c_forever));

        // Fatal for the test on purpose, since the loop below indexes order up to 99.
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(order[i], i);
        EXPECT_THAT(names, testing::Each(testing::Eq("Worker/" + Thread::GetCurrentThreadName())));
    }

    TEST(WorkerThreadTest, DestroyingRunsEverythingQueuedBefore)
    {
        Gate gate;
        std::atomic<int> ran{0}; // relaxed: read after the worker ended
        auto worker = Utils::CreateWorkerThread("Worker");
        // Queued first, so it occupies the worker and the fifty functions behind it cannot start
        // yet.
        worker->Exec(gate.Blocker());
        for (int i = 0; i < 50; ++i)
            worker->Exec([&ran]() { ran.fetch_add(1, std::memory_order_relaxed); });

        // Opened only once the destructor waits, so the queue is still full then.
        TestSupport::BlockingCall destroying([&worker]() { worker.reset(); });
        // The destruction cannot finish while the blocker holds the worker, so this must be seen
        // before the gate opens.
        EXPECT_TRUE(destroying.Blocks());
        gate.Open();
        destroying.Join();

        EXPECT_EQ(ran.load(std::memory_order_relaxed), 50);
    }

    TEST(WorkerThreadTest, ExecSyncWaitsForTheFunction)
    {
        Gate gate;
        auto worker = Utils::CreateWorkerThread("");
        Thread::ThreadID ranOn = nullptr;
        bool returned = false;
        // The synchronous call is made from a helper thread, because this one has to stay free to
        // open the gate.
        TestSupport::BlockingCall caller([&]() {
            const auto blocker = gate.Blocker();
            returned = worker->ExecSync([&ranOn, blocker]() {
                blocker();
                ranOn = Thread::GetCurrentThreadID();
            }, c_forever);
        });
        // True here means ExecSync has not returned while its function is still held at the gate.
        EXPECT_TRUE(caller.Blocks());
        gate.Open();
        caller.Join();
        EXPECT_TRUE(returned);
        // No longer nullptr, so the function ran to its end before ExecSync returned.
        EXPECT_NE(ranOn, nullptr);
        EXPECT_NE(ranOn, Thread::GetCurrentThreadID());
    }

    TEST(WorkerThreadTest, ExecSyncOnWorkerThreadRunsInline)
    {
        auto worker = Utils::CreateWorkerThread("Worker");
        Utils::IWorkerThread& w = *worker;
        bool innerResult = false;
        bool innerRanFirst = false;
        EXPECT_TRUE(worker->ExecSync([&]() {
            bool innerRan = false;
            // Queued, it could not run before this function ends and would time out.
            innerResult = w.ExecSync([&innerRan]() { innerRan = true; }, 1000);
            // Copied right after the inner call returned, which records that the inner function
            // had already run by then and not merely later.
            innerRanFirst = innerRan;
        }, c_forever));
        EXPECT_TRUE(innerResult);
        EXPECT_TRUE(innerRanFirst);
    }

    TEST(WorkerThreadTest, ExecSyncTimeOutReturnsFalseAndFunctionStillRuns)
    {
        Gate gate;
        std::atomic<bool> ran{false}; // relaxed: read after a later ExecSync returned
        auto worker = Utils::CreateWorkerThread("Worker");
        // Keeps the worker busy, so the next function cannot start within its 20 ms.
        worker->Exec(gate.Blocker());

        // Giving up the wait does not take the function off the queue. It still writes to ran
        // later, so ran is declared before the worker and outlives it.
        EXPECT_FALSE(worker->ExecSync([&ran]() { ran.store(true, std::memory_order_relaxed); }, 20));
        EXPECT_FALSE(ran.load(std::memory_order_relaxed));

        gate.Open();
        // Queued behind the function that timed out, so its completion proves that one has run.
        ASSERT_TRUE(worker->ExecSync(&Noop, c_forever));
        EXPECT_TRUE(ran.load(std::memory_order_relaxed));
    }

    TEST(WorkerThreadTest, BackgroundThreadIsOneSharedNamedWorker)
    {
        std::promise<std::pair<Thread::ThreadID, std::string>> first;
        std::promise<std::pair<Thread::ThreadID, std::string>> second;
        // This call does not wait for the function, so the thread's id and name come back through
        // a promise.
        Utils::ExecOnBackgroundThread([&first]() {
            first.set_value({Thread::GetCurrentThreadID(), Thread::GetCurrentThreadName()});
        });
        std::future<std::pair<Thread::ThreadID, std::string>> firstResult = first.get_future();
        // Stops the test on a time-out, so that get() below is reached only with a result ready.
        ASSERT_EQ(firstResult.wait_for(c_generous), std::future_status::ready);
        Utils::ExecOnBackgroundThread([&second]() {
            second.set_value({Thread::GetCurrentThreadID(), Thread::GetCurrentThreadName()});
        });
        std::future<std::pair<Thread::ThreadID, std::string>> secondResult = second.get_future();
        ASSERT_EQ(secondResult.wait_for(c_generous), std::future_status::ready);

        const auto a = firstResult.get();
        const auto b = secondResult.get();
        EXPECT_NE(a.first, Thread::GetCurrentThreadID());
        // Equal ids show that both calls were served by the same thread and no new one was started
        // for the second.
        EXPECT_EQ(a.first, b.first);
        // The part after the slash is the creator's name, so the test counts on this thread being
        // the one that first brought the shared worker up.
        EXPECT_EQ(a.second, "UtilsBackThread/" + Thread::GetCurrentThreadName());
    }

    TEST(WorkerThreadDeathTest, FailuresAreFatal)
    {
        EXPECT_EXIT(Utils::CreateWorkerThread("Worker")->Exec(boost::function<void()>()),
                    testing::KilledBySignal(SIGTERM), FatalText("f"));
        EXPECT_EXIT(Utils::CreateWorkerThread("Worker")->ExecSync(boost::function<void()>(), c_forever),
                    testing::KilledBySignal(SIGTERM), FatalText("f"));
        EXPECT_EXIT(Utils::ExecOnBackgroundThread(boost::function<void()>()), testing::KilledBySignal(SIGTERM),
                    FatalText("f"));
        // The exception is thrown on the worker and not out of Exec. The temporary worker is
        // destroyed at the end of the statement and runs its queue first, so the function is
        // reached before the child could leave the statement normally.
        EXPECT_EXIT(Utils::CreateWorkerThread("Worker")->Exec(&ThrowRuntimeError), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception.*queued fn failed");
    }
}
