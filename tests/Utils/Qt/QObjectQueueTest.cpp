/*
 * Tests a queue that runs pushed functions later, oldest first, as posted events are processed on
 * its owning thread. The fixture provides the Qt application and numbered items that append to
 * m_order, so the run order can be compared directly. Items can carry a tag by which Cancel drops
 * them, and destroying the queue drops what is left. Pushing from another thread or pushing an
 * empty function is fatal.
 */
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/QtTestApp.h"
#include "Utils/Qt/QObjectQueue.h"

namespace
{
    using UtilsQt::QObjectQueue;

    // The tests keep their queues as locals, so a queue is gone before m_app and m_order are
    // destroyed.
    class QObjectQueueTest : public testing::Test
    {
    protected:
        void Record(int n) { m_order.push_back(n); }

        // Binds the raw fixture pointer, so an item must not run after its test has ended.
        boost::function<void()> Item(int n) { return boost::bind(&QObjectQueueTest::Record, this, n); }

        // Makes no assumption about how many items one pass runs. The limit of 1000 passes turns a
        // stuck queue into a failed comparison instead of a hang.
        void RunUntilEmpty(QObjectQueue& queue)
        {
            for (int i = 0; i < 1000 && queue.Size() > 0; ++i)
                QtTestApp::ProcessPosted();
        }

        QtTestApp m_app;
        std::vector<int> m_order;
    };

    TEST_F(QObjectQueueTest, ItemsRunLaterOldestFirst)
    {
        QObjectQueue queue;
        EXPECT_STREQ("UtilsQt::QObjectQueue", queue.metaObject()->className());
        for (int n = 1; n <= 3; ++n)
            queue.Push(Item(n));
        EXPECT_EQ(3u, queue.Size());
        EXPECT_TRUE(m_order.empty());

        RunUntilEmpty(queue);
        EXPECT_EQ(std::vector<int>({1, 2, 3}), m_order);

        // An item may queue more work; it runs after what was already queued.
        queue.Push(boost::bind(&QObjectQueue::Push, &queue, Item(5), nullptr));
        // Queued before the item above has run, so 4 comes ahead of the 5 which that item pushes
        // when it runs.
        queue.Push(Item(4));
        RunUntilEmpty(queue);
        EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5}), m_order);
    }

    TEST_F(QObjectQueueTest, CancelDropsOnlyTheTaggedItems)
    {
        // Just the addresses of these two serve as tags; their values play no part.
        int producerA = 0;
        int producerB = 0;
        QObjectQueue queue;
        queue.Push(Item(1), &producerA);
        queue.Push(Item(2), &producerB);
        queue.Push(Item(3), &producerA);
        queue.Push(Item(4));

        // Drops items 1 and 3 and returns their number. The second call finds nothing left under
        // that tag, and item 4, pushed without one, is untouched.
        EXPECT_EQ(2u, queue.Cancel(&producerA));
        EXPECT_EQ(0u, queue.Cancel(&producerA));
        RunUntilEmpty(queue);
        EXPECT_EQ(std::vector<int>({2, 4}), m_order);
    }

    TEST_F(QObjectQueueTest, DestroyingTheQueueDestroysItemsUnrun)
    {
        auto payload = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = payload;
        {
            QObjectQueue queue;
            queue.Push([this, payload]() { Record(*payload); });
            // Leaves the copy captured by the queued lambda as the last owner, so the weak pointer
            // now follows the item's lifetime.
            payload.reset();
            EXPECT_FALSE(watch.expired()); // the queued item holds it
        }
        // Expiry proves the queue destroyed the item itself and did not merely skip running it.
        EXPECT_TRUE(watch.expired());
        QtTestApp::ProcessPosted();
        EXPECT_TRUE(m_order.empty());
    }

    using QObjectQueueDeathTest = QObjectQueueTest;

    // The first child dies inside the second thread's Push, before the join returns. The expected
    // texts are the failed conditions: the current-thread check and the test that the function is
    // not empty.
    TEST_F(QObjectQueueDeathTest, UseOffTheOwningThreadOrAnEmptyItemIsFatal)
    {
        EXPECT_EXIT(
            {
                QObjectQueue queue;
                std::thread other([&]() { queue.Push(Item(1)); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        EXPECT_EXIT(
            {
                QObjectQueue queue;
                queue.Push(boost::function<void()>());
            },
            testing::KilledBySignal(SIGTERM), FatalText("fn"));
    }
}
