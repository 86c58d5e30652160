/*
 * Exercises a set of small helpers for scope guards, owned cleanup, call wrappers, checked
 * deletion, locks, atomics and process exit. Most lifetime tests share one technique: callbacks
 * and destructors append to a Log, and the order of its entries is the result. Blocking is
 * observed through a BlockingCall running on another thread, and fatal outcomes through a child
 * process. The sections do not depend on one another, apart from the shared Append and Recorder
 * helpers.
 */
#include <atomic>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Utils/App/AppExit.h"
#include "Utils/App/ExceptionMsg.h"
#include "Utils/Base/MethodBindArg.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Memory/TryDeletePointer.h"
#include "Utils/Memory/VirtDestroy.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/Executor.h"
#include "Utils/Threads/GlobalMutex.h"
#include "Utils/Threads/Lockable.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"

namespace
{
    using Log = std::vector<std::string>;
    using testing::ElementsAre;

    // The entry is captured by copy, the log by reference, so the log has to outlive each function
    // made here.
    boost::function<void()> Append(Log& log, const std::string& entry)
    {
        return [&log, entry]() { log.push_back(entry); };
    }

    // Logs its own destruction; neither copyable nor movable, so a holder
    // must build it in place.
    class Recorder
    {
    public:
        Recorder(Log& log, std::string name) : m_log(log), m_name(std::move(name)) {}
        ~Recorder() { m_log.push_back(m_name); }
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;

    private:
        // A reference, so the log must be declared before whatever holds the recorder; the
        // destructor still writes to it.
        Log& m_log;
        std::string m_name;
    };

    // ---- FuncRAII

    TEST(FuncRAIITest, RunsOnceAtScopeExit)
    {
        // Declared outside the block so that it can be read after the guard is gone.
        Log log;
        {
            Utils::FuncRAII guard(Append(log, "run"));
            EXPECT_TRUE(log.empty());
        }
        EXPECT_THAT(log, ElementsAre("run"));
    }

    TEST(FuncRAIITest, RunsWhileUnwinding)
    {
        Log log;
        try
        {
            Utils::FuncRAII guard(Append(log, "run"));
            throw std::runtime_error("leave");
        }
        catch (const std::runtime_error&)
        {
            // Unwinding destroys the guard before the handler is entered, so the entry is already
            // there.
            EXPECT_THAT(log, ElementsAre("run"));
        }
        EXPECT_EQ(log.size(), 1u);
    }

    TEST(FuncRAIIDeathTest, EmptyFunctionIsFatal)
    {
        // The constructor itself refuses an empty function, so the mistake surfaces where the
        // guard is made and not later at scope exit.
        EXPECT_EXIT(Utils::FuncRAII guard{boost::function<void()>()}, testing::KilledBySignal(SIGTERM),
                    FatalMessage("m_fn"));
    }

    TEST(FuncRAIIDeathTest, ThrowingFunctionIsFatal)
    {
        // The inner block makes the guard's scope end within the child process. The exception then
        // rises inside a destructor, which has no caller to pass it to, so it is reported and the
        // process ends.
        EXPECT_EXIT(
            {
                Utils::FuncRAII guard([]() { throw std::runtime_error("from guard"); });
            },
            testing::KilledBySignal(SIGTERM), "Exception in FuncRAII function");
    }

    // ---- VirtDestroyList, VirtDestroyHolder

    TEST(VirtDestroyListTest, DestroysNewestFirst)
    {
        Log log;
        {
            Utils::VirtDestroyList list;
            // The list owns its elements, and each guard logs as it is destroyed, so the log shows
            // the destruction order. Going from newest to oldest lets an element rely on those
            // added before it, as with local variables.
            list.Add(std::make_unique<Utils::FuncRAII>(Append(log, "A")));
            list.Add(std::make_unique<Utils::FuncRAII>(Append(log, "B")));
            list.Add(std::make_unique<Utils::FuncRAII>(Append(log, "C")));
            EXPECT_TRUE(log.empty());
        }
        EXPECT_THAT(log, ElementsAre("C", "B", "A"));
    }

    TEST(VirtDestroyListDeathTest, NullElementIsFatal)
    {
        Utils::VirtDestroyList list;
        EXPECT_EXIT(list.Add(nullptr), testing::KilledBySignal(SIGTERM), FatalMessage("p"));
    }

