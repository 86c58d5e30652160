/*
 * Tests how a CrossThreadRef posts its stored function to a host, and how AsyncWaitable waits on a
 * thread of its own and posts its callback through such a reference. FakeHost only queues the
 * calls, and the test runs them with RunNext, so callbacks happen at known points on the test
 * thread. FakeWaitable blocks in Wait until the shared WaitControl says that it is finished or
 * broken. The control outlives the waitable, so a test can read what happened after the waiter is
 * gone. Misuse is checked in death tests, which run in a child process.
 */
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Memory/CrossThreadRef.h"
#include "Utils/Threads/AsyncPlatformWaitable.h"
#include "Utils/Threads/MutexedQueue.h"

namespace
{
    using Fn = boost::function<void()>;
    using Ref = Utils::CtRefImpl::CrossThreadRef<Fn>;
    using Utils::CtRefImpl::DestroyList;
    using Utils::CtRefImpl::IHost;

    // Only a safety net against hangs; no test expects to reach it.
    const auto c_generous = std::chrono::seconds(20);
    // The same limit as c_generous, in the unit that RunNext takes; change both together.
    const unsigned int c_generousMs = 20000;

    // Queues posted calls; the test runs them on its own thread, as a host's thread would.
    class FakeHost : public IHost
    {
    public:
        // A refused call is not queued, so a later RunNext finds nothing. AsyncWaitable's callback
        // is posted from the waiting thread, hence the locked queue.
        bool Post(const Fn& fn) override
        {
            if (!m_accept)
                return false;
            m_posted.Put(fn);
            return true;
        }
        bool IsHostThread() const override { return Platform::Thread::GetCurrentThreadID() == m_hostThread; }
        bool IsAlive() const override { return m_alive; }

        // False when nothing was posted within timeoutMs.
        bool RunNext(unsigned int timeoutMs)
        {
            boost::optional<Fn> fn = m_posted.Get(timeoutMs);
            if (!fn)
                return false;
            (*fn)();
            return true;
        }

        bool m_accept = true; // set before posting starts
        bool m_alive = true;  // read on the host (test) thread only

    private:
        // Taken when the object is built, so a FakeHost has to be created on the thread that
        // counts as the host's.
        const Platform::Thread::ThreadID m_hostThread = Platform::Thread::GetCurrentThreadID();
        Utils::MutexedQueue<Fn> m_posted;
    };

    // Observes a FakeWaitable from the test; outlives the waitable.
    struct WaitControl
    {
        // Also guards what FakeWaitable writes from the waiting thread, so a test must hold it
        // when it reads the fields below while that thread may run.
        std::mutex mutex;
        std::condition_variable condition; // waited on with mutex
        // All guarded by mutex.
        bool finished = false;
        // Kept apart from finished: either one ends a wait, but only finished makes Wait return
        // true.
        bool broken = false;
        int waits = 0;
        int breakCalls = 0;
        bool lastWaitResult = false;
        bool destroyed = false;
        std::string waiterName;

        // May come before the first Wait. The flag stays set, so a wait that starts later returns
        // at once and no notification is missed.
        void Finish()
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            condition.notify_all();
        }

