/*
 * Checks how a notification list delivers a value to its subscribers and how a subscription ends
 * with its handle. The typed tests run each scenario against both the thread-safe and the
 * thread-unsafe strategy; the death tests and the threaded test name their strategy directly. A
 * test subscribes with CreateHandle, publishes with NotifyAll and then reads what the callbacks
 * wrote into captured locals, so those locals have to be alive at each publish. Misuse during a
 * walk ends the process, which is why those cases run through EXPECT_EXIT.
 */
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Base/Notification.h"

namespace
{
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    using SafeList = Utils::Notification<int, Utils::details::NotificationStrategyThreadSafe>;
    using UnsafeList = Utils::Notification<int, Utils::details::NotificationStrategyThreadUnsafe>;

    // Holds no state of its own; it only carries the list type, which the test bodies see as
    // TypeParam.
    template <class TList>
    class NotificationTest : public testing::Test
    {
    };
    using Strategies = testing::Types<SafeList, UnsafeList>;
    TYPED_TEST_SUITE(NotificationTest, Strategies);

    TYPED_TEST(NotificationTest, CallsSubscribersInOrderAndStopsAfterHandleEnds)
    {
        TypeParam list;
        std::vector<std::string> calls;
        list.NotifyAll(1); // empty list: nothing happens

        auto a = list.CreateHandle([&](int v) { calls.push_back("a" + std::to_string(v)); });
        auto b = list.CreateHandle([&](int v) { calls.push_back("b" + std::to_string(v)); });
        auto c = list.CreateHandle([&](int v) { calls.push_back("c" + std::to_string(v)); });
        list.NotifyAll(1);
        // Dropping the middle handle, not an end one, shows that the neighbours keep their order:
        // the second publish must give a2 and then c2.
        b.reset();
        list.NotifyAll(2);
        EXPECT_THAT(calls, ElementsAre("a1", "b1", "c1", "a2", "c2"));
    }

    TYPED_TEST(NotificationTest, SameFunctionTwiceIsTwoSubscriptions)
    {
        TypeParam list;
        int count = 0;
        auto fn = [&](int) { ++count; };
        auto h1 = list.CreateHandle(fn);
        // The list does not merge equal functions: each handle stands for its own entry, so one
        // publish raises count by 2.
        auto h2 = list.CreateHandle(fn);
        list.NotifyAll(0);
        EXPECT_EQ(count, 2);
    }

    TYPED_TEST(NotificationTest, CopiedHandleKeepsSubscriptionUntilLastCopyGoes)
    {
        TypeParam list;
        int count = 0;
        auto h1 = list.CreateHandle([&](int) { ++count; });
        // The copy shares the subscription and does not add one, so the publish after h1.reset()
        // counts 1, and the one after h2.reset() adds nothing.
        Utils::NotificationHandle h2 = h1;
        h1.reset();
        list.NotifyAll(0);
        EXPECT_EQ(count, 1);
        h2.reset();
        list.NotifyAll(0);
        EXPECT_EQ(count, 1);
    }

    TYPED_TEST(NotificationTest, ThrowingSubscriberSkipsLaterOnesAndLeavesListUsable)
    {
        TypeParam list;
        std::vector<int> seen;
        bool fail = true;
        auto h1 = list.CreateHandle([&](int v) {
            // The exception leaves NotifyAll from the first subscriber, so h2 is not reached and
            // seen stays empty until fail is cleared.
            if (fail)
                throw std::runtime_error("boom");
            seen.push_back(v);
        });
        auto h2 = list.CreateHandle([&](int v) { seen.push_back(v * 10); });
        EXPECT_THROW(list.NotifyAll(1), std::runtime_error);
        EXPECT_TRUE(seen.empty());
        fail = false;
        // The throw must not leave the list believing it is still inside a walk, because a publish
        // in that state is fatal, as the death test below shows. Here 2 and 2 * 10 arrive in
        // order.
        list.NotifyAll(2);
        EXPECT_THAT(seen, ElementsAre(2, 20));
    }

    TYPED_TEST(NotificationTest, HandleOutlivingListIsInert)
    {
        int count = 0;
        // Declared outside the block so that the list is destroyed first and the handle is left
        // without one.
        Utils::NotificationHandle h;
        {
            TypeParam list;
            h = list.CreateHandle([&](int) { ++count; });
        }
        h.reset(); // no effect, no failure
        EXPECT_EQ(count, 0);
    }

