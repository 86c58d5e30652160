/*
 * Checks an object that remembers the thread it was created on. The ordinary tests cover the
 * accepted uses, including an empty checker bound to no thread; the death tests cover the fatal
 * ones, each told apart by the condition printed before SIGTERM.
 */
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace
{
    using Utils::ThreadContextChecker;

    TEST(ThreadContextCheckerTest, BoundCheckerIsCurrentOnlyOnItsCreator)
    {
        const ThreadContextChecker checker;
        EXPECT_TRUE(checker.Current());
        checker.Assert();

        std::atomic<bool> currentElsewhere{true}; // release by the thread, acquire after join
        std::thread other([&]() { currentElsewhere.store(checker.Current(), std::memory_order_release); });
        other.join();
        EXPECT_FALSE(currentElsewhere.load(std::memory_order_acquire));
    }

    TEST(ThreadContextCheckerTest, EmptyCheckerAcceptsAssertOnAnyThread)
    {
        const ThreadContextChecker checker = ThreadContextChecker::Empty();
        checker.Assert();
        std::thread other([&checker]() { checker.Assert(); });
        other.join();
    }

    TEST(ThreadContextCheckerTest, DestructionElsewhereIsCheckedOnlyWhenAsked)
    {
        // With false, the destructor may run on any thread. The death test below does the same
        // with true, and there the reset is fatal.
        auto unchecked = std::make_unique<ThreadContextChecker>(false);
        std::thread other([&unchecked]() { unchecked.reset(); });
        other.join();
    }

    TEST(ThreadContextCheckerDeathTest, WrongThreadOrEmptyCurrentIsFatal)
    {
        EXPECT_EXIT(
            {
                const ThreadContextChecker checker;
                std::thread other([&checker]() { checker.Assert(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        EXPECT_EXIT(
            {
                auto checked = std::make_unique<ThreadContextChecker>(true);
                std::thread other([&checked]() { checked.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // On an empty checker only Assert() is accepted from anywhere. Asking whether it is
        // current has no answer, so that call is fatal even on the thread that made it.
        EXPECT_EXIT(ThreadContextChecker::Empty().Current(), testing::KilledBySignal(SIGTERM), FatalText("!m_empty"));
    }
}
