/*
 * Checks a registry that maps thread ids to names, with lookups, removal, text reports and the
 * cached name of the calling thread. The fixture tests work on a registry of their own, filled
 * with made-up ids where no real thread is needed. Misuse is meant to end the process, so those
 * cases run inside EXPECT_EXIT, whose statement executes in a child process while the parent
 * checks the signal and the stderr text. The suites without the fixture use the process-wide
 * registry, and they touch it just inside such children.
 */
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "Platform/ThreadId.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Threads/ThreadNames.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace
{
    // The value is used as a key and no thread stands behind it. Reports and fatal texts show it
    // in decimal, so FakeId(101) can be matched as "101".
    Platform::ThreadID FakeId(std::uintptr_t value)
    {
        return reinterpret_cast<Platform::ThreadID>(value);
    }

    // A real id differs from run to run, so the expected line for the calling thread has to be
    // built at run time.
    std::string SelfIdText()
    {
        return Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
    }

    // A private registry: the process-wide one is shared with every other test.
    class ThreadNamesTest : public testing::Test
    {
    protected:
        // Googletest builds a new fixture object for each test on the thread that runs the body,
        // so that thread is the creator expected under "main".
        Utils::ThreadNames m_names;
    };

    TEST_F(ThreadNamesTest, FreshRegistryHoldsOnlyItsCreatorAsMain)
    {
        EXPECT_EQ(m_names.GetThreadsCount(), 1);
        EXPECT_EQ(m_names.CurrentThreadName(), "main");
        EXPECT_EQ(m_names.ThreadName(Platform::GetCurrentThreadID()), "main");
        EXPECT_EQ(m_names.OwnInfo(), SelfIdText() + ": main\n");
    }

    TEST_F(ThreadNamesTest, LookupsFollowRegistrationAndRemovalKeepsOrder)
    {
        m_names.Register(FakeId(101), "first");
        m_names.Register(FakeId(102), "second");
        m_names.Register(FakeId(103), "third");
        EXPECT_EQ(m_names.ThreadName(FakeId(102)), "second");
        EXPECT_EQ(m_names.ThreadName(FakeId(104)), "");
        // The creator's own entry counts too: main plus three registered ids gives 4, and removing
        // one below gives 3.
        EXPECT_EQ(m_names.GetThreadsCount(), 4);

        m_names.Unregister(FakeId(102));
        EXPECT_EQ(m_names.ThreadName(FakeId(102)), "");
        EXPECT_EQ(m_names.GetThreadsCount(), 3);
        // Taking out the middle entry must leave the others in registration order. Five spaces
        // bring the three-digit ids to a width of eight.
        EXPECT_EQ(m_names.OwnInfo(), SelfIdText() + ": main\n" + "     101: first\n" + "     103: third\n");
    }

    // The calling thread's name is cached per thread: every change, whoever
    // makes it, must show in the next call.
    TEST_F(ThreadNamesTest, CurrentNameFollowsEveryChangeAtOnce)
    {
        // Taken here because the renaming thread below needs this thread's id; asking inside the
        // lambda would give its own.
        const Platform::ThreadID self = Platform::GetCurrentThreadID();
        // A long name followed by "short" would show a cached copy that was only partly replaced.
        const std::string longName(100, 'L');
        EXPECT_EQ(m_names.CurrentThreadName(), "main");
        m_names.Unregister(self);
        EXPECT_EQ(m_names.CurrentThreadName(), "");
        m_names.Register(self, longName);
        EXPECT_EQ(m_names.CurrentThreadName(), longName);
        m_names.Unregister(self);
        m_names.Register(self, "short");
        EXPECT_EQ(m_names.CurrentThreadName(), "short");
        // Nothing changed since the call before, so this covers the repeated lookup as well as the
        // first one after a change.
        EXPECT_EQ(m_names.CurrentThreadName(), "short");

        // Renamed by another thread.
        std::thread renamer([&]() {
            // The old entry has to go first, as registering an id that is still present is fatal.
            m_names.Unregister(self);
            m_names.Register(self, "renamed");
        });
        // The join puts the rename before the next lookup, so the expected name does not depend on
        // timing.
        renamer.join();
        EXPECT_EQ(m_names.CurrentThreadName(), "renamed");
    }

    TEST_F(ThreadNamesTest, CurrentNameComesFromTheRegistryAsked)
    {
        Utils::ThreadNames other;
        // Both registries start with this thread as "main". Removing it from one makes their
        // answers differ for the same thread.
        other.Unregister(Platform::GetCurrentThreadID());
        // In the second round m_names is asked right after other answered "", so a cache that knew
        // just the thread and not the registry would fail here.
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(m_names.CurrentThreadName(), "main");
            EXPECT_EQ(other.CurrentThreadName(), "");
        }

        // A registry made in a destroyed one's place starts afresh.
        // Placement new keeps the address (std::optional would too, but GCC's
        // -O2 flow analysis then warns inside std::vector).
        alignas(Utils::ThreadNames) unsigned char storage[sizeof(Utils::ThreadNames)];
        // Lifetime is handled by hand: the destructor must be called before the storage is used
        // again or goes out of scope. The first object leaves "" as the last answer for this
        // address, and the second must still say "main", so the address alone cannot identify a
        // registry.
        auto* reused = new (storage) Utils::ThreadNames();
        reused->Unregister(Platform::GetCurrentThreadID());
        EXPECT_EQ(reused->CurrentThreadName(), "");
        reused->~ThreadNames();
        reused = new (storage) Utils::ThreadNames();
        EXPECT_EQ(reused->CurrentThreadName(), "main");
        reused->~ThreadNames();
    }

    TEST_F(ThreadNamesTest, ReportsPadIdsToEightAndNameEmptyOnesUnnamed)
    {
        m_names.Register(FakeId(123), "Worker");
        m_names.Register(FakeId(7), "");
        m_names.Register(FakeId(123456789012u), "Wide");
        const std::string mainLine = SelfIdText() + ": main\n";

        // Ids are right-aligned to eight characters: "123" gets five spaces and "7" gets seven.
        // The twelve-digit id is wider than that and is printed whole, not cut.
        EXPECT_EQ(m_names.OwnInfo(), mainLine + "     123: Worker\n" + "       7: <unnamed>\n" +
                                         "123456789012: Wide\n");
        EXPECT_EQ(m_names.Info(false), m_names.OwnInfo());
        // With true, the entry with the empty name is left out; with false, it is listed as
        // "<unnamed>".
        EXPECT_EQ(m_names.Info(true), mainLine + "     123: Worker\n" + "123456789012: Wide\n");
    }

    TEST_F(ThreadNamesTest, ThreadsRegisterConcurrently)
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
        {
            // The index is captured by value, since the loop goes on changing i while the new
            // threads start.
            threads.emplace_back([this, i]() {
                const Platform::ThreadID id = Platform::GetCurrentThreadID();
                const std::string name = "T" + std::to_string(i);
                m_names.Register(id, name);
                // Each thread can check its own name whatever the others do. The report's text
                // depends on timing, so Info is called just to read during the changes.
                EXPECT_EQ(m_names.CurrentThreadName(), name);
                m_names.Info(false);
                m_names.Unregister(id);
            });
        }
        for (int i = 0; i < 100; ++i)
            m_names.OwnInfo();
        // The threads use m_names, so they must end before the fixture does. Each has removed its
        // own entry by then, which leaves the creator alone.
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(m_names.GetThreadsCount(), 1);
    }

    TEST_F(ThreadNamesTest, RegisteringAnIdTwiceIsFatal)
    {
        // The entry exists in the child in either death test style: a forked child inherits it,
        // and a re-executed one runs this line itself.
        m_names.Register(FakeId(321), "a");
        EXPECT_EXIT(m_names.Register(FakeId(321), "b"), testing::KilledBySignal(SIGTERM),
                    "Duplicate thread ID 321");
    }

    TEST_F(ThreadNamesTest, UnregisteringAnUnknownIdIsFatal)
    {
        EXPECT_EXIT(m_names.Unregister(FakeId(654)), testing::KilledBySignal(SIGTERM), "No thread ID 654");
    }

    // The fatal path names the failing thread through the process-wide
    // registry while it holds the error mutex. A registry check that halted
    // with the registry's lock still held would then wait for the error mutex
    // held by a thread that waits for that lock: a frozen process, not an end.
    TEST(ThreadNamesFatalRaceTest, RegistryFailureWhileAnotherThreadAssertsStillEndsTheProcess)
    {
        // The events force the order. The halt at the end enters slowHook, which lets the second
        // thread go; that thread registers the taken id 777, and its failure text lets slowHook
        // return. The first failure then ends the process, so "first failure" is the text to
        // expect. The alarm bounds the run if the two threads block each other. The second thread
        // is detached because the halt does not come back to a join.
        EXPECT_EXIT(
            {
                ArmHangAlarm(20);
                Utils::ThreadNames& names = *Utils::ThreadNames::InstancePtr();
                names.Register(FakeId(777), "taken");

                Utils::ThreadSyncEvent firstInHook(false);
                Utils::ThreadSyncEvent secondInCheck(false);
                FatalTextGate::Install("Duplicate thread ID 777", [&secondInCheck]() { secondInCheck.Ready(); });
                OnceHook slowHook([&]() {
                    // Signal first, then wait: the second thread starts its check only after this
                    // signal, so the reverse order would leave both waiting.
                    firstInHook.Ready();
                    secondInCheck.Wait(Utils::ThreadSyncEvent::c_waitForever);
                });

                std::thread second([&]() {
                    // Holds the duplicate registration back until the first failure is already
                    // being handled.
                    firstInHook.Wait(Utils::ThreadSyncEvent::c_waitForever);
                    names.Register(FakeId(777), "again");
                });
                second.detach();
                ESS_HALT("first failure");
            },
            testing::KilledBySignal(SIGTERM), FatalText("first failure"));
    }

    // Each death test runs in a fresh process, where nothing has created the
    // process-wide registry yet.
    TEST(ThreadNamesInstanceTest, InstanceBeforeCreationIsFatal)
    {
        // Instance() does not create a missing registry but halts on its pointer check, whose text
        // is matched here.
        EXPECT_EXIT(Utils::ThreadNames::Instance(), testing::KilledBySignal(SIGTERM), "p != 0");
    }

    TEST(ThreadNamesInstanceTest, DeferredInitCreatesRegistryOnTheStartUpThread)
    {
        // A failed EXPECT inside the child would not reach the parent, so the three conditions are
        // folded into the exit code. The name "main" shows that the thread calling DoInit became
        // the creator.
        EXPECT_EXIT(
            {
                Utils::DelayInitHost::Inst().DoInit();
                Utils::ThreadNames& names = Utils::ThreadNames::Instance();
                const bool ok = (&names == Utils::ThreadNames::InstancePtr()) &&
                                names.CurrentThreadName() == "main" && names.GetThreadsCount() == 1;
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
