#include <atomic>
#include <csignal>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Utils/DelayInit.h"
#include "Utils/ThreadSyncEvent.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"
#include "Support/FatalText.h"

namespace
{
    using namespace iCore;

    class DelayInitEnv : public testing::Environment
    {
    public:
        void SetUp() override { Utils::DelayInitHost::Inst().DoInit(); }
    };

    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new DelayInitEnv());

    using Log = ThreadSafeLog;

    class Obj : public MsgObject
    {
    public:
        Obj(MsgThread& t, Log& log, std::string name, ThreadOwnershipMode mode = OwnedByCreator)
            : MsgObject(t, mode), m_log(log), m_name(std::move(name))
        {
        }
        ~Obj() override { m_log.Add("~" + m_name); }

        void Note(std::string s) { m_log.Add(m_name + ":" + s); }
        void Post(const std::string& s) { PutFunctor(boost::bind(&Obj::Note, this, s)); }

        Log& m_log;
        std::string m_name;
    };

    // Runs fn on the thread and waits for it.
    void RunOn(MsgThread& t, const boost::function<void()>& fn)
    {
        ASSERT_TRUE(iCore::MsgThreadFnBlocked(t, fn));
    }

    TEST(MsgThreadTest, PostsFromOneThreadRunInOrderAndSelfPostsRunAfterCurrentMessage)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        Obj* obj = nullptr;
        RunOn(t, [&]() { obj = new Obj(t, log, "a"); });
        for (int i = 0; i < 50; ++i)
            obj->Post(std::to_string(i));
        RunOn(t, [&]() {
            obj->Post("self");
            log.Add("inline");
        });
        RunOn(t, [&]() { delete obj; });
        std::vector<std::string> expected;
        for (int i = 0; i < 50; ++i)
            expected.push_back("a:" + std::to_string(i));
        expected.push_back("inline");
        expected.push_back("a:self");
        expected.push_back("~a");
        EXPECT_EQ(log.Items(), expected);
    }

    // An object that keeps posting to itself must not starve cross-thread posts.
    class Spinner : public MsgObject
    {
    public:
        explicit Spinner(MsgThread& t) : MsgObject(t, OwnedByCreator) {}
        void Spin()
        {
            ++m_spins;
            if (!m_stop.load(std::memory_order_acquire))
                PutFunctor(boost::bind(&Spinner::Spin, this));
        }
        void Stop(int* pSpinsAtStop)
        {
            *pSpinsAtStop = m_spins;
            m_stop.store(true, std::memory_order_release);
        }
        int m_spins = 0;
        std::atomic<bool> m_stop{false}; // release by Stop, acquire by Spin (same thread)
    };

    TEST(MsgThreadTest, CrossThreadPostIsNotStarvedBySelfPostingObject)
    {
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        Spinner* s = nullptr;
        RunOn(t, [&]() { s = new Spinner(t); s->Spin(); });
        int spinsAtStop = 0;
        RunOn(t, [&]() { s->Stop(&spinsAtStop); });
        EXPECT_GT(spinsAtStop, 0);
        RunOn(t, [&]() { delete s; });
    }

    TEST(MsgThreadTest, DeletingObjectDropsItsQueuedMessagesOthersKeepOrder)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        RunOn(t, [&]() {
            Obj* a = new Obj(t, log, "a");
            Obj* b = new Obj(t, log, "b");
            for (int i = 0; i < 3; ++i)
            {
                a->Post(std::to_string(i));
                b->Post(std::to_string(i));
            }
            delete a;
            b->AsyncDeleteSelf();
        });
        RunOn(t, []() {});
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"~a", "b:0", "b:1", "b:2", "~b"}));
    }

    // Strong call, thread-owned object and queued messages at stop.
    TEST(MsgThreadTest, StopRunsDeferredDeletionsThenOwnedObjectsThenFreesQueueWithStrongCalls)
    {
        Log log;
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            RunOn(t, [&]() {
                new Obj(t, log, "owned1", MsgObject::OwnedByThread);
                new Obj(t, log, "owned2", MsgObject::OwnedByThread);
                Obj* d = new Obj(t, log, "deferred", MsgObject::OwnedByCreator);
                d->AsyncDeleteSelf();
                t.RunStrong([&log]() { log.Add("strong"); });
                for (int i = 0; i < 5; ++i)
                    d->Post("never");
                t.Break();
            });
        }
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"~deferred", "~owned1", "~owned2", "strong"}));
    }

    TEST(MsgThreadTest, TaskPostedBeforeStopIsReleasedUnrunSoWaiterCanLearnIt)
    {
        struct Task : MsgThread::AsyncTask
        {
            std::atomic<int>* m_result;
            bool m_ran = false;
            void Execute() override { m_ran = true; }
            ~Task() override { m_result->store(m_ran ? 1 : 2, std::memory_order_release); }
        };
        std::atomic<int> result{0}; // 1 ran, 2 released unrun
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            RunOn(t, [&]() {
                auto task = boost::make_shared<Task>();
                task->m_result = &result;
                t.RunAsyncTask(task);
                t.Break();
            });
        }
        EXPECT_EQ(result.load(std::memory_order_acquire), 2);
    }

    TEST(MsgThreadTest, AsyncTaskToStoppedThreadIsRefused)
    {
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        t.BreakAndWait();
        EXPECT_FALSE(t.IsRunning());
        struct Task : MsgThread::AsyncTask
        {
            void Execute() override {}
        };
        EXPECT_EXIT(t.RunAsyncTask(boost::make_shared<Task>()), testing::KilledBySignal(SIGTERM),
                    FatalText("m_asyncTasker.get() != 0"));
        t.BreakAndWaitFixed();
    }

    TEST(MsgThreadTest, QueueDumpShowsHeadAndTail)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        std::string dump3, dump10, dumpMax;
        RunOn(t, [&]() {
            Obj* a = new Obj(t, log, "a");
            for (int i = 0; i < 10; ++i)
                a->Post("x");
            t.GetMsgQueueDebugInfo(dump3, 3);
            t.GetMsgQueueDebugInfo(dump10, 10);
            // Rounding the largest limit up to even must not overflow.
            t.GetMsgQueueDebugInfo(dumpMax, std::numeric_limits<int>::max());
            delete a;
        });
        EXPECT_THAT(dump3, testing::StartsWith("Total messages in quick queue 10\nList, from head to tail:\n0: "));
        EXPECT_THAT(dump3, testing::HasSubstr("\n(...)\n8: "));
        EXPECT_THAT(dump3, testing::Not(testing::HasSubstr("\n2: ")));
        EXPECT_THAT(dump10, testing::Not(testing::HasSubstr("(...)")));
        EXPECT_THAT(dump10, testing::HasSubstr("\n9: "));
        EXPECT_EQ(dumpMax, dump10);
    }

    TEST(MsgThreadTest, CurrentMsgThreadOnlyOnMessageThread)
    {
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        MsgThread* seen = nullptr;
        RunOn(t, [&]() { seen = CurrentMsgThreadPtr(); });
        EXPECT_EQ(seen, &t);
        EXPECT_EQ(CurrentMsgThreadPtr(), nullptr);
        EXPECT_EXIT(CurrentMsgThread(), testing::KilledBySignal(SIGTERM), FatalText("p"));
    }

    using MsgThreadDeathTest = testing::Test;

    TEST(MsgThreadDeathTest, LeakedObjectFailsLeakCheck)
    {
        EXPECT_EXIT(
            {
                Log log;
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                RunOn(t, [&]() { new Obj(t, log, "leak"); });
                t.BreakAndWait();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Msg object leak: created 2 != destroyed 1"));
    }

    TEST(MsgThreadDeathTest, ObjectMadeOffItsThreadIsFatal)
    {
        EXPECT_EXIT(
            {
                Log log;
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                Obj o(t, log, "x");
            },
            testing::KilledBySignal(SIGTERM), FatalText("getMsgThread().InCurrentThreadContext()"));
    }

    TEST(MsgThreadDeathTest, ObjectDeletedByItsOwnMessageIsFatal)
    {
        EXPECT_EXIT(
            {
                Log log;
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                RunOn(t, [&]() {
                    Obj* o = new Obj(t, log, "x");
                    o->PutFunctor([o]() { delete o; });
                });
                RunOn(t, []() {}); // runs after the deleting message
            },
            testing::KilledBySignal(SIGTERM), FatalText("!p->IsDestinationTo(pObject) && \"Delete self!\""));
    }

    TEST(MsgThreadDeathTest, WaitOnItselfAndForeignDestructionAreFatal)
    {
        EXPECT_EXIT(
            {
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                RunOn(t, [&]() { t.Wait(0, true); });
            },
            testing::KilledBySignal(SIGTERM), FatalText("!InCurrentThreadContext()"));
        EXPECT_EXIT(
            {
                MsgThread* t = new MsgThread("T", Platform::Thread::NormalPriority, true, 0);
                std::thread other([t]() { delete t; });
                other.join();
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("m_ownerThreadId == Platform::Thread::GetCurrentThreadID()"));
    }

    TEST(MsgThreadDeathTest, DelayedCallWithoutPositiveDelayIsFatal)
    {
        EXPECT_EXIT(
            {
                Log log;
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                RunOn(t, [&]() {
                    Obj* o = new Obj(t, log, "x");
                    o->RunDelayed([]() {}, 0, false);
                });
            },
            testing::KilledBySignal(SIGTERM), FatalText("delayMs > 0"));
    }
}