    TEST(VirtDestroyHolderTest, BeforeDestroyRunsFirstThenObjectThenFunctionIsFreed)
    {
        Log log;
        // The function's capture reports when the holder frees the function.
        std::shared_ptr<void> capture(nullptr, [&log](void*) { log.push_back("function freed"); });
        // The first argument is the function to run before destruction; the others go to the
        // constructor of the held object. Recorder can be neither copied nor moved, so this also
        // proves that the object is built in place.
        std::unique_ptr<Utils::IVirtualDestroy> holder =
            std::make_unique<Utils::details::VirtDestroyHolder<Recorder>>(
                [&log, capture]() { log.push_back("before destroy"); }, log, "held object");
        // Gives up the test's own reference, so the holder's function keeps the last one.
        // Otherwise "function freed" would be logged only at the end of the test, after the check.
        capture.reset();
        EXPECT_TRUE(log.empty());

        holder.reset();
        EXPECT_THAT(log, ElementsAre("before destroy", "held object", "function freed"));
    }

    TEST(VirtDestroyHolderTest, WithoutFunctionOnlyDestroysObject)
    {
        Log log;
        {
            // An empty function is accepted here, unlike in FuncRAII, and simply means there is
            // nothing to run first.
            Utils::details::VirtDestroyHolder<Recorder> holder(boost::function<void()>(), log, "held object");
        }
        EXPECT_THAT(log, ElementsAre("held object"));
    }

    TEST(VirtDestroyHolderDeathTest, ThrowingBeforeDestroyIsFatal)
    {
        // The held object is a plain int, so the only thing that can fail when the holder is
        // destroyed is the function.
        EXPECT_EXIT(
            {
                Utils::details::VirtDestroyHolder<int> holder([]() { throw std::runtime_error("x"); }, 1);
            },
            testing::KilledBySignal(SIGTERM), "Exception in VirtDestroyHolder before-destroy function");
    }

    // ---- Executors

    TEST(ExecutorTest, WrapperCallsTheCallableItRefersTo)
    {
        Log log;
        boost::function<void()> fn = Append(log, "first");
        // Refers to fn and does not own it, so fn has to outlive the wrapper.
        Utils::ExecuterWrapper<boost::function<void()>> wrapper(fn);
        fn = Append(log, "replaced"); // seen: the wrapper holds no copy

        Utils::IExecutor& executor = wrapper;
        executor.Execute();
        EXPECT_THAT(log, ElementsAre("replaced"));
    }

    TEST(ExecutorTest, VIFunctorCallsItsOwnCopy)
    {
        Log log;
        boost::function<void()> fn = Append(log, "first");
        std::unique_ptr<Utils::IVirtualInvoke> invoke = std::make_unique<Utils::VIFunctor<>>(fn);
        fn = Append(log, "replaced"); // not seen: the functor owns a copy

        invoke->Execute();
        invoke->Execute();
        EXPECT_THAT(log, ElementsAre("first", "first"));
    }

    // Static storage: copying an empty function from the stack trips GCC's
    // maybe-uninitialized warning on boost::function's buffer.
    boost::function<void()> g_emptyFn;

    TEST(ExecutorDeathTest, EmptyFunctionCallIsFatal)
    {
        // Both objects accept the empty function when they are built, one by reference and one by
        // copy. The failure comes only with Execute(), where the exception from boost::function
        // ends the process.
        boost::function<void()>& empty = g_emptyFn;
        Utils::ExecuterWrapper<boost::function<void()>> wrapper(empty);
        Utils::VIFunctor<> functor(empty);
        EXPECT_EXIT(wrapper.Execute(), testing::KilledBySignal(SIGTERM), "boost::bad_function_call");
        EXPECT_EXIT(functor.Execute(), testing::KilledBySignal(SIGTERM), "boost::bad_function_call");
    }

    // ---- MethodBindArg

    std::string g_freeFnArg;

    // A plain function has no captures, so it reports its argument through the global string.
    void FreeFn(std::string arg)
    {
        g_freeFnArg = arg;
    }

    class CountingCall : public Utils::MethodBindArg<std::string>::ICall
    {
    public:
        explicit CountingCall(Log& log) : m_log(log) {}
        void Call(std::string arg) override
        {
            m_log.push_back(arg);
            arg = "changed"; // a copy: the caller's text stays
        }

    private:
        Log& m_log;
    };

    TEST(MethodBindArgTest, CallFreeFnPassesTheArgument)
    {
        // Clears what an earlier run in the same process may have left, so that the check depends
        // on this call alone.
        g_freeFnArg.clear();
        const Utils::MethodBindArg<std::string> bind(
            std::make_shared<Utils::MethodBindArg<std::string>::CallFreeFn>(&FreeFn));
        EXPECT_TRUE(bind.IsBound());
        bind("date changed");
        EXPECT_EQ(g_freeFnArg, "date changed");
    }

