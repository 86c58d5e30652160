/*
 * Tests how a MsgProcessor takes a message through its run: which error hooks hear of an exception
 * and what still leaves DoProcessMsg, when the profiler is called, when the message is deleted and
 * which misuse ends the process. Messages, hooks and profilers write to a shared log, so a test
 * checks the order of events by comparing lists of strings. That log is unlocked where everything
 * happens on the message thread; the watchdog test adds a reader thread and so uses a
 * ThreadSafeLog and gates. Hooks and profilers are declared outside the processor's scope, because
 * it keeps references to them.
 */
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgProcessor.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/TimerTestSupport.h"
#include "Support/Gate.h"

// A processor of the test's own, driven on a message thread: the thread's own
// processor has no hooks and lets every exception end the process.

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    using Log = std::vector<std::string>; // the message thread only

    // A bare destination: the probes do their work in Execute() and call nothing on it. The tests
    // create it on the stack inside RunOn, so it is built and destroyed on its own thread.
    class Target : public MsgObject
    {
    public:
        explicit Target(MsgThread& t) : MsgObject(t, OwnedByCreator) {}
    };

    enum class Action
    {
        Return,
        ThrowStd,
        ThrowInt,
        Reenter,
    };

    // Logs its run and its deletion, so the log shows where both fall among the hook and profiler
    // calls. The destructor writes too, so the log must outlive the message.
    class ProbeMsg : public MsgBase
    {
    public:
        // pProcessor may stay null except for Action::Reenter, the one action that dereferences
        // it.
        ProbeMsg(MsgObjectBase* pDest, Action action, Log& log, MsgProcessor* pProcessor = nullptr)
            : MsgBase(pDest), m_pDest(pDest), m_action(action), m_log(log), m_pProcessor(pProcessor)
        {
        }
        ~ProbeMsg() override { m_log.push_back("deleted"); }

        void Execute() override
        {
            m_log.push_back("run");
            switch (m_action)
            {
            case Action::Return:
                return;
            case Action::ThrowStd:
                throw std::runtime_error("probe failed");
            case Action::ThrowInt:
                throw 42;
            case Action::Reenter:
                // The outer DoProcessMsg is still on the stack here. The nested message uses
                // Action::Return, so it would not nest any further.
                m_pProcessor->DoProcessMsg(new ProbeMsg(m_pDest, Action::Return, m_log));
                return;
            }
        }

        MsgBase* Clone() override { return new ProbeMsg(m_pDest, m_action, m_log, m_pProcessor); }
        std::string TypeName() const override { return "ProbeMsg"; }

    private:
        MsgObjectBase* m_pDest;
        Action m_action;
        Log& m_log;
        MsgProcessor* m_pProcessor;
    };

    class RecordingHook : public IMsgProcessorErrorHook, public Utils::SafeRefServer
    {
    public:
        RecordingHook(std::string name, bool handles, Log& log)
            : m_name(std::move(name)), m_handles(handles), m_log(log)
        {
        }

        // Logs the flag as it arrives, before setting it, so a hook that was handed an earlier
        // hook's true would leave a different text in the log.
        void OnMsgException(const std::exception& e, MsgBase* pMsg, bool& handled) override
        {
            m_log.push_back(m_name + (handled ? " (flag already set)" : "") + ": " + e.what());
            m_seen = pMsg;
            if (m_handles)
                handled = true;
        }

        Utils::SafeRef<IMsgProcessorErrorHook> Ref() { return Utils::SafeRef<IMsgProcessorErrorHook>(this, this); }

        // Null until the hook is asked. The test compares only the address, since the message is
        // already deleted by then.
        MsgBase* m_seen = nullptr;

    private:
        std::string m_name;
        bool m_handles;
        Log& m_log;
    };

    enum class Escape
    {
        Nothing,
        StdException,
        Int,
    };

    struct HookCase
    {
        const char* name;
        Action action;
        std::vector<bool> hookHandles; // one hook per entry, in the order added
        Escape escape;
        Log log; // as seen where DoProcessMsg has returned or thrown
    };

    TEST(MsgProcessorTest, HooksAreAskedInOrderAndMessageIsDeletedBeforeAnythingLeaves)
    {
        // "deleted" comes last: the message must still exist while both hooks are asked, as each
        // is given a pointer to it.
        const Log asked = {"run", "hook0: probe failed", "hook1: probe failed", "deleted"};
        // With {true, false}, hook0 sets the flag, yet hook1 is still asked, and its log text has
        // no "(flag already set)", so it received false. Nothing escapes, so hook1's refusal does
        // not cancel hook0's answer. A thrown int passes by even a hook that would handle, because
        // OnMsgException takes a std::exception.
        const HookCase cases[] = {
            {"returns: no hook asked", Action::Return, {false}, Escape::Nothing, {"run", "deleted"}},
            {"no hooks", Action::ThrowStd, {}, Escape::StdException, {"run", "deleted"}},
            {"no hook handles", Action::ThrowStd, {false, false}, Escape::StdException, asked},
            {"second handles", Action::ThrowStd, {false, true}, Escape::Nothing, asked},
            {"first handles, second still asked", Action::ThrowStd, {true, false}, Escape::Nothing, asked},
            {"not a std::exception: hooks skipped", Action::ThrowInt, {true}, Escape::Int, {"run", "deleted"}},
        };
        std::unique_ptr<MsgThread> t(NewThread("T"));
        RunOn(*t, [&]() {
            Target target(*t);
            for (const HookCase& c : cases)
            {
                Log log;
                std::vector<std::unique_ptr<RecordingHook>> hooks;
                for (size_t i = 0; i < c.hookHandles.size(); ++i)
                    hooks.emplace_back(new RecordingHook("hook" + std::to_string(i), c.hookHandles[i], log));
                {
                    MsgProcessor processor; // released before the hooks it references
                    for (auto& hook : hooks)
                        processor.AddErrorHook(hook->Ref());
                    // The processor deletes the message; the pointer is kept only to compare with
                    // what the hooks saw.
                    MsgBase* pMsg = new ProbeMsg(&target, c.action, log);
                    Escape escaped = Escape::Nothing;
                    Log atExit;
                    // The log is copied first thing on each way out, so a "deleted" in the copy
                    // proves that the message was gone before DoProcessMsg returned or threw.
                    try
                    {
                        processor.DoProcessMsg(pMsg);
                        atExit = log;
                    }
                    catch (const std::runtime_error& e)
                    {
                        atExit = log;
                        escaped = Escape::StdException;
                        EXPECT_STREQ(e.what(), "probe failed") << c.name;
                    }
                    catch (int value)
                    {
                        atExit = log;
                        escaped = Escape::Int;
                        EXPECT_EQ(value, 42) << c.name;
                    }
                    EXPECT_EQ(escaped, c.escape) << c.name;
                    EXPECT_EQ(atExit, c.log) << c.name;
                    // Must hold after a throw as well, or the processor would go on pointing at a
                    // deleted message.
                    EXPECT_EQ(processor.CurrentMsg(), nullptr) << c.name;
                    for (auto& hook : hooks)
                    {
                        // A log of two entries, run and deleted, means no hook was asked and
                        // m_seen is still null. With two hooks asked there are four entries, and
                        // both must have seen this message.
                        if (c.log.size() > 2)
                        {
                            EXPECT_EQ(hook->m_seen, pMsg) << c.name;
                        }
                    }
                }
            }
        });
    }

    // Asks the message for its name in AfterMsg too, so the message must not be deleted before
    // that call.
    class RecordingProfiler : public IMsgProcessorProfiler, public Utils::SafeRefServer
    {
    public:
        explicit RecordingProfiler(Log& log) : m_log(log) {}

        void BeforeMsg(const MsgHolder& msg) override { m_log.push_back("before " + msg->TypeName()); }
        void AfterMsg(const MsgHolder& msg) override { m_log.push_back("after " + msg->TypeName()); }
        void Report(std::string&) override {}

    private:
        Log& m_log;
    };

    TEST(MsgProcessorTest, ProfilerSeesEachMessageBeforeAndAfterItRunsAlsoWhenItThrows)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        RunOn(*t, [&]() {
            Target target(*t);
            Log log;
            RecordingProfiler profiler(log);
            {
                MsgProcessor processor;
                processor.SetProfiler(Utils::SafeRef<IMsgProcessorProfiler>(&profiler, &profiler));
                processor.DoProcessMsg(new ProbeMsg(&target, Action::Return, log));
                // No hook is added, so the exception leaves DoProcessMsg; the log must still
                // receive "after" and "deleted".
                EXPECT_THROW(processor.DoProcessMsg(new ProbeMsg(&target, Action::ThrowStd, log)), std::runtime_error);
            }
            // The returning and the throwing message must leave the same four entries, eight in
            // all.
            const Log once = {"before ProbeMsg", "run", "after ProbeMsg", "deleted"};
            Log twice = once;
            twice.insert(twice.end(), once.begin(), once.end());
            EXPECT_EQ(log, twice);
        });
    }

    // Named by a watchdog thread that is still inside TypeName() when the
    // processor finishes the message.
    class NamedProbe : public MsgBase
    {
    public:
        NamedProbe(MsgObjectBase* pDest, MsgThreadActivity& activity, ThreadSafeLog& log, Gate& finishing,
                   std::thread& reader, std::string& name)
            : MsgBase(pDest), m_activity(activity), m_log(log), m_finishing(finishing), m_reader(reader), m_name(name)
        {
        }
        ~NamedProbe() override
        {
            m_log.Add("deleted");
            m_deleted.set_value();
        }

        void Execute() override
        {
            // The lambda captures these references and not the message itself: the reader assigns
            // the name after TypeName() has returned, when the message may already be deleted.
            MsgThreadActivity& activity = m_activity;
            std::string& name = m_name;
            m_reader = std::thread([&activity, &name]() { name = activity.CurrentMsgTypeName(); });
            // Keeps the message current until the reader is inside TypeName(); otherwise the run
            // could end before the reader had asked for the name.
            EXPECT_TRUE(m_inside.WaitOpen());
        }
        // Runs on the reader thread. Opening m_inside lets Execute() return, the processor then
        // calls AfterMsg, which opens m_finishing, and only then does the 50 ms watch for a
        // deletion begin. The watch has to time out: a ready future would mean the message was
        // deleted during the read.
        std::string TypeName() const override
        {
            m_log.Add("naming");
            m_inside.Open();
            EXPECT_TRUE(m_finishing.WaitOpen());
            // The processor is finishing: the message must outlive this read.
            EXPECT_EQ(m_deletedSeen.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            m_log.Add("named");
            return "NamedProbe";
        }
        MsgBase* Clone() override { return nullptr; }

    private:
        MsgThreadActivity& m_activity;
        ThreadSafeLog& m_log;
        Gate& m_finishing;
        std::thread& m_reader; // the test's, joined by it
        std::string& m_name;   // written by the reader
        // Mutable because TypeName() is const and has to open it.
        mutable Gate m_inside;
        std::promise<void> m_deleted;
        // Must stay below m_deleted: members are initialised in declaration order, and this one
        // takes its future from the promise.
        std::future<void> m_deletedSeen = m_deleted.get_future();
    };

    // Turns AfterMsg into the signal that Execute() is over while the message still exists. It
    // must not ask for the type name, since TypeName() itself waits for this gate.
    class FinishSignal : public IMsgProcessorProfiler, public Utils::SafeRefServer
    {
    public:
        explicit FinishSignal(Gate& finishing) : m_finishing(finishing) {}
        void BeforeMsg(const MsgHolder&) override {}
        void AfterMsg(const MsgHolder&) override { m_finishing.Open(); }
        void Report(std::string&) override {}

    private:
        Gate& m_finishing;
    };

    TEST(MsgProcessorTest, WatchdogNamingTheCurrentMessageHoldsItsDeletionUntilDone)
    {
        std::unique_ptr<MsgThread> t(NewThread("T"));
        RunOn(*t, [&]() {
            Target target(*t);
            ThreadSafeLog log;
            Gate finishing;
            FinishSignal profiler(finishing);
            // The link between the two threads: the processor is given it through SetActivity, and
            // the reader asks it for the current message's name.
            MsgThreadActivity activity;
            activity.SetWatched();
            std::thread reader;
            std::string name;
            {
                MsgProcessor processor;
                processor.SetActivity(&activity);
                processor.SetProfiler(Utils::SafeRef<IMsgProcessorProfiler>(&profiler, &profiler));
                processor.DoProcessMsg(new NamedProbe(&target, activity, log, finishing, reader, name));
            }
            // The reader may still be storing the name when DoProcessMsg returns; after the join
            // it can be read without a lock.
            reader.join();
            EXPECT_EQ(name, "NamedProbe");
            // "named" before "deleted" shows that the deletion waited for the reader to finish.
            EXPECT_EQ(log.Items(), (std::vector<std::string>{"naming", "named", "deleted"}));
            EXPECT_EQ(activity.CurrentMsgTypeName(), "");
        });
    }

    // EXPECT_EXIT runs its statement in a child process, so the test itself survives the SIGTERM.
    // The re-entry case creates its message thread inside the statement, so that the thread exists
    // in that child.
    TEST(MsgProcessorDeathTest, NullMessageEmptyHookAndReentryAreFatal)
    {
        EXPECT_EXIT(
            {
                MsgProcessor processor;
                processor.DoProcessMsg(nullptr);
            },
            testing::KilledBySignal(SIGTERM), FatalText("pT != 0"));
        // An empty reference is refused when it is added, not later when a message throws.
        EXPECT_EXIT(
            {
                MsgProcessor processor;
                processor.AddErrorHook(Utils::SafeRef<IMsgProcessorErrorHook>());
            },
            testing::KilledBySignal(SIGTERM), FatalText("!hook.IsEmpty()"));
        // Re-entry is reported with an empty text: no message between the markers.
        EXPECT_EXIT(
            {
                std::unique_ptr<MsgThread> t(NewThread("T"));
                RunOn(*t, [&]() {
                    Target target(*t);
                    Log log;
                    MsgProcessor processor;
                    // The probe gets the address of the processor that is running it, which makes
                    // its nested call a re-entry.
                    processor.DoProcessMsg(new ProbeMsg(&target, Action::Reenter, log, &processor));
                });
            },
            testing::KilledBySignal(SIGTERM),
            "Aborted! [^\n]*\nException ESS::Assertion in thread [^\n]*DoProcessMsg");
    }
}
