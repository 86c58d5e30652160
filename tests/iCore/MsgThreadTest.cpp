#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/TimerTestSupport.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace
{
    using namespace iCore;

    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(false));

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

    TEST(MsgThreadTest, InputIsMergedBehindLocalMessagesAndLaterSelfPostsQueueBehindTheMergedBatch)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        Obj* obj = nullptr;
        RunOn(t, [&]() { obj = new Obj(t, log, "a"); });
        Gate drained;
        RunOn(t, [&]() {
            obj->Post("s1");
            // Input that arrives while local messages are queued.
            std::thread([&]() {
                obj->PutFunctor([&]() {
                    obj->Note("x1");
                    obj->Post("s2");
                    obj->PutFunctor([&]() { drained.Open(); });
                });
                obj->Post("x2");
            }).join();
            obj->Post("s3");
        });
        ASSERT_TRUE(drained.WaitOpen());
        RunOn(t, [&]() { delete obj; });
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"a:s1", "a:s3", "a:x1", "a:x2", "a:s2", "~a"}));
    }

    // Every message posts the next one to itself. At its m_pauseAt-th message
    // it waits until another thread has posted, so that post is known to be
    // pending from that message on.
    class Spinner : public MsgObject
    {
    public:
        Spinner(MsgThread& t, int pauseAt) : MsgObject(t, OwnedByCreator), m_pauseAt(pauseAt) {}
        void Spin()
        {
            ++m_spins;
            if (m_spins == m_pauseAt)
            {
                m_paused.Open();
                EXPECT_TRUE(m_posted.WaitOpen());
            }
            if (!m_stop)
                PutFunctor(boost::bind(&Spinner::Spin, this));
        }
        // The cross-thread post: counts the spins since the pause, this one's included.
        void Stop(int* pSpins)
        {
            *pSpins = m_spins - m_pauseAt + 1;
            m_stop = true;
        }

        const int m_pauseAt;
        Gate m_paused;
        Gate m_posted;

    private:
        int m_spins = 0;     // its thread only
        bool m_stop = false; // its thread only
    };

    TEST(MsgThreadTest, CrossThreadPostRunsAfterAtMostFiveMessagesOfASelfPostingObject)
    {
        // Where the pause falls in the loop's run of local messages changes how
        // many more run before the input is merged; the bound holds for all.
        for (int pauseAt = 1; pauseAt <= 12; ++pauseAt)
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            Spinner* s = nullptr;
            RunOn(t, [&]() { s = new Spinner(t, pauseAt); });
            s->PutFunctor(boost::bind(&Spinner::Spin, s));
            ASSERT_TRUE(s->m_paused.WaitOpen());
            int spins = 0;
            s->PutFunctor(boost::bind(&Spinner::Stop, s, &spins));
            s->m_posted.Open();
            RunOn(t, [&]() { delete s; });
            EXPECT_GE(spins, 1) << "pause at " << pauseAt;
            EXPECT_LE(spins, 5) << "pause at " << pauseAt;
        }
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

    // The queues count each object's messages, and the clean-up of a dying
    // object looks only as far as that count says: a message the count
    // missed would run for a deleted object (the reference check ends the
    // process), and one counted twice would cost a walk for good. Messages
    // of the dying object wait both in the local queue and in the input
    // queue that other threads post to; it had messages before that ran;
    // an object with none dies beside it.
    TEST(MsgThreadTest, DyingObjectLosesItsMessagesFromTheInputAndLocalQueuesOthersKeepOrder)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        Obj* a = nullptr;
        Obj* b = nullptr;
        Obj* idle = nullptr;
        RunOn(t, [&]() {
            a = new Obj(t, log, "a");
            b = new Obj(t, log, "b");
            idle = new Obj(t, log, "idle");
            a->Post("ran");
        });
        RunOn(t, [&]() { EXPECT_EQ(a->QueuedMsgCount(), 0u); });

        Gate localPosted;
        Gate crossPosted;
        Gate done;
        std::size_t countBeforeDelete = 0;
        MsgThreadFn(t, [&]() {
            a->Post("l1");
            b->Post("l1");
            localPosted.Open();
            // The loop is here: what the other thread posts stays in the input queue.
            EXPECT_TRUE(crossPosted.WaitOpen());
            a->Post("l2");
            b->Post("l2");
            countBeforeDelete = a->QueuedMsgCount();
            delete a;
            delete idle;
            EXPECT_EQ(b->QueuedMsgCount(), 4u);
            done.Open();
        });
        ASSERT_TRUE(localPosted.WaitOpen());
        a->Post("x1");
        b->Post("x1");
        a->Post("x2");
        b->Post("x2");
        crossPosted.Open();
        ASSERT_TRUE(done.WaitOpen());
        RunOn(t, [&]() {
            EXPECT_EQ(b->QueuedMsgCount(), 0u);
            delete b;
        });
        EXPECT_EQ(countBeforeDelete, 4u);
        // The deletion merged the input behind the local messages.
        EXPECT_EQ(log.Items(),
                  (std::vector<std::string>{"a:ran", "~a", "~idle", "b:l1", "b:l2", "b:x1", "b:x2", "~b"}));
    }

    // Many objects with interleaved messages; one object's message deletes
    // every third of them mid-queue, the first and the last queued message
    // among what goes. The survivors' messages run in the order posted, and
    // the queue goes on taking messages behind its new tail.
    TEST(MsgThreadTest, ObjectsDeletedByAnotherObjectsMessageLoseTheRestOfTheirMessagesOnly)
    {
        constexpr int c_objects = 40; // the last one is deleted: its message is the tail
        const auto isVictim = [](int i) { return i % 3 == 0; };
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        std::vector<Obj*> objects;
        Obj* killer = nullptr;
        RunOn(t, [&]() {
            for (int i = 0; i < c_objects; ++i)
                objects.push_back(new Obj(t, log, std::to_string(i)));
            killer = new Obj(t, log, "killer");
            for (Obj* o : objects)
                o->Post("0");
            killer->PutFunctor([&]() {
                for (int i = 0; i < c_objects; ++i)
                {
                    if (isVictim(i))
                    {
                        EXPECT_EQ(objects[i]->QueuedMsgCount(), 2u) << i;
                        delete objects[i];
                        objects[i] = nullptr;
                    }
                }
            });
            for (const char* round : {"1", "2"})
            {
                for (Obj* o : objects)
                    o->Post(round);
            }
        });
        RunOn(t, [&]() {
            for (Obj* o : objects)
            {
                if (o != nullptr)
                {
                    EXPECT_EQ(o->QueuedMsgCount(), 0u) << o->m_name;
                    delete o;
                }
            }
            delete killer;
        });

        std::vector<std::string> expected;
        for (int i = 0; i < c_objects; ++i)
            expected.push_back(std::to_string(i) + ":0");
        for (int i = 0; i < c_objects; ++i)
        {
            if (isVictim(i))
                expected.push_back("~" + std::to_string(i));
        }
        for (const char* round : {"1", "2"})
        {
            for (int i = 0; i < c_objects; ++i)
            {
                if (!isVictim(i))
                    expected.push_back(std::to_string(i) + ":" + round);
            }
        }
        for (int i = 0; i < c_objects; ++i)
        {
            if (!isVictim(i))
                expected.push_back("~" + std::to_string(i));
        }
        expected.push_back("~killer");
        EXPECT_EQ(log.Items(), expected);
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

    // Off the thread the loop makes the dump itself; a thread that cannot
    // answer is named instead of having its queue read behind its back.
    TEST(MsgThreadTest, QueueDumpFromAnotherThreadIsMadeByTheLoopOrNamesWhyNot)
    {
        Log log;
        MsgThread t("Dumped", Platform::Thread::NormalPriority, true, 0);
        // An idle loop answers at once unless the machine holds it up past
        // the dump's wait: then it is asked again.
        const std::string notAnswered = "Quick queue not readable: thread " + t.Name() + " did not answer within " +
                                        std::to_string(MsgThread::c_dumpWaitMs) + " ms\n";
        std::string idle;
        EXPECT_TRUE(TimerTest::WaitFor([&]() {
            idle.clear();
            t.GetMsgQueueDebugInfo(idle, 4);
            return idle != notAnswered;
        }));
        EXPECT_EQ(idle, "Total messages in quick queue 0\nList, from head to tail:\n");

        Gate release;
        Gate held;
        Obj* a = nullptr;
        RunOn(t, [&]() { a = new Obj(t, log, "a"); });
        MsgThreadFn(t, [&]() {
            for (int i = 0; i < 3; ++i)
                a->Post("queued");
            held.Open();
            EXPECT_TRUE(release.WaitOpen());
        });
        ASSERT_TRUE(held.WaitOpen());
        std::string busy;
        t.GetMsgQueueDebugInfo(busy, 4);
        EXPECT_EQ(busy, notAnswered);
        release.Open();
        RunOn(t, [&]() { delete a; });

        t.BreakAndWait();
        std::string stopped;
        t.GetMsgQueueDebugInfo(stopped, 4);
        EXPECT_EQ(stopped, "Quick queue not readable: thread " + t.Name() + " is not running\n");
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

    TEST(MsgThreadTest, ThreeAsyncDeletesInOneMessageGoInCallOrderWithTheFirstInvocation)
    {
        Log log;
        MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
        RunOn(t, [&]() {
            Obj* a = new Obj(t, log, "a");
            Obj* b = new Obj(t, log, "b");
            Obj* c = new Obj(t, log, "c");
            t.AsyncDelete(a);
            // Queued between the first invocation and the second.
            MsgThreadFn(t, [&log]() { log.Add("between"); });
            t.AsyncDelete(b);
            t.AsyncDelete(c);
            log.Add("end");
        });
        RunOn(t, []() {});
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"end", "~a", "~b", "~c", "between"}));
    }

    std::wstring NotRunningText(MsgThread& t)
    {
        return ESS::ToWide("Can't execute PutMsg because thread " + t.Name() + "[" +
                           Platform::Thread::ThreadIdToStr(t.getID()) + "] is not running");
    }

    // The text a refused post throws, or "" when the post was taken.
    template <class TPost>
    std::wstring RefusalText(const TPost& post)
    {
        try
        {
            post();
        }
        catch (const ESS::Exception& e)
        {
            return e.Message();
        }
        return L"";
    }

    // Logs when a message that owns it is deleted.
    struct OwnedParam
    {
        Log* m_log;
        ~OwnedParam() { m_log->Add("param deleted"); }
    };

    class Taker : public Obj
    {
    public:
        using Obj::Obj;
        void Take(OwnedParam*) { m_log.Add("taken"); }
    };

    TEST(MsgThreadTest, PostToAStoppedThreadIsRefusedWithThreadNameAndIdAndTheMessageIsDeleted)
    {
        // Non-strict: the object may outlive the loop and be posted to afterwards.
        Log log;
        MsgThread t("Stopper", Platform::Thread::NormalPriority, true, 1);
        Taker* o = nullptr;
        RunOn(t, [&]() { o = new Taker(t, log, "o"); });
        t.BreakAndWait();
        EXPECT_EQ(RefusalText([&]() { o->PutMsgInQueue(MsgObject::CreateMsg(o, &Taker::Take, new OwnedParam{&log}, false)); }),
                  NotRunningText(t));
        EXPECT_EQ(log.Items(), (std::vector<std::string>{"param deleted"}));
        delete o;
    }

    TEST(MsgThreadTest, BreakFromTheThreadItselfEndsTheLoopWithoutAWakeUp)
    {
        // A loop that slept through its own break would never be joined.
        EXPECT_EXIT(
            {
                std::thread alarm([]() {
                    Gate never;
                    if (!never.WaitOpen())
                    {
                        std::fprintf(stderr, "loop slept through its break\n");
                        std::_Exit(3);
                    }
                });
                alarm.detach();
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                RunOn(t, [&]() { t.Break(); });
                t.Wait(0, false);
                std::_Exit(t.IsRunning() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }

    // A strong call refused while the thread stops runs at once on the
    // poster's thread, with no lock of the stopping thread held: a function
    // that posts there again is refused too instead of hanging.
    TEST(MsgThreadTest, StrongCallRefusedDuringStopRunsOnceAndMayPostToTheThreadAgain)
    {
        // A hang here holds a lock the stopping thread needs: fail the whole
        // process instead.
        EXPECT_EXIT(
            {
                Log log;
                Gate refusedDone;
                std::wstring loopText;
                std::wstring strongText;
                bool innerRan = true;
                std::wstring expected;
                std::thread poster; // made on the stopping thread, joined once it has ended
                {
                    MsgThread t("Stopper", Platform::Thread::NormalPriority, true, 0);
                    expected = NotRunningText(t);
                    RunOn(t, [&]() {
                        // Runs while the stopping thread frees its queue: state no
                        // longer running, the tasker still there.
                        t.RunStrong([&]() {
                            loopText = RefusalText([&]() { MsgThreadFn(t, []() {}); });
                            poster = std::thread([&]() {
                                strongText = RefusalText([&]() {
                                    t.RunStrong([&]() {
                                        log.Add("refused strong call ran");
                                        innerRan = MsgThreadFnBlocked(t, []() {});
                                    });
                                });
                                refusedDone.Open();
                            });
                            if (!refusedDone.WaitOpen())
                            {
                                std::fprintf(stderr, "refused strong call hung\n");
                                std::_Exit(3);
                            }
                        });
                        t.Break();
                    });
                }
                poster.join();
                EXPECT_EQ(loopText, expected);
                EXPECT_EQ(strongText, expected);
                EXPECT_EQ(log.Items(), (std::vector<std::string>{"refused strong call ran"}));
                EXPECT_FALSE(innerRan);
                std::_Exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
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