    TEST(MethodBindArgTest, CopiesShareTheCallAndArgumentIsCopied)
    {
        Log log;
        const Utils::MethodBindArg<std::string> bind(std::make_shared<CountingCall>(log));
        // Both objects hold the same CountingCall, so the two calls write to one log in the order
        // they are made.
        const Utils::MethodBindArg<std::string> copy = bind;
        std::string text = "one";
        bind(text);
        copy("two");
        EXPECT_EQ(text, "one");
        EXPECT_THAT(log, ElementsAre("one", "two"));
    }

    TEST(MethodBindArgDeathTest, UnboundCallIsFatal)
    {
        // A default constructed object has no call behind it. Invoking it is fatal, not a silent
        // no-op, so callers that may hold one have to ask IsBound() first.
        const Utils::MethodBindArg<std::string> unbound;
        EXPECT_FALSE(unbound.IsBound());
        EXPECT_EXIT(unbound("x"), testing::KilledBySignal(SIGTERM), FatalMessage("m_call != 0"));
    }

    // ---- TryDeletePointer

    class Base
    {
    public:
        virtual ~Base() = default;
    };

    class Derived : public Base
    {
    public:
        explicit Derived(Log& log) : m_recorder(log, "derived") {}

    private:
        // Its entry appears only if the derived part is really destroyed, which is how a delete
        // through Base* is verified.
        Recorder m_recorder;
    };

    TEST(TryDeletePointerTest, DeletesThroughVirtualDestructor)
    {
        Log log;
        Base* p = new Derived(log);
        // Deletes the object, so p must not be used afterwards.
        Utils::Detail::TryDeletePointer<Base>::Do(p);
        EXPECT_THAT(log, ElementsAre("derived"));
    }

    TEST(TryDeletePointerTest, NullRaisesTutException)
    {
        try
        {
            // A plain delete ignores null; this helper raises an exception that names the failed
            // condition, and the process goes on.
            Utils::Detail::TryDeletePointer<Base>::Do(nullptr);
            FAIL() << "no exception";
        }
        catch (const ESS::TutException& e)
        {
            EXPECT_EQ(e.Message(), L"p != 0");
        }
    }

    // ---- GlobalMutex

    TEST(GlobalMutexTest, RecursiveLockExcludesOtherThreadsUntilFullyReleased)
    {
        // Records how far the main thread has released the lock. The other thread reads it once it
        // holds the mutex, so the value tells which unlock let it in.
        std::atomic<int> stage{0};
        int seenStage = -1;

        Utils::GlobalMutextLock();
        Utils::GlobalMutextLock(); // must not block on the holding thread
        TestSupport::BlockingCall other([&]() {
            Utils::GlobalMutextLock();
            seenStage = stage.load();
            Utils::GlobalMutextUnlock();
        });
        // It waits in the lock, and still waits after the first unlock.
        EXPECT_TRUE(other.Blocks());
        // Set before the unlock: a thread let in too early would report 1 and not the expected 2.
        stage = 1;
        Utils::GlobalMutextUnlock();
        EXPECT_TRUE(other.Blocks());
        stage = 2;
        Utils::GlobalMutextUnlock();
        // The join has to come before seenStage is read, because that is a plain int written by
        // the other thread.
        other.Join();

        EXPECT_EQ(seenStage, 2);
    }

    // ---- AtomicInt

    TEST(AtomicIntTest, StartsAtZeroAndStoresWholeValues)
    {
        Utils::AtomicInt value;
        EXPECT_EQ(value.AtomicLoad(), 0);
        // The limits of int are included. The smallest is written as -0x7fffffff - 1 because
        // 0x80000000 does not fit in an int.
        for (int v : {-1, 0x7fffffff, -0x7fffffff - 1, 1})
        {
            value.AtomicStore(v);
            EXPECT_EQ(value.AtomicLoad(), v);
        }
    }

    TEST(AtomicIntTest, FlagSetOnOneThreadIsSeenOnAnother)
    {
        Utils::AtomicInt flag;
        std::thread waiter([&flag]() {
            // A handshake in both directions: the waiter leaves the loop only after seeing 1 and
            // answers with 2, which the main thread reads after the join.
            while (flag.AtomicLoad() != 1)
                std::this_thread::yield();
            flag.AtomicStore(2);
        });
        flag.AtomicStore(1);
        waiter.join();
        EXPECT_EQ(flag.AtomicLoad(), 2);
    }

