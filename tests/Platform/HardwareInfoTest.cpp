/*
 * Feeds hand-written cpuinfo text to the parser and checks which "model name" line ends up as the
 * processor. A last test asks the running machine, where just the fixed texts can be predicted.
 */
#include <string>

#include <gtest/gtest.h>

#include "Platform/HardwareInfo.h"

namespace
{
    using Platform::ParseHardwareInformation;

    TEST(HardwareInfoTest, LastModelNameOfCpuInfoIsTheProcessor)
    {
        // Two processors with different names show that a later match replaces an earlier one; the
        // spaces around the second value must be trimmed.
        const std::string cpuInfo = "processor\t: 0\n"
                                    "vendor_id\t: GenuineIntel\n"
                                    "model name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\n"
                                    "\n"
                                    "processor\t: 1\n"
                                    "model name\t:   Second Model  \n"
                                    "flags\t\t: fpu vme\n";
        const Platform::HardwareInformation info = ParseHardwareInformation(cpuInfo);
        EXPECT_EQ(L"Second Model", info.m_processor);
        EXPECT_EQ(L"", info.m_reserved2);
        EXPECT_EQ(L"not implemented", info.m_reserved3);
        EXPECT_EQ(L"not implemented", info.m_reserved4);
        EXPECT_EQ(L"", info.m_reserved5);
    }

    TEST(HardwareInfoTest, OnlyLinesWithExactlyOneColonCount)
    {
        // In the first two rows the second line would replace A if it counted, so A surviving
        // proves that it was skipped. In the UTF-8 row the bytes D0 90 decode to the single
        // character U+0410.
        const std::pair<const char*, const wchar_t*> cases[] = {
            {"model name : A\nmodel name : B:C\n", L"A"}, // two colons: ignored even for the key
            {"model name : A\nmodel name\n", L"A"},       // no colon: ignored
            {"model name:\n", L""},                       // present but empty
            {"  model name  :  Cortex \r\n", L"Cortex"},  // white space around both pieces
            {"Model Name : X\n", L""},                    // keys compare exactly
            {"model name : \xD0\x90RM\n", L"\x0410RM"},   // UTF-8 value
            {"", L""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, ParseHardwareInformation(c.first).m_processor) << c.first;
    }

    TEST(HardwareInfoTest, ThisMachineGivesTheFixedTexts)
    {
        // The processor is not compared, since its text depends on the hardware.
        const Platform::HardwareInformation info = Platform::GetHardwareInformation();
        EXPECT_EQ(L"not implemented", info.m_reserved3);
        EXPECT_EQ(L"not implemented", info.m_reserved4);
    }
}
