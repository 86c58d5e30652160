/*
 * Pins the texts DriveInfo produces, both the name of a type value and the one-line summary of a
 * drive.
 */
#include <string>

#include <gtest/gtest.h>

#include "Platform/DriveInfo.h"

namespace
{
    using Platform::DriveInfo;

    TEST(DriveInfoTest, TypeNamesCoverSingleBitsOnly)
    {
        // 3 combines the bits 1 and 2, and 32 is one bit past the last named type; both fall back
        // to Unknown, as 0 does.
        const std::pair<unsigned, const wchar_t*> cases[] = {
            {1, L"Removable"}, {2, L"Fixed"},   {4, L"Remote"},  {8, L"CD-Rom"},
            {16, L"RAM"},      {0, L"Unknown"}, {3, L"Unknown"}, {32, L"Unknown"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, DriveInfo::TypeToString(static_cast<DriveInfo::Type>(c.first))) << c.first;
    }

    TEST(DriveInfoTest, TextShowsSizesWithBinaryPrefixes)
    {
        DriveInfo drive;
        drive.m_name = L"/dev/sda1";
        drive.m_type = DriveInfo::dtFixed;
        drive.m_totalSize = 1073741824;
        // 1536 / 1024 gives 1.5K, and 1073741824 is 1024 cubed, hence 1.0G.
        drive.m_freeSize = 1536;
        EXPECT_EQ(L"Drive /dev/sda1 Fixed, total space: 1.0G, free space: 1.5K, available: 1.5K", drive.ToString());

        // One below 1024, so the number is printed whole and without a suffix.
        drive.m_freeSize = 1023;
        drive.m_type = static_cast<DriveInfo::Type>(3);
        EXPECT_EQ(L"Drive /dev/sda1 Unknown, total space: 1.0G, free space: 1023, available: 1023", drive.ToString());
    }
}
