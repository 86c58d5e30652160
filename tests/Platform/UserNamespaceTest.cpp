#include "Platform/UserNamespace.h"

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace UserNamespaceTests
{
    namespace
    {
        using Platform::detail::MapsNeitherRootNorOverflow;

        struct MapCase
        {
            const char* name;
            std::string uidMap;
            bool neither; // maps neither the parent's root nor a user at 65534
        };

        void PrintTo(const MapCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        // As the kernel writes the lines: numbers right-aligned in 10 places.
        const MapCase c_mapCases[] = {
            {"the initial namespace", "         0          0 4294967295\n", false},
            {"its user alone (unshare --map-current-user)", "      1000       1000          1\n", true},
            {"its user as root (unshare -r)", "         0       1000          1\n", true},
            {"root mapped to another uid", "      1000          0          1\n", false},
            {"root inside a range", "         0          0      65536\n", false},
            {"subordinate users through nobody (rootless containers)",
             "         0       1000          1\n         1     100000      65536\n", false},
            {"subordinate users below nobody", "         0       1000          1\n         1     100000      65533\n",
             true},
            {"a range that ends just before nobody", "     65000     100000        534\n", true},
            {"a range that starts at nobody", "     65534     100000          1\n", false},
            {"the last line without a newline", "      1000       1000          1", true},
            {"single blanks", "1000 1000 1\n", true},
            {"nobody mapped yet", "", false},
            {"a count of 0", "      1000       1000          0\n", false},
            {"a field missing", "      1000       1000\n", false},
            {"a field too many", "      1000       1000          1 1\n", false},
            {"not a number", "      1000       10x0          1\n", false},
            {"negative", "      1000      -1000          1\n", false},
            {"past 32 bits", "      1000 4294967296          1\n", false},
            {"an empty line between", "      1000       1000          1\n\n      2000       2000          1\n",
             false},
        };

        class UidMapTest : public testing::TestWithParam<MapCase>
        {
        };

        TEST_P(UidMapTest, TellsANamespaceThatMapsNeitherRootNorOverflow)
        {
            const MapCase& c = GetParam();
            EXPECT_EQ(c.neither, MapsNeitherRootNorOverflow(c.uidMap, 65534));
        }

        INSTANTIATE_TEST_SUITE_P(Maps, UidMapTest, testing::ValuesIn(c_mapCases));
    }
}