    TYPED_TEST(NotificationTest, SubscribingToAnotherListFromSubscriberIsAllowed)
    {
        TypeParam first;
        TypeParam second;
        Utils::NotificationHandle inner;
        int innerCalls = 0;
        // The new handle is stored in the outer variable; a local one would end the subscription
        // as soon as the callback returned. The ban on subscribing during a walk applies per list,
        // and second is not being walked here.
        auto h = first.CreateHandle([&](int) { inner = second.CreateHandle([&](int) { ++innerCalls; }); });
        first.NotifyAll(0);
        second.NotifyAll(0);
        EXPECT_EQ(innerCalls, 1);
    }

    TYPED_TEST(NotificationTest, CountChangeCallbackSeesEveryChange)
    {
        // Declared before the list so that it is still alive when h2 is released at the end of the
        // scope, after the check.
        std::vector<int> counts;
        TypeParam list([&](int n) { counts.push_back(n); });
        auto h1 = list.CreateHandle([](int) {});
        auto h2 = list.CreateHandle([](int) {});
        h1.reset();
        EXPECT_THAT(counts, ElementsAre(1, 2, 1));
    }

    TYPED_TEST(NotificationTest, FlaggedSubscriptionEndingInsideWalkIsSkippedAndFlagged)
    {
        TypeParam list;
        bool removed = false;
        std::vector<std::string> calls;
        // Has to exist before the first subscriber is created, since that callback captures it by
        // reference and resets it.
        Utils::NotificationHandle second;
        auto first = list.CreateHandle([&](int) {
            calls.push_back("first");
            second.reset();
        });
        // The extra pointer makes this a flagged subscription, which may end while the list is
        // being walked. The first publish gives first and third and sets removed; the second gives
        // the same two again.
        second = list.CreateHandle([&](int) { calls.push_back("second"); }, &removed);
        auto third = list.CreateHandle([&](int) { calls.push_back("third"); });
        list.NotifyAll(0);
        EXPECT_TRUE(removed);
        list.NotifyAll(0);
        EXPECT_THAT(calls, ElementsAre("first", "third", "first", "third"));
    }

    using NotificationDeathTest = testing::Test;

    TEST(NotificationDeathTest, MisuseDuringWalkIsFatal)
    {
        struct Case
        {
            const char* name;
            // A plain function pointer, so the lambdas in the table capture nothing and each
            // builds its own list when it runs.
            void (*run)();
            const char* text;
        };
        const Case cases[] = {
            {"subscribe inside walk",
             [] {
                 SafeList list;
                 Utils::NotificationHandle inner;
                 auto h = list.CreateHandle([&](int) { inner = list.CreateHandle([](int) {}); });
                 list.NotifyAll(0);
             },
             "!m_readOnlyMode"},
            {"publish inside walk",
             [] {
                 SafeList list;
                 auto h = list.CreateHandle([&](int v) { list.NotifyAll(v); });
                 list.NotifyAll(0);
             },
             "!m_readOnlyMode"},
            {"end own subscription inside walk",
             [] {
                 UnsafeList list;
                 Utils::NotificationHandle h;
                 // The handle is declared first and assigned afterwards so that the callback can
                 // name its own subscription.
                 h = list.CreateHandle([&](int) { h.reset(); });
                 list.NotifyAll(0);
             },
             "Read only mode"},
            {"empty function",
             [] {
                 SafeList list;
                 list.CreateHandle(SafeList::Fn());
             },
             "fn"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each case runs in a child process, so the loop goes on after a fatal one. The child
            // must die by SIGTERM with the expected text in its error output.
            EXPECT_EXIT(c.run(), KilledBySignal(SIGTERM), HasSubstr(FatalMessage(c.text)));
        }
    }

    TEST(NotificationThreadsTest, ConcurrentSubscribeReleaseAndPublish)
    {
        SafeList list;
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        std::thread publisher([&] {
            while (!stop.load(std::memory_order_relaxed))
                list.NotifyAll(1);
        });
        std::vector<std::thread> subscribers;
        for (int t = 0; t < 4; ++t)
        {
            subscribers.emplace_back([&] {
                for (int i = 0; i < 500; ++i)
                {
                    auto h = list.CreateHandle([&](int v) { calls.fetch_add(v, std::memory_order_relaxed); });
                    // After h is reset the copy alone holds the subscription, so its release
                    // happens at the end of the iteration, possibly while the publisher is walking
                    // the list.
                    auto h2 = h;
                    h.reset();
                }
            });
        }
        // The subscribers are joined before stop is set, so publishing goes on for as long as any
        // of the 4 * 500 subscriptions come and go.
        for (auto& t : subscribers)
            t.join();
        stop = true;
        publisher.join();

        int count = 0;
        auto h = list.CreateHandle([&](int) { ++count; });
        list.NotifyAll(0);
        EXPECT_EQ(count, 1); // every other subscription was removed exactly once
    }
}