        // Until the waiting thread is inside (or past) its first Wait.
        bool WaitForFirstWait()
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Tests the count and not just the wake-up, so it also succeeds when the wait began
            // before this call. The result is false when the time runs out.
            return condition.wait_for(lock, c_generous, [this]() { return waits > 0; });
        }
    };

    // Ends when the test finishes it; a breakable one also ends on Break().
    class FakeWaitable : public Platform::IBreakingWaitable
    {
    public:
        FakeWaitable(const std::shared_ptr<WaitControl>& control, bool breakable)
            : m_control(control), m_breakable(breakable)
        {
        }

        // The lock is released before the member m_control goes, so the mutex still exists at that
        // moment even if this was its last owner.
        ~FakeWaitable() override
        {
            std::lock_guard<std::mutex> lock(m_control->mutex);
            m_control->destroyed = true;
        }

        // With a 10 ms interval and neither flag set, the wait times out and returns false, and
        // the caller may poll again. An infinite interval ends only through Finish or a Break that
        // works.
        bool Wait(const Platform::Interval& interval) override
        {
            std::unique_lock<std::mutex> lock(m_control->mutex);
            ++m_control->waits;
            m_control->waiterName = Platform::Thread::GetCurrentThreadName();
            // Wakes WaitForFirstWait, which shares this condition with the wait below.
            m_control->condition.notify_all();
            // Rechecked at each wake-up, so the notification above or a spurious one does not end
            // the wait.
            const auto ended = [this]() { return m_control->finished || m_control->broken; };
            if (interval.IsInfinite())
                m_control->condition.wait(lock, ended);
            else
                m_control->condition.wait_for(lock, std::chrono::milliseconds(interval.Ms()), ended);
            // When both flags are set, finished wins. The result is stored because the test cannot
            // see what the waiting thread got back.
            m_control->lastWaitResult = m_control->finished;
            return m_control->finished;
        }

        // The call is counted even when it has no effect, so a test can prove that a polling
        // waitable was not broken.
        void Break() override
        {
            std::lock_guard<std::mutex> lock(m_control->mutex);
            ++m_control->breakCalls;
            if (m_breakable)
                m_control->broken = true;
            m_control->condition.notify_all();
        }

        bool BreakIsSupported() const override { return m_breakable; }

    private:
        const std::shared_ptr<WaitControl> m_control;
        const bool m_breakable;
    };

    // Destroy-list entries that report their end.
    class Tracked : public Utils::IVirtualDestroy
    {
    public:
        // Only refers to the flag, so the flag must be declared before the list or reference that
        // owns this entry.
        explicit Tracked(bool& destroyed) : m_destroyed(destroyed) {}
        ~Tracked() override { m_destroyed = true; }

    private:
        bool& m_destroyed;
    };

    void Noop()
    {
    }

    // A second type, so that the debug text has two different names to list in order.
    class OtherTracked : public Tracked
    {
    public:
        using Tracked::Tracked;
    };

    // ---- CrossThreadRef

    TEST(CrossThreadRefTest, PostedCallRunsStoredFunctionOnlyWhileHostIsAlive)
    {
        // The host is alive at the time of posting in both rounds. The flag changes afterwards, so
        // the check must happen when the call runs.
        for (bool alive : {true, false})
        {
            auto host = std::make_shared<FakeHost>();
            int calls = 0;
            const Ref ref([&calls]() { ++calls; }, host);

            EXPECT_TRUE(ref.AsyncCall());
            EXPECT_EQ(calls, 0) << "runs only when the host runs it";
            host->m_alive = alive;
            ASSERT_TRUE(host->RunNext(0));
            EXPECT_EQ(calls, alive ? 1 : 0);
        }
    }

    TEST(CrossThreadRefTest, AsyncCallAnswersWhatPostAnswers)
    {
        auto host = std::make_shared<FakeHost>();
        host->m_accept = false;
        int calls = 0;
        const Ref ref([&calls]() { ++calls; }, host);
        EXPECT_FALSE(ref.AsyncCall());
        EXPECT_FALSE(host->RunNext(0));
        EXPECT_EQ(calls, 0);
    }

    // The copies share one body that owns the destroy list, so dropping the first reference leaves
    // the list alone and dropping the last one ends it.
    TEST(CrossThreadRefTest, BodyEndsWithLastCopyWhilePostedCallKeepsTheValue)
    {
        auto host = std::make_shared<FakeHost>();
        int calls = 0;
        bool listDestroyed = false;
        DestroyList list;
        list.push_back(std::make_unique<Tracked>(listDestroyed));
        auto ref = std::make_unique<Ref>([&calls]() { ++calls; }, host, std::move(list));
        auto copy = std::make_unique<Ref>(*ref);

        EXPECT_TRUE(copy->AsyncCall());
        ref.reset();
        EXPECT_FALSE(listDestroyed);
        copy.reset();
        EXPECT_TRUE(listDestroyed);

        // Both references are gone, yet the function runs: the posted call holds the function
        // itself and not the shared body.
        ASSERT_TRUE(host->RunNext(0));
        EXPECT_EQ(calls, 1);
    }

    TEST(CrossThreadRefTest, EmptyReferenceCallsHandlerWithItself)
    {
        const Utils::IVirtualDestroy* seen = nullptr;
        int handlerCalls = 0;
        const Ref ref(Ref::EmptyHandler([&seen, &handlerCalls](const Utils::IVirtualDestroy& r) {
            seen = &r;
            ++handlerCalls;
        }));
        // On an empty reference each of the two calls here runs the handler once, which makes the
        // count 2.
        EXPECT_FALSE(ref.AsyncCall());
        EXPECT_TRUE(ref.CheckIfEmpty());
        EXPECT_EQ(handlerCalls, 2);
        // Compares addresses: the handler gets the reference that was used, not a copy.
        EXPECT_EQ(seen, &ref);
    }

    TEST(CrossThreadRefTest, DebugInfo)
    {
        EXPECT_EQ(Ref().DebugInfo(), "(empty)");
        EXPECT_EQ(Ref(Ref::EmptyHandler()).DebugInfo(), "(empty)");

        bool a = false;
        bool b = false;
        DestroyList list;
        list.push_back(std::make_unique<Tracked>(a));
        list.push_back(std::make_unique<OtherTracked>(b));
        const Ref ref(&Noop, std::make_shared<FakeHost>(), std::move(list));
        // This copy shares the body with ref, which is why the use count is 2.
        const Ref copy(ref);
        // The names as the compiler records them, not demangled.
        EXPECT_EQ(copy.DebugInfo(), std::string("use count 2, destroy list [") + typeid(Tracked).name() + ", " +
                                        typeid(OtherTracked).name() + "]");
        EXPECT_EQ(Ref(&Noop, std::make_shared<FakeHost>()).DebugInfo(), "use count 1, destroy list []");
    }

    TEST(CrossThreadRefDeathTest, MisuseIsFatal)
    {
        // A reference made without a handler and one made with an empty handler must both end the
        // process with SIGTERM, each with its own message. In the third case the function and the
        // host are both empty, and the text names the host.
        EXPECT_EXIT(Ref().AsyncCall(), testing::KilledBySignal(SIGTERM), FatalText("No handler, access to empty ref"));
        EXPECT_EXIT(Ref(Ref::EmptyHandler()).CheckIfEmpty(), testing::KilledBySignal(SIGTERM), FatalText("fn"));
        EXPECT_EXIT(Ref(Fn(), std::shared_ptr<IHost>()), testing::KilledBySignal(SIGTERM), FatalText("host"));
    }

    // ---- AsyncWaitable

    std::unique_ptr<Utils::IVirtualDestroy> StartWaiter(const std::shared_ptr<WaitControl>& control, bool breakable,
                                                        const Ref& callback, bool waitOnDestroy,
                                                        const std::string& threadName)
    {
        Utils::AsyncWaitableSetup setup;
        setup.m_callback = callback;
        setup.m_waitOnDestroy = waitOnDestroy;
        // Short, so destroying a polling waiter does not hold up the test for long.
        setup.m_pollIntervalMs = 10;
        setup.m_threadName = threadName;
        return Utils::AsyncWaitable(std::make_unique<FakeWaitable>(control, breakable), setup);
    }

    // Each test runs over both kinds of waitable.
    class AsyncWaitableTest : public testing::TestWithParam<bool>
    {
    protected:
        bool Breakable() const { return GetParam(); }

        // The callback captures this without owning it, and m_calls needs no lock, because the
        // count changes only inside RunNext on the test thread.
        std::unique_ptr<Utils::IVirtualDestroy> Start(bool waitOnDestroy)
        {
            return StartWaiter(m_control, Breakable(), Ref([this]() { ++m_calls; }, m_host), waitOnDestroy, "");
        }

        const std::shared_ptr<WaitControl> m_control = std::make_shared<WaitControl>();
        const std::shared_ptr<FakeHost> m_host = std::make_shared<FakeHost>();
        int m_calls = 0; // on the test thread, which runs the posted calls
    };

    TEST_P(AsyncWaitableTest, WaitEndPostsCallbackThroughReference)
    {
        auto waiter = Start(false);
        // It does not matter whether the waiting thread has reached Wait yet; the stored flag ends
        // the wait in either order.
        m_control->Finish();
        ASSERT_TRUE(m_host->RunNext(c_generousMs));
        EXPECT_EQ(m_calls, 1);
        waiter.reset();
        // One end of the wait gives one callback; destroying the waiter afterwards must not post a
        // second.
        EXPECT_FALSE(m_host->RunNext(0));
    }

    TEST_P(AsyncWaitableTest, DestroyWhileWaitingEndsWaitWithoutCallback)
    {
        auto waiter = Start(false);
        // Makes sure that the destructor meets a wait that has begun. Without this the waiter
        // could be gone before its thread calls Wait.
        ASSERT_TRUE(m_control->WaitForFirstWait());
        waiter.reset();

        // Locked only after the reset: the waiting thread and the waitable's destructor need this
        // mutex, so holding it earlier would block them for good.
        std::lock_guard<std::mutex> lock(m_control->mutex);
        EXPECT_TRUE(m_control->destroyed);
        // The last wait ended by a break or a timeout, not because the waitable had finished.
        EXPECT_FALSE(m_control->lastWaitResult);
        // Only a breakable waitable is broken; a polling wait is stopped by the flag.
        EXPECT_EQ(m_control->breakCalls, Breakable() ? 1 : 0);
        EXPECT_FALSE(m_host->RunNext(0));
    }

    TEST_P(AsyncWaitableTest, WaitOnDestroyWaitsForWaitableToEndByItself)
    {
        auto waiter = Start(true);
        ASSERT_TRUE(m_control->WaitForFirstWait());
        // Finished only once the destructor waits.
        TestSupport::WhenBlocked finisher([this]() { m_control->Finish(); });
        finisher.Announce();
        waiter.reset();
        EXPECT_TRUE(finisher.Join());

        std::lock_guard<std::mutex> lock(m_control->mutex);
        // The wait ran to its real end, and the next line shows that even a breakable waitable was
        // not broken to get there.
        EXPECT_TRUE(m_control->lastWaitResult);
        EXPECT_EQ(m_control->breakCalls, 0);
        EXPECT_FALSE(m_host->RunNext(0)) << "no callback once destruction began";
    }

    TEST_P(AsyncWaitableTest, WaitingThreadIsNamedFromSetupOrDefault)
    {
        for (const std::string& given : {std::string(), std::string("Watcher")})
        {
            const auto control = std::make_shared<WaitControl>();
            auto waiter = StartWaiter(control, Breakable(), Ref(&Noop, m_host), false, given);
            // The name is recorded inside Wait, so it can be read only after the first one has
            // begun.
            ASSERT_TRUE(control->WaitForFirstWait());
            // The full name is this part, a slash and the name of the thread that started the
            // waiter; "Watcher" started from a thread named main gives "Watcher/main".
            const std::string own = given.empty() ? "AsyncWaitable" : given;
            {
                // The inner block frees the mutex before the reset below, whose waitable needs it
                // in order to end.
                std::lock_guard<std::mutex> lock(control->mutex);
                EXPECT_EQ(control->waiterName, own + "/" + Platform::Thread::GetCurrentThreadName());
            }
            waiter.reset();
        }
    }

    INSTANTIATE_TEST_SUITE_P(BreakableAndPolling, AsyncWaitableTest, testing::Bool(),
                             [](const testing::TestParamInfo<bool>& param) {
                                 return std::string(param.param ? "Breakable" : "Polling");
                             });

    TEST(AsyncWaitableDeathTest, NullWaitableIsFatal)
    {
        // The callback in the default setup is not set either, but the message must name the
        // waitable.
        EXPECT_EXIT(Utils::AsyncWaitable(nullptr, Utils::AsyncWaitableSetup()), testing::KilledBySignal(SIGTERM),
                    FatalText("m_waitable"));
    }
}
