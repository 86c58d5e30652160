#include "Platform/UserNamespace.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Support/InNamespaces.h"
#include "Support/ScopedTempDir.h"

namespace UserNamespaceTests
{
    namespace
    {
        using Platform::detail::LeavesOutRootAndOverflow;

        struct MapCase
        {
            const char* name;
            std::string uidMap;
            std::uint32_t rootShownAs; // the owner of a file of the system's root, there
            bool leavesOut;            // root shows as 65534, and no user at 65534 is mapped
        };

        void PrintTo(const MapCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        // As the kernel writes the lines: numbers right-aligned in 10 places.
        const MapCase c_mapCases[] = {
            {"the initial namespace", "         0          0 4294967295\n", 0, false},
            {"its user alone (unshare --map-current-user)", "      1000       1000          1\n", 65534, true},
            {"its user as root (unshare -r)", "         0       1000          1\n", 65534, true},
            {"the system's root mapped to another uid", "      1000          0          1\n", 1000, false},
            {"nested, its parent's root mapped, not the system's (bwrap --dev)", "      1000          0          1\n",
             65534, true},
            {"root inside a range", "         0          0      65536\n", 0, false},
            {"the system's root mapped at nobody", "     65534          0          1\n", 65534, false},
            {"subordinate users through nobody (rootless containers)",
             "         0       1000          1\n         1     100000      65536\n", 65534, false},
            {"subordinate users below nobody", "         0       1000          1\n         1     100000      65533\n",
             65534, true},
            {"a range that ends just before nobody", "     65000     100000        534\n", 65534, true},
            {"a range that starts at nobody", "     65534     100000          1\n", 65534, false},
            {"the last line without a newline", "      1000       1000          1", 65534, true},
            {"single blanks", "1000 1000 1\n", 65534, true},
            {"nobody mapped yet", "", 65534, false},
            {"a count of 0", "      1000       1000          0\n", 65534, false},
            {"a field missing", "      1000       1000\n", 65534, false},
            {"a field too many", "      1000       1000          1 1\n", 65534, false},
            {"not a number", "      1000       10x0          1\n", 65534, false},
            {"negative", "      1000      -1000          1\n", 65534, false},
            {"past 32 bits", "      1000 4294967296          1\n", 65534, false},
            {"an empty line between", "      1000       1000          1\n\n      2000       2000          1\n",
             65534, false},
        };

        class UidMapTest : public testing::TestWithParam<MapCase>
        {
        };

        TEST_P(UidMapTest, TellsANamespaceThatLeavesOutRootAndOverflow)
        {
            const MapCase& c = GetParam();
            EXPECT_EQ(c.leavesOut, LeavesOutRootAndOverflow(c.uidMap, c.rootShownAs, 65534));
        }

        INSTANTIATE_TEST_SUITE_P(Maps, UidMapTest, testing::ValuesIn(c_mapCases));

        // Set in the copy of this program that runs in namespaces of its own.
        const char c_mountedOverVar[] = "SONVALE_TEST_OVERFLOW_SETTING_MOUNTED_OVER";

        // A regular file at the setting's name, of an owner that shows as the
        // overflow uid there and holding that uid, would say that the system's
        // root is not mapped; it says nothing of what is.
        TEST(UserNamespaceTest, FileMountedOverTheOverflowUidSettingTellsNothing)
        {
            const char c_setting[] = "/proc/sys/kernel/overflowuid";
            if (std::getenv(c_mountedOverVar) == nullptr)
            {
                // Root's namespace maps root alone, so nobody's file shows
                // as nobody's; in another user's, root's file does.
                const ScopedTempDir scratch;
                std::string shown = "/etc/passwd";
                if (::geteuid() == 0)
                {
                    shown = (scratch.Path() / "overflowuid").string();
                    ScopedTempDir::WriteFile(shown, "65534\n");
                    ASSERT_EQ(0, ::chown(shown.c_str(), 65534, 65534));
                }
                TestSupport::RunInNamespaces("-rm", "mount --bind " + shown + " " + c_setting,
                                             {std::string(c_mountedOverVar) + "=1"});
                return;
            }
            struct stat st{};
            struct statfs fsInfo{};
            ASSERT_EQ(0, ::stat(c_setting, &st));
            ASSERT_EQ(0, ::statfs(c_setting, &fsInfo));
            ASSERT_EQ(65534u, st.st_uid);
            ASSERT_NE(PROC_SUPER_MAGIC, fsInfo.f_type);
            EXPECT_FALSE(Platform::IsUnmappedOwnerWithoutRoot(65534));
        }
    }
}
