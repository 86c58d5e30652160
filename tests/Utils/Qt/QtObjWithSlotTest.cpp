/*
 * Wraps a bound function in a QObject and checks that its slot runs the function when reached by a
 * string-based connection or by invokeMethod, and that an empty function ends the process once the
 * slot is called.
 */
#include <csignal>
#include <string>

#include <QObject>

#include <boost/bind/bind.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/Qt/QtObjWithSlot.h"

namespace
{
    struct Counter
    {
        void Inc() { ++m_count; }
        int m_count = 0;
    };

    TEST(QtObjWithSlotTest, SlotReachedBySignatureCallsTheFunction)
    {
        Counter counter;
        Utils::QtObjWithSlot receiver(boost::bind(&Counter::Inc, &counter));
        EXPECT_STREQ("Utils::QtObjWithSlot", receiver.metaObject()->className());

        QObject source;
        ASSERT_TRUE(QObject::connect(&source, SIGNAL(objectNameChanged(QString)), &receiver, SLOT(Slot())));
        // Both objects live on this thread, so the default connection calls the slot before
        // setObjectName returns, with no event loop.
        source.setObjectName("x");
        EXPECT_EQ(1, counter.m_count);

        ASSERT_TRUE(QMetaObject::invokeMethod(&receiver, "Slot"));
        EXPECT_EQ(2, counter.m_count);
    }

    TEST(QtObjWithSlotDeathTest, EmptyFunctionIsFatal)
    {
        EXPECT_EXIT(
            {
                Utils::QtObjWithSlot receiver{boost::function<void()>()};
                receiver.Slot();
            },
            testing::KilledBySignal(SIGTERM), testing::HasSubstr(">>>\nboost::bad_function_call\n<<<"));
    }
}