    // Adds and subtracts from several threads lose nothing; both return the
    // value before the change.
    TEST(AtomicIntTest, FetchAddAndSubFromManyThreadsLoseNothing)
    {
        Utils::AtomicInt counter(10);
        EXPECT_EQ(counter.FetchAdd(5, std::memory_order_relaxed), 10);
        EXPECT_EQ(counter.FetchSub(5, std::memory_order_relaxed), 15);
        EXPECT_EQ(counter.Get(), 10);

        const int c_threads = 4;
        // A compile-time constant, which is why the lambda can use it without a capture; a value
        // computed at run time would have to be captured.
        const int c_rounds = 10000;
        std::vector<std::thread> threads;
        for (int n = 0; n < c_threads; ++n)
        {
            threads.emplace_back([&counter]() {
                for (int i = 0; i < c_rounds; ++i)
                {
                    counter.FetchAdd(3, std::memory_order_acq_rel);
                    counter.FetchSub(1, std::memory_order_acq_rel);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        // Each round adds 3 and takes away 1, so the net gain is 2: 10 + 2 * 4 * 10000 = 80010. A
        // lost update would change the total.
        EXPECT_EQ(counter.AtomicLoad(std::memory_order_acquire), 10 + 2 * c_threads * c_rounds);
    }

    TEST(AtomicIntTest, AtomicBoolPublishesWithReleaseAndAcquire)
    {
        Utils::AtomicBool ready;
        EXPECT_FALSE(ready.Get());
        int payload = 0; // published by the flag
        std::thread writer([&]() {
            // The plain write has to come before the release store. The acquire load that sees
            // true then also sees 42.
            payload = 42;
            ready.Set(true, std::memory_order_release);
        });
        while (!ready.Get(std::memory_order_acquire))
            std::this_thread::yield();
        // Read before the join on purpose, so only the flag, and not the end of the thread, makes
        // the payload visible.
        EXPECT_EQ(payload, 42);
        writer.join();
        ready.Set(false);
        EXPECT_FALSE(Utils::AtomicBool().Get());
        EXPECT_TRUE(Utils::AtomicBool(true).Get());
    }

    TEST(LockableTest, ShowsHeldWhileAnyThreadHoldsItAndExcludesOthers)
    {
        Utils::ILockable lockable;
        EXPECT_FALSE(lockable.IsLocked());
        std::atomic<bool> otherGotIt{false}; // seq_cst: checked while we hold the lock
        {
            std::lock_guard<Utils::ILockable> lock(lockable);
            EXPECT_TRUE(lockable.IsLocked());
            TestSupport::BlockingCall other([&]() {
                std::lock_guard<Utils::ILockable> otherLock(lockable);
                otherGotIt = true;
            });
            EXPECT_TRUE(other.Blocks());
            EXPECT_FALSE(otherGotIt);
            // Releases the lock by hand while the guard still exists, so that the other thread can
            // enter and finish before the join.
            lockable.Unlock();
            other.Join();
            EXPECT_TRUE(otherGotIt);
            lockable.Lock(); // for the guard to release
        }
        EXPECT_FALSE(lockable.IsLocked());
    }

    // ---- ExceptionMsg, CppLocation, AppExit

    TEST(ExceptionMsgTest, WhatReturnsTheText)
    {
        try
        {
            throw Utils::ExceptionMsg("crash text");
        }
        catch (const std::exception& e)
        {
            EXPECT_STREQ(e.what(), "crash text");
        }
    }

    TEST(CppLocationTest, ToString)
    {
        struct Case
        {
            Utils::CppLocation location;
            const char* expected;
        };
        // A missing file empties the whole text, whatever the other fields hold. A missing
        // function only leaves its place blank, and the line number is printed as it is, even when
        // negative.
        const Case cases[] = {
            {Utils::CppLocation(nullptr, "f", 7), ""},
            {Utils::CppLocation("a", "f", 7), "a:7 in f"},
            {Utils::CppLocation("a", nullptr, -3), "a:-3 in "},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.location.ToString(), c.expected);
    }

    TEST(AppExitDeathTest, WritesReasonLineAndAborts)
    {
        // Ends with SIGABRT, while the failed checks above end with SIGTERM. The anchored pattern
        // requires the reason line to be the whole error output.
        EXPECT_EXIT(Utils::AppExit(L"bad value"), testing::KilledBySignal(SIGABRT),
                    "^AppExit, reason: bad value\n$");
    }

    TEST(AppExitDeathTest, LocationFormAppendsLocationText)
    {
        // The part after " @ " has the file:line in function form that the CppLocation test above
        // expects.
        EXPECT_EXIT(Utils::AppExit(L"bad value", Utils::CppLocation("Mode.cpp", "ToString", 42)),
                    testing::KilledBySignal(SIGABRT), "^AppExit, reason: bad value @ Mode.cpp:42 in ToString\n$");
    }
}
