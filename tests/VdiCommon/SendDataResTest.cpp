/*
 * Checks SendDataRes against a table of four names and numbers, in both directions, and that an
 * index past the table ends the process.
 */
#include "VdiCommon/SendDataRes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/FatalText.h"

namespace SendDataResTests
{
    namespace
    {
        using VdiCommon::SendDataRes;

        struct NamedValue
        {
            std::string name;
            int value;
        };

        const std::vector<NamedValue> c_table = {{"Failed", 0}, {"Ok", 1}, {"TryLater", 2}, {"RemoteNotReady", 3}};

        TEST(SendDataResTest, EachNameConvertsToItsValueAndBack)
        {
            for (const NamedValue& entry : c_table)
            {
                SCOPED_TRACE(entry.name);
                // Start elsewhere in the table, so a conversion that does nothing shows.
                SendDataRes byName(entry.value == 3 ? SendDataRes::Failed : SendDataRes::RemoteNotReady);
                ASSERT_TRUE(byName.FromString(entry.name, true));
                EXPECT_EQ(entry.value, byName.CastToInt());

                // The starting value differs from the target: for "Ok" (1) it is RemoteNotReady
                // (3), and for entry 3 it is Failed (0).
                SendDataRes byValue(entry.value == 3 ? SendDataRes::Failed : SendDataRes::RemoteNotReady);
                ASSERT_TRUE(byValue.FromInt(entry.value, true));
                EXPECT_EQ(entry.name, byValue.ToString());
                EXPECT_EQ(byName, byValue);
            }
        }

        TEST(SendDataResDeathTest, IndexFourIsFatal)
        {
            SendDataRes res(SendDataRes::Ok);
            // The table covers 0 to 3, so 4 is the first index out of range. The call runs in a
            // child process.
            EXPECT_DEATH(res.SetValueIndex(4), FatalText("RawInfo().IsValidIndex(val)"));
        }
    }
}
