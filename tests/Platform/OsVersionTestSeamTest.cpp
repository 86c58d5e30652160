/*
 * Checks ScopedOsTypeOverride, which makes OsVersion objects and the static queries report a
 * chosen system type for as long as it lives. Detected() reads the type from the shared
 * OsVersionReader; this is the value that must be back once the last override is gone. Overrides
 * nest, so the end of an inner one brings back the outer type and not the detected one.
 */
#include "Platform/OsVersionTestSeam.h"

#include <gtest/gtest.h>

namespace
{
    using Platform::OsVersion;
    using Platform::OsVersionInfo;

    OsVersionInfo::OsType Detected()
    {
        return Platform::OsVersionReader::Instance().m_osType;
    }

    TEST(OsVersionTestSeam, QueriesFollowTheOverriddenType)
    {
        // Each row sets one flag only, so a query that also answers true for a second type fails.
        const struct
        {
            OsVersionInfo::OsType type;
            bool isWin, isMac, isLinux, isThin;
        } cases[] = {
            {OsVersionInfo::osWindows, true, false, false, false},
            {OsVersionInfo::osMac, false, true, false, false},
            {OsVersionInfo::osLinux, false, false, true, false},
            {OsVersionInfo::osDellThin, false, false, false, true},
        };
        for (const auto& c : cases)
        {
            // It needs a name: an unnamed temporary would end at the semicolon, before the checks.
            // It goes out of scope with each pass, so the rows do not nest.
            const OsVersion::ScopedOsTypeOverride scoped(c.type);
            EXPECT_EQ(OsVersion().m_osType, c.type);
            EXPECT_EQ(OsVersion::IsOSWin(), c.isWin) << c.type;
            EXPECT_EQ(OsVersion::IsOSX(), c.isMac) << c.type;
            EXPECT_EQ(OsVersion::IsOSLinux(), c.isLinux) << c.type;
            EXPECT_EQ(OsVersion::IsOSDellThin(), c.isThin) << c.type;
            // Only the type changes.
            EXPECT_EQ(OsVersion().m_description, Platform::OsVersionReader::Instance().m_description);
        }
        EXPECT_EQ(OsVersion().m_osType, Detected());
    }

    TEST(OsVersionTestSeam, NestedOverridesPutBackTheTypeBeforeThem)
    {
        {
            const OsVersion::ScopedOsTypeOverride outer(OsVersionInfo::osDellThin);
            {
                const OsVersion::ScopedOsTypeOverride inner(OsVersionInfo::osWindows);
                EXPECT_TRUE(OsVersion::IsOSWin());
            }
            EXPECT_TRUE(OsVersion::IsOSDellThin());
        }
        EXPECT_EQ(OsVersion().m_osType, Detected());
    }
}
