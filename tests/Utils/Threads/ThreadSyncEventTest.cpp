/*
 * Tests an event through which one thread wakes another. Created with true, it is bound to its
 * creating thread, which alone may wait, and a signaller is held until that wait begins; created
 * with false, it may be waited on from another thread. An event must have been signalled before it
 * is destroyed. Many tests repeat with a fresh event and thread, because the order in which signal
 * and wait meet differs from run to run.
 */
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace
{
    using Utils::ThreadSyncEvent;
    using EventPtr = boost::shared_ptr<ThreadSyncEvent>;

    // Each pass is one more chance to hit a rare interleaving. The iteration number in the failure
    // text tells how long it took.
    const int c_iterations = 200;
    // Only a safety net against hangs; no test expects to reach it.
    const Platform::dword c_generousMs = 20000;

    TEST(ThreadSyncEventTest, SignalBeforeWaitBlocksSignallerUntilWaitAndIsNotLost)
    {
        for (int n = 0; n < c_iterations; ++n)
        {
            const EventPtr event = boost::make_shared<ThreadSyncEvent>(true);
            // The lambda holds its own reference, so the event lives as long as the signalling
            // call needs it.
            TestSupport::BlockingCall signaller([event]() { ThreadSyncEvent::Ready(event); });
            // Ready waits for the wait.
            const bool blocked = signaller.Blocks();
            // Blocks() has to be asked before this line, because the wait is what lets the
            // signaller go on.
            const bool woken = event->Wait(c_generousMs);
            signaller.Join();
            ASSERT_TRUE(blocked) << "iteration " << n;
            ASSERT_TRUE(woken) << "iteration " << n;
        }
    }

    TEST(ThreadSyncEventTest, SignalRacingTheWaitIsAlwaysSeen)
    {
        for (int n = 0; n < c_iterations; ++n)
        {
            const EventPtr event = boost::make_shared<ThreadSyncEvent>(true);
            // Deliberately not atomic: the event itself must make the write visible to the woken
            // thread. The value n + 1 is at least 1, so it cannot be mistaken for the initial 0.
            int payload = 0; // published by the signal
            std::thread signaller(
                [&payload, event, n]()
                {
                    payload = n + 1;
                    ThreadSyncEvent::Ready(event);
                });
            const bool woken = event->Wait(c_generousMs);
            // Checked before the join, which would order the write by itself and hide a signal
            // that does not.
            EXPECT_EQ(payload, n + 1);
            // ASSERT_TRUE leaves the test on failure, and destroying a std::thread that is still
            // joinable ends the process, so the join comes first.
            signaller.join();
            ASSERT_TRUE(woken) << "iteration " << n;
        }
    }

    TEST(ThreadSyncEventTest, WaiterMayDropEventRightAfterWaitWhileSignallerFinishes)
    {
        for (int n = 0; n < c_iterations; ++n)
        {
            EventPtr event = boost::make_shared<ThreadSyncEvent>(true);
            std::thread signaller([event]() { ThreadSyncEvent::Ready(event); });
            const bool woken = event->Wait(c_generousMs);
            // Drops the waiter's reference while Ready may still be running. The signaller's copy
            // then keeps the event alive, and either thread may be the one that destroys it.
            event.reset();
            signaller.join();
            ASSERT_TRUE(woken) << "iteration " << n;
        }
    }

    // The waiter owns the event alone and destroys it as soon as Wait() returns;
    // the signal must be fully recorded by then (no late write, no "never
    // signalled" report from the destructor).
    TEST(ThreadSyncEventTest, WaiterOwnedEventMayBeDestroyedRightAfterWait)
    {
        for (int n = 0; n < c_iterations; ++n)
        {
            std::unique_ptr<ThreadSyncEvent> event(new ThreadSyncEvent(true));
            // The signaller gets a bare pointer and so no share in the lifetime; nothing keeps the
            // event alive for it once the waiter lets go.
            ThreadSyncEvent* raw = event.get();
            std::thread signaller([raw]() { raw->Ready(); });
            const bool woken = event->Wait(c_generousMs);
            // Destroyed before the join on purpose. Joining first would let the signaller finish
            // and hide any access it makes after waking the waiter.
            event.reset();
            signaller.join();
            ASSERT_TRUE(woken) << "iteration " << n;
        }
    }

    TEST(ThreadSyncEventTest, TimedOutWaitReturnsFalseAndLaterSignalDoesNotBlock)
    {
        const EventPtr event = boost::make_shared<ThreadSyncEvent>(true);
        // Nobody has signalled yet, so the 20 ms run out and the result is false.
        EXPECT_FALSE(event->Wait(20));
        // The wait is over, and no second one follows. If Ready still held out for a waiter, the
        // join below would hang. The signal is also needed because an event destroyed without one
        // is fatal.
        std::thread signaller([event]() { ThreadSyncEvent::Ready(event); });
        signaller.join();
    }

    TEST(ThreadSyncEventTest, UnboundEventMayBeCreatedWaitedAndSignalledOnThreeThreads)
    {
        for (int n = 0; n < c_iterations; ++n)
        {
            EventPtr event;
            std::thread creator([&event]() { event = boost::make_shared<ThreadSyncEvent>(false); });
            // The join makes the new pointer visible here before it is copied into the two other
            // threads.
            creator.join();

            std::atomic<bool> woken{false}; // release by the waiter, acquire here
            std::thread waiter(
                [event, &woken]() { woken.store(event->Wait(c_generousMs), std::memory_order_release); });
            // Nothing orders this thread against the waiter, so the signal may come before, during
            // or at the start of the wait.
            std::thread signaller([event]() { ThreadSyncEvent::Ready(event); });
            waiter.join();
            signaller.join();
            ASSERT_TRUE(woken.load(std::memory_order_acquire)) << "iteration " << n;
        }
    }

    TEST(ThreadSyncEventDeathTest, MisuseIsFatal)
    {
        // The event is bound to the child's main thread, so a wait from the other thread fails the
        // check, even with a time-out of 0.
        EXPECT_EXIT(
            {
                const EventPtr event = boost::make_shared<ThreadSyncEvent>(true);
                std::thread other([event]() { event->Wait(0); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Platform::Thread::GetCurrentThreadID() == m_waitThreadID.get()"));

        // The bound thread is the one meant to wait. Signalling from it would mean waiting for
        // itself, so the check refuses it.
        EXPECT_EXIT(
            {
                ThreadSyncEvent event(true);
                event.Ready();
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("Platform::Thread::GetCurrentThreadID() != m_waitThreadID.get()"));

        // Wait(0) times out without harm. The failure comes from the event going out of scope
        // without ever having been signalled.
        EXPECT_EXIT(
            {
                ThreadSyncEvent event(false);
                event.Wait(0);
            },
            testing::KilledBySignal(SIGTERM), FatalText("m_readyDone.Get()"));

        EXPECT_EXIT(ThreadSyncEvent::Ready(EventPtr()), testing::KilledBySignal(SIGTERM), FatalText("event"));
    }
}
