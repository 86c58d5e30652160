/*
 * Wraps QDateTime values in QtDateTime and checks the Date and Time parts taken from them. Three
 * states are kept apart: a valid value, a held but invalid one whose parts are null, and a null
 * wrapper whose parts are fatal to ask for.
 */
#include <csignal>

#include <QDateTime>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Time/QtDateTime.h"

namespace
{
    namespace QtDateTimeCases
    {
        using Utils::QtDateTime;

        TEST(QtDateTimeTest, PartsComeFromTheHeldValue)
        {
            const QtDateTime dt(QDateTime(QDate(2024, 3, 5), QTime(13, 5, 9, 7)));
            EXPECT_FALSE(dt.IsNull());
            EXPECT_EQ("2024-03-05", dt.GetDate().ToString("yyyy-MM-dd"));
            EXPECT_EQ("13:05:09.007", dt.GetTime().ToString("HH:mm:ss.zzz"));
            EXPECT_EQ(0, dt.GetDate().Compare(Utils::Date(2024, 3, 5)));
            EXPECT_EQ(0, dt.GetTime().Compare(Utils::Time(13, 5, 9, 7)));
        }

        TEST(QtDateTimeTest, PartsQtHoldsOutOfRangeComeOutNull)
        {
            // Wrapping an invalid QDateTime still counts as holding a value, so callers must test
            // the parts as well as the wrapper.
            const QtDateTime invalid{QDateTime()};
            EXPECT_FALSE(invalid.IsNull());
            EXPECT_TRUE(invalid.GetDate().IsNull());
            EXPECT_TRUE(invalid.GetTime().IsNull());

            // Years beyond 16 bits wrap; the date stays a valid one.
            const QtDateTime far(QDateTime(QDate(70000, 1, 1), QTime(0, 0)));
            // The wrapped year is 4464.
            EXPECT_EQ(70000 - 65536, far.GetDate().Year());
            EXPECT_TRUE(far.GetDate().IsValid());
        }

        TEST(QtDateTimeFatalTest, NullHasNoParts)
        {
            EXPECT_TRUE(QtDateTime().IsNull());
            // EXPECT_EXIT runs the statement in a child process, so the SIGTERM does not end the
            // test run.
            EXPECT_EXIT(QtDateTime().GetDate(), testing::KilledBySignal(SIGTERM), FatalText("!IsNull()"));
            EXPECT_EXIT(QtDateTime().GetTime(), testing::KilledBySignal(SIGTERM), FatalText("!IsNull()"));
        }
    }
}
