/*
 * Exercises the life of the process-wide network thread: its start on first use, calls that wait
 * for a result, shutdown with and without a later restart, and misuse that ends the process. Work
 * reaches the thread through Post, which returns at once, or RunBlocked, which waits for the
 * handler. The tests share that one thread, so those that stop it in this process allow
 * recreation, and the final shutdown stays inside a death test's child process.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmNet/AliveCallbackExt.h"
#include "QmNet/BlockedCreate.h"
#include "QmNet/NetThread.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "NetTestSupport.h"
#include "SyscallFaults.h"

namespace
{
    using QmNet::NetThread;
    using QmNet::RunBlocked;

    // Posts fn to the network thread without waiting.
    void Post(const std::function<void()>& fn)
    {
        // The reference from Instance() lasts until the end of this statement, not until fn runs.
        // Whatever fn captures by reference must outlive the handler.
        boost::asio::post((*NetThread::Instance()).GetIoService(), fn);
    }

    TEST(NetThreadTest, ConcurrentFirstCallsShareOneThread)
    {
        const int c_threads = 8;
        // Holds the threads back so that their first Instance() calls fall as close together as
        // possible.
        Gate start;
        // Each thread writes its own slot and the slots are read after the joins, so no lock is
        // needed.
        std::vector<NetThread*> seen(c_threads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < c_threads; ++i)
        {
            threads.emplace_back([&, i]() {
                if (!start.WaitOpen())
                    return;
                Utils::SafeRef<NetThread> ref = NetThread::Instance();
                seen[i] = &*ref;
                // Usable at once: the constructor returned with the io_context running.
                RunBlocked().Run([]() {});
            });
        }
        start.Open();
        for (auto& t : threads)
            t.join();
        // Without this check, slots that were all left null would compare equal and pass.
        ASSERT_NE(seen[0], nullptr);
        for (NetThread* p : seen)
            EXPECT_EQ(p, seen[0]);
        EXPECT_THAT((*NetThread::Instance()).Name(), testing::StartsWith("NetThread/"));
        // One node for the thread in the default log tree.
        EXPECT_THAT(QmLogV2::RootNode().ListTree(false), testing::ContainsRegex("(^|\n)R\\.NetThread +="));
    }

    TEST(NetThreadTest, RunBlockedGivesTheValueAndRunsBehindQueuedHandlers)
    {
        Journal journal;
        Gate release;
        // Parks the network thread so that the next handler is still queued when the blocked call
        // can arrive.
        Post([&]() { release.WaitOpen(); });
        Post([&]() { journal.Add("queued"); });
        int result = 0;
        // The blocked call needs a thread of its own: made here, it would wait behind the parked
        // handler, and the gate is opened further down on this thread.
        std::thread caller([&]() {
            result = RunBlocked().Run(boost::function<int()>([&]() {
                journal.Add("blocked");
                return 42;
            }));
        });
        release.Open();
        caller.join();
        EXPECT_EQ(result, 42);
        EXPECT_EQ(journal.Items(), (std::vector<std::string>{"queued", "blocked"}));
    }

    TEST(NetThreadTest, HandlersWrappedBeforeResetDoNothing)
    {
        RunBlocked net;
        // The guard is created, reset and deleted on the network thread, while the wrapping is
        // done on this one.
        QmNet::AliveCallbackExt* guard =
            net.Run(boost::function<QmNet::AliveCallbackExt*()>([]() { return new QmNet::AliveCallbackExt(); }));
        Journal journal;
        // Wrapping happens on an owner thread, as for posted commands.
        const boost::function<void(int)> before = (*guard)(boost::function<void(int)>([&](int v) {
            journal.Add("before " + std::to_string(v));
        }));
        net.Run([guard]() { guard->ResetCallbacks(); });
        // Reset cuts off the wrappers made earlier, not the guard itself: one made afterwards
        // works until the guard is deleted.
        const boost::function<void(int)> after = (*guard)(boost::function<void(int)>([&](int v) {
            journal.Add("after " + std::to_string(v));
        }));
        net.Run([&]() {
            before(1);
            after(2);
        });
        net.Run([guard]() { delete guard; });
        // A wrapper that outlives its guard still runs, for nothing.
        net.Run([&]() { after(3); });
        // before(1) was cut off by the reset, after(2) ran with the guard alive, and after(3) came
        // once it was deleted, so one entry remains.
        EXPECT_EQ(journal.Items(), std::vector<std::string>{"after 2"});
    }

    TEST(NetThreadTest, ShutdownAllowingRecreationLetsTheNextUserStartAFreshThread)
    {
        // Makes sure there is a thread to stop. The temporary is gone at the end of the statement,
        // so no reference is left to make the shutdown fatal.
        RunBlocked().Run([]() {});
        NetThread::ManualShutdown(true);
        // Nothing to stop: nothing happens.
        NetThread::ManualShutdown(true);
        bool ran = false;
        RunBlocked().Run([&]() { ran = (*NetThread::Instance()).InNetThread(); });
        EXPECT_TRUE(ran);
    }

    // The event loop cannot make its own descriptors: the caller hears of it
    // instead of the process ending, and the next call starts a thread.
    TEST(NetThreadTest, AThreadThatCannotStartIsReportedAndTheNextCallStartsOne)
    {
        // With a thread already running, Instance() would return it and never need new
        // descriptors.
        NetThread::ManualShutdown(true);
        {
            // Lives for the inner block alone, so descriptors are available again when the second
            // start is tried.
            const SyscallFaults::NoNewSockets noDescriptors;
            try
            {
                NetThread::Instance();
                ADD_FAILURE() << "started without a descriptor";
            }
            catch (const NetThread::StartError& e)
            {
                EXPECT_THAT(e.Message(), testing::StartsWith(L"Network thread cannot start: "));
                EXPECT_THAT(e.Message(), testing::HasSubstr(L"Too many open files"));
            }
        }
        bool ran = false;
        RunBlocked().Run([&]() { ran = (*NetThread::Instance()).InNetThread(); });
        EXPECT_TRUE(ran);
    }

    // Holds a reference to the network thread until told to let go.
    class Holder : public QmNet::INetShutdownClient
    {
    public:
        // Takes the reference at once, so a Holder keeps the network thread in use from
        // construction on.
        explicit Holder(Journal& journal) : m_journal(journal) { m_net.emplace(); }
        void ReleaseSockets() override
        {
            // The reference has to go during this call, since a shutdown that still finds one is
            // fatal.
            m_net.reset();
            m_journal.Add("released");
        }

    private:
        Journal& m_journal;
        boost::optional<RunBlocked> m_net;
    };

    TEST(NetThreadTest, ShutdownLetsRegisteredHoldersReleaseTheirReferencesFirst)
    {
        Journal journal;
        Holder holder(journal);
        NetThread::AddShutdownClient(&holder);
        NetThread::ManualShutdown(true);
        // The client was registered by address, so it is taken off the list before holder goes out
        // of scope.
        NetThread::RemoveShutdownClient(&holder);
        EXPECT_EQ(journal.Items(), std::vector<std::string>{"released"});
        // Removed: a later shutdown leaves it alone.
        RunBlocked().Run([]() {});
        // The call above started a new thread, so this shutdown has something to stop and could
        // have reached the removed holder.
        NetThread::ManualShutdown(true);
        EXPECT_EQ(journal.Items(), std::vector<std::string>{"released"});
    }

    TEST(NetThreadDeathTest, InstanceAfterFinalShutdownIsFatal)
    {
        // The block runs in a child process, so the shutdown that forbids recreation does not
        // affect the other tests.
        EXPECT_DEATH(
            {
                RunBlocked().Run([]() {});
                NetThread::ManualShutdown(false);
                NetThread::Instance();
            },
            FatalText("g_service && \"Get NetThread instance after destroy\""));
    }

    TEST(NetThreadDeathTest, ShutdownWithReferencesLeftIsFatal)
    {
        EXPECT_DEATH(
            {
                RunBlocked kept;
                NetThread::ManualShutdown(true);
            },
            "~SafeRefServer 1");
    }

    TEST(NetThreadDeathTest, ExceptionEscapingAHandlerIsFatal)
    {
        // Post returns before the handler runs; the blocked call behind it keeps the child alive
        // until the exception has escaped. St13runtime_error is the mangled name of
        // std::runtime_error under the Itanium C++ ABI.
        EXPECT_DEATH(
            {
                Post([]() { throw std::runtime_error("boom"); });
                RunBlocked().Run([]() {});
            },
            FatalText("Type=St13runtime_error boom"));
    }

    TEST(NetThreadDeathTest, RunBlockedOnTheNetworkThreadIsFatal)
    {
        // The inner call would wait for the very thread it occupies, so the check fires in place
        // of a deadlock.
        EXPECT_DEATH(RunBlocked().Run([]() { RunBlocked().Run([]() {}); }),
                     FatalText("!(*m_thread).InNetThread()"));
    }

    TEST(NetThreadDeathTest, BlockedCreateWithoutObjectIsFatal)
    {
        // A default-constructed holder has no object yet, so dereferencing it trips the check.
        EXPECT_DEATH(
            {
                QmNet::BlockedCreate<int> holder;
                *holder;
            },
            FatalText("m_pObj != 0"));
    }
}
