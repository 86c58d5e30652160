/*
 * Tests a pool that runs message tasks on worker threads, both as a message thread creates it and
 * standing on its own. Tasks write their run and their deletion to a log, while gates hold workers
 * or signal progress, so a test can force an order of events and then compare the log exactly.
 * Logs and gates that workers touch are declared before the thread or pool that owns the workers,
 * because its end still runs or deletes tasks that use them. Errors and misuse that end the
 * process are checked in death tests.
 */
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgProcessor.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/ThreadPool.h"
#include "iCore/TimerThread.h"
#include "iCore/TimerTestSupport.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace PoolTest
{
    namespace
    {
        using namespace iCore;
        using TimerTest::RunOn;

        // Gives tasks an object to be addressed to. Being OwnedByCreator, it is deleted by the
        // tests, which create and delete it through RunOn on the thread it belongs to.
        class Target : public MsgObject
        {
        public:
            explicit Target(MsgThread& t) : MsgObject(t, OwnedByCreator) {}
        };

        // Logs its run and its deletion; its body runs on the worker.
        class ProbeTask : public MsgBase
        {
        public:
            ProbeTask(MsgObjectBase* pDest, ThreadSafeLog& log, std::string name, std::function<void()> body = {},
                      Gate* pDeleted = nullptr)
                : MsgBase(pDest), m_log(log), m_name(std::move(name)), m_body(std::move(body)), m_pDeleted(pDeleted)
            {
            }
            // The entry is logged before the gate opens, so a test that waited for the gate will
            // find "~name" in the log. The base class destructor runs after this body, so an open
            // gate does not mean that the task is completely gone.
            ~ProbeTask() override
            {
                m_log.Add("~" + m_name);
                if (m_pDeleted != nullptr)
                    m_pDeleted->Open();
            }

            // Logging the name before the body runs keeps the entry even when the body throws.
            void Execute() override
            {
                m_log.Add(m_name);
                // Calling an empty std::function would throw, so a task without a body only logs.
                if (m_body)
                    m_body();
            }
            MsgBase* Clone() override { return nullptr; }
            std::string TypeName() const override { return "ProbeTask"; }

        private:
            // Used by the destructor too, so the log must outlive the task and not just its run.
            ThreadSafeLog& m_log;
            const std::string m_name;
            const std::function<void()> m_body;
            Gate* const m_pDeleted;
        };

        // A task that holds its worker until released.
        struct Holder
        {
            Gate started;
            Gate release;
            Gate deleted;
            Platform::ThreadID worker = nullptr; // written before started opens

            // The task captures this and points to the deleted gate, so the Holder must stay in
            // place until the task is deleted. Use one Holder per task, as a second task would
            // share the gates and overwrite worker.
            MsgBase* Task(MsgObjectBase* pDest, ThreadSafeLog& log, const std::string& name)
            {
                return new ProbeTask(
                    pDest, log, name,
                    [this]() {
                        worker = Platform::Thread::GetCurrentThreadID();
                        // Opened after worker is stored, so a test that has waited for started can
                        // read the id without a lock.
                        started.Open();
                        EXPECT_TRUE(release.WaitOpen());
                    },
                    &deleted);
            }
        };

        // The default services, keeping the pool they make for the thread.
        class PoolCapture : public IMsgThreadServices
        {
        public:
            std::unique_ptr<ITimerThreadLink> AttachTimerThread(MsgThreadActivity& activity) override
            {
                return TimerThreadServices().AttachTimerThread(activity);
            }
            std::unique_ptr<IDelayTimer> CreateDelayTimer(MsgObject& owner) override
            {
                return TimerThreadServices().CreateDelayTimer(owner);
            }
            // The caller gets ownership of the pool and m_pPool only borrows it, so the pointer is
            // good only while that pool lives. Every call overwrites it, which is why tests read
            // it after constructing the thread they examine. The cast yields null if the pool is
            // of another type.
            std::unique_ptr<IMsgTaskPool> CreateTaskPool(MsgThread& thread, int maxWorkers,
                                                         Platform::Thread::Priority priority) override
            {
                std::unique_ptr<IMsgTaskPool> pool = TimerThreadServices().CreateTaskPool(thread, maxWorkers, priority);
                m_pPool = dynamic_cast<ThreadPool*>(pool.get());
                return pool;
            }

            ThreadPool* m_pPool = nullptr;
        };

        // Message threads get the default pool, which the test can look at.
        // Tasks are addressed to objects of m_home: a task lets go of its
        // object only after its destructor's own code ran, so the object may
        // go only once the pool's thread, which joins the workers, is gone.
        class ThreadPoolTest : public testing::Test
        {
        protected:
            // Reading p after RunOn relies on RunOn returning only once the lambda has run.
            Target* NewTarget()
            {
                Target* p = nullptr;
                RunOn(m_home, [&]() { p = new Target(m_home); });
                return p;
            }
            void DeleteTargets(const std::vector<Target*>& targets)
            {
                RunOn(m_home, [&]() {
                    for (Target* p : targets)
                        delete p;
                });
            }

            // Puts the services in place for the life of the fixture and resets them to null even
            // when a test returns early from a failed ASSERT.
            struct Installed
            {
                explicit Installed(IMsgThreadServices* p) { SetMsgThreadServices(p); }
                ~Installed() { SetMsgThreadServices(nullptr); }
            };

            // The order of these three members matters. The services exist before they are
            // installed, and are installed before m_home is constructed; destruction runs
            // backwards, so m_home ends while its services are still alive.
            PoolCapture m_services;
            Installed m_installed{&m_services};
            MsgThread m_home{"Home", Platform::Thread::NormalPriority, true, 0};
        };

        TEST_F(ThreadPoolTest, FourLongTasksUseThreeWorkersAndTheFourthWaitsForTheFirstToFinish)
        {
            Target* target = NewTarget();
            // Outlive the workers, which t's end joins.
            ThreadSafeLog log;
            Holder tasks[4];
            {
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                ThreadPool* pPool = m_services.m_pPool;
                ASSERT_NE(pPool, nullptr);

                for (int i = 0; i < 4; ++i)
                    t.PutTask(tasks[i].Task(target, log, "task" + std::to_string(i)));
                // Only the first three are awaited: with three workers held, the fourth task
                // cannot start yet.
                for (int i = 0; i < 3; ++i)
                    ASSERT_TRUE(tasks[i].started.WaitOpen()) << i;
                EXPECT_EQ(pPool->WorkerCount(), 3);
                EXPECT_NE(tasks[0].worker, tasks[1].worker);
                EXPECT_NE(tasks[0].worker, tasks[2].worker);
                EXPECT_NE(tasks[1].worker, tasks[2].worker);
                for (int i = 0; i < 3; ++i)
                {
                    // Tasks run neither on the thread they were put to nor on the test's own
                    // thread.
                    EXPECT_NE(tasks[i].worker, t.getID()) << i;
                    EXPECT_NE(tasks[i].worker, Platform::Thread::GetCurrentThreadID()) << i;
                }

                // The others stay held: only the first worker can take the fourth.
                tasks[0].release.Open();
                ASSERT_TRUE(tasks[3].started.WaitOpen());
                EXPECT_EQ(tasks[3].worker, tasks[0].worker);
                // The three started in any order; the fourth only after the first was done.
                std::vector<std::string> items = log.Items();
                // Three starts, the deletion of task0 and the start of task3 make five. The entry
                // for task3 is certain to be there, since the task logs its name before it opens
                // started.
                ASSERT_EQ(items.size(), 5u);
                // Only the first three entries are sorted; the last two keep their logged order,
                // which shows that task0 was deleted before task3 ran.
                std::sort(items.begin(), items.begin() + 3);
                EXPECT_EQ(items, (std::vector<std::string>{"task0", "task1", "task2", "~task0", "task3"}));

                for (Holder& h : tasks)
                    h.release.Open();
                for (Holder& h : tasks)
                    ASSERT_TRUE(h.deleted.WaitOpen());
                // Workers stay in the pool after their tasks have ended.
                EXPECT_EQ(pPool->WorkerCount(), 3);
            }
            DeleteTargets({target});
        }

        TEST_F(ThreadPoolTest, DestroyedObjectLosesItsQueuedTasksAndTheOthersKeepTheirOrder)
        {
            Target* b = NewTarget();
            Target* holderTarget = NewTarget();
            // Outlive the workers, which t's end joins.
            ThreadSafeLog holderLog;
            Holder holders[3];
            // Kept apart from holderLog so that the exact comparisons below see only the a and b
            // tasks.
            ThreadSafeLog log;
            Gate lastDone;
            {
                MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
                // The pool's own thread drops the tasks of its dying objects.
                Target* a = nullptr;
                RunOn(t, [&]() { a = new Target(t); });

                // Every worker held: what follows stays queued.
                for (Holder& h : holders)
                    t.PutTask(h.Task(holderTarget, holderLog, "holder"));
                for (Holder& h : holders)
                    ASSERT_TRUE(h.started.WaitOpen());

                for (const char* name : {"a1", "b1", "a2", "b2", "a3"})
                    t.PutTask(new ProbeTask(name[0] == 'a' ? static_cast<MsgObjectBase*>(a) : b, log, name));
                // Queued last, so with one free worker its deletion shows that all the b tasks are
                // done.
                t.PutTask(new ProbeTask(b, log, "b3", {}, &lastDone));
                RunOn(t, [&]() { delete a; });
                // The workers are still held, so these entries can only come from deleting a: its
                // tasks were deleted unrun, and before RunOn returned.
                EXPECT_EQ(log.Items(), (std::vector<std::string>{"~a1", "~a2", "~a3"}));

                // One worker runs the rest, one by one in queue order.
                holders[0].release.Open();
                ASSERT_TRUE(lastDone.WaitOpen());
                // Each task is deleted before the next one runs, as "~b1" comes before "b2".
                EXPECT_EQ(log.Items(),
                          (std::vector<std::string>{"~a1", "~a2", "~a3", "b1", "~b1", "b2", "~b2", "b3", "~b3"}));

                // The end of t joins the workers, so the two still held must be released first.
                for (Holder& h : holders)
                    h.release.Open();
            }
            DeleteTargets({b, holderTarget});
        }

        TEST_F(ThreadPoolTest, ThreadWhosePoolGotNoTaskStartsNoWorker)
        {
            MsgThread t("T", Platform::Thread::NormalPriority, true, 0);
            ASSERT_NE(m_services.m_pPool, nullptr);
            ThreadSafeLog log;
            Target* target = nullptr;
            RunOn(t, [&]() { target = new Target(t); });
            // Handled by t itself and not by a worker, so it must leave the worker count at zero.
            target->PutFunctor([&log]() { log.Add("message"); });
            // Its destruction asks the pool to drop its tasks.
            RunOn(t, [&]() { delete target; });
            EXPECT_EQ(log.Items(), std::vector<std::string>{"message"});
            EXPECT_EQ(m_services.m_pPool->WorkerCount(), 0);
        }

        // Pools of their own, on an object of a message thread that outlives them.
        class OwnPoolTest : public testing::Test
        {
        protected:
            // Members are initialized before this body runs, so m_thread is there to create the
            // target. In the destructor the body runs before the members go, so the same thread
            // can still delete it.
            OwnPoolTest() { RunOn(m_thread, [this]() { m_target = new Target(m_thread); }); }
            ~OwnPoolTest() override
            {
                RunOn(m_thread, [this]() { delete m_target; });
            }

            MsgThread m_thread{"T", Platform::Thread::NormalPriority, true, 0};
            Target* m_target = nullptr;
            ThreadSafeLog m_log;
        };

        // The running task waits for a gate that only the deletion of queued2 opens. The pool's
        // destructor must therefore delete the queue before it joins the worker; the other way
        // round, the join would wait for a task that is itself waiting.
        TEST_F(OwnPoolTest, DestroyedPoolDeletesTasksThatDidNotStartUnrunAndFinishesTheRunningOne)
        {
            Gate started;
            Gate queuedDeleted;
            {
                // A limit of one worker keeps the later tasks queued while the first one blocks.
                ThreadPool pool(1, Platform::Thread::NormalPriority);
                pool.Schedule(new ProbeTask(m_target, m_log, "running", [&]() {
                    started.Open();
                    // Released only by the pool's destruction.
                    EXPECT_TRUE(queuedDeleted.WaitOpen());
                }));
                // Without this wait the pool could be destroyed before the first task started, and
                // that task would then be deleted unrun too.
                ASSERT_TRUE(started.WaitOpen());
                pool.Schedule(new ProbeTask(m_target, m_log, "queued1"));
                pool.Schedule(new ProbeTask(m_target, m_log, "queued2", {}, &queuedDeleted));
            }
            EXPECT_EQ(m_log.Items(), (std::vector<std::string>{"running", "~queued1", "~queued2", "~running"}));
        }

        class RecordingHook : public IMsgProcessorErrorHook, public Utils::SafeRefServer
        {
        public:
            RecordingHook(std::string name, bool handles, ThreadSafeLog& log)
                : m_name(std::move(name)), m_handles(handles), m_log(log)
            {
            }

            // Sets handled but never clears it, so a declining hook leaves an earlier hook's
            // acceptance standing.
            void OnMsgException(const std::exception& e, MsgBase*, bool& handled) override
            {
                m_log.Add(m_name + ": " + e.what());
                if (m_handles)
                    handled = true;
            }

            Utils::SafeRef<IMsgProcessorErrorHook> Ref() { return Utils::SafeRef<IMsgProcessorErrorHook>(this, this); }

        private:
            const std::string m_name;
            const bool m_handles;
            ThreadSafeLog& m_log;
        };

        TEST_F(OwnPoolTest, ErrorHooksReachWorkersMadeBeforeAndAfterAndAnAcceptedErrorKeepsTheWorker)
        {
            RecordingHook early("early", true, m_log);
            RecordingHook late("late", false, m_log);
            Gate deleted1;
            Gate deleted2;
            {
                ThreadPool pool(1, Platform::Thread::NormalPriority);
                pool.SetErrorHook(early.Ref()); // before the worker exists
                // Builds a task body that throws the given text. The lambda keeps only the
                // pointer, which is fine for string literals.
                const auto fail = [](const char* text) { return [text]() { throw std::runtime_error(text); }; };
                pool.Schedule(new ProbeTask(m_target, m_log, "t1", fail("t1 failed"), &deleted1));
                // Once t1 is deleted its error has been dealt with, so the hook set next cannot
                // see it.
                ASSERT_TRUE(deleted1.WaitOpen());
                pool.SetErrorHook(late.Ref()); // for the worker that exists
                pool.Schedule(new ProbeTask(m_target, m_log, "t2", fail("t2 failed"), &deleted2));
                ASSERT_TRUE(deleted2.WaitOpen());
                EXPECT_EQ(pool.WorkerCount(), 1);
            }
            // Setting a second hook adds to the first: t2 reaches early and then late, and early's
            // acceptance is enough. Hooks are called while the task still exists, as "~t1" follows
            // "early: t1 failed".
            EXPECT_EQ(m_log.Items(), (std::vector<std::string>{"t1", "early: t1 failed", "~t1", "t2", "early: t2 failed",
                                                               "late: t2 failed", "~t2"}));
        }

        // The pool is made inside the death test statement so that its worker belongs to the child
        // process that is meant to die. Nothing opens the gate there; should the wait return
        // anyway, the exit with code 0 fails the test, which expects SIGTERM.
        TEST_F(OwnPoolTest, TaskErrorThatNoHookAcceptsEndsTheProcess)
        {
            RecordingHook declining("declining", false, m_log);
            EXPECT_EXIT(
                {
                    ThreadPool pool(1, Platform::Thread::NormalPriority);
                    pool.SetErrorHook(declining.Ref());
                    pool.Schedule(new ProbeTask(m_target, m_log, "t", []() { throw std::runtime_error("task failed"); }));
                    Gate never;
                    never.WaitOpen();
                    std::_Exit(0);
                },
                testing::KilledBySignal(SIGTERM), "Halt on unexpected exception.*task failed");
        }

        TEST_F(OwnPoolTest, MisuseIsFatal)
        {
            ThreadPool pool(1, Platform::Thread::NormalPriority);
            EXPECT_EXIT(pool.Schedule(nullptr), testing::KilledBySignal(SIGTERM), FatalText("pTask"));
            // Passes false where the other threads pass true, so this thread is not running when
            // PutTask checks IsRunning().
            MsgThread idle("Idle", Platform::Thread::NormalPriority, false, 0);
            EXPECT_EXIT(idle.PutTask(new ProbeTask(m_target, m_log, "t")), testing::KilledBySignal(SIGTERM),
                        FatalText("IsRunning()"));
        }
    }
}
