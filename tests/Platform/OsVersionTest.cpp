/*
 * Checks how OsVersionReader derives the system type, architecture, word size and texts from what
 * uname reports. Some tests give the reader a UnameText, made by Linux() and then altered in
 * chosen fields, or an empty optional in place of a failed uname call. Others use the process-wide
 * reader from Instance() and compare it with the OsVersion object and its static queries, so their
 * results depend on the machine that runs them.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/OsVersion.h"

namespace
{
    using Platform::OsVersionInfo;
    using Platform::OsVersionReader;
    using Platform::UnameText;

    // The baseline for the altered cases. The fields are system name, node name, release, version
    // and machine, in that order; none of them carries a Dell ThinOS mark, so a test can add one
    // mark at a time.
    UnameText Linux()
    {
        return UnameText{"Linux", "build-host", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", "x86_64"};
    }

    TEST(OsVersionTest, OrdinaryLinuxKernelIsDescribed)
    {
        const OsVersionReader reader(Linux());
        EXPECT_EQ(OsVersionInfo::osLinux, reader.m_osType);
        EXPECT_EQ(OsVersionInfo::archX86_64, reader.m_arch);
        EXPECT_TRUE(reader.m_is64Bit);
        // The description comes from the version field of uname, not from the release, and both
        // are widened to std::wstring.
        EXPECT_EQ(L"#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", reader.m_description);
        EXPECT_EQ(L"6.1.0-18-amd64", reader.m_release);
        EXPECT_EQ(L"build-host", reader.m_hostName);
        // The release text is not split into numbers: "6.1.0-18-amd64" leaves major and minor at
        // 0, not 6 and 1.
        EXPECT_EQ(0, reader.m_major);
        EXPECT_EQ(0, reader.m_minor);
        EXPECT_EQ(0, reader.m_reservedInt1);
        EXPECT_EQ(0, reader.m_reservedInt2);
        EXPECT_TRUE(reader.m_reservedText1.empty());
        EXPECT_TRUE(reader.m_reservedText2.empty());
    }

    TEST(OsVersionTest, DellThinOsIsRecognisedByAnyOfItsThreeMarks)
    {
        struct Case
        {
            const char* what;
            UnameText uname;
            OsVersionInfo::OsType expected;
        };
        UnameText sysName = Linux();
        sysName.m_sysName = "DellThinOS";
        // Neither this node name nor the unchanged version carries a mark, so the system name
        // alone has to decide.
        sysName.m_nodeName = "desk-1";
        UnameText version = Linux();
        version.m_version = "DellThinOS 9.1.3129";
        UnameText node = Linux();
        node.m_nodeName = "ThinClient-7F3A";
        UnameText shortNode = Linux();
        shortNode.m_nodeName = "Thin"; // the whole prefix is needed
        UnameText caseNode = Linux();
        caseNode.m_nodeName = "thinclient-1"; // case-sensitive
        UnameText sysNamePrefix = Linux();
        sysNamePrefix.m_sysName = "DellThinOSX"; // the system name must match exactly
        UnameText versionInside = Linux();
        versionInside.m_version = "#1 DellThinOS"; // the version must begin with it

        // The first three rows carry one mark each. The last four come close to a mark and must
        // stay osLinux, which pins down exact match for the system name and a case-sensitive
        // prefix match for version and node name.
        const Case cases[] = {
            {"system name", sysName, OsVersionInfo::osDellThin},
            {"version prefix", version, OsVersionInfo::osDellThin},
            {"node prefix", node, OsVersionInfo::osDellThin},
            {"short node", shortNode, OsVersionInfo::osLinux},
            {"node case", caseNode, OsVersionInfo::osLinux},
            {"system name prefix", sysNamePrefix, OsVersionInfo::osLinux},
            {"version inside", versionInside, OsVersionInfo::osLinux},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.expected, OsVersionReader(c.uname).m_osType) << c.what;
    }

    TEST(OsVersionTest, MachineNameGivesArchitectureAndWordSize)
    {
        struct Case
        {
            const char* machine;
            OsVersionInfo::Arch arch;
            bool is64;
        };
        // Names are compared exactly, so "X86_64" is not "x86_64". Among these names only x86_64
        // and amd64 set m_is64Bit; every name that falls to archOther leaves it false, aarch64
        // included.
        const Case cases[] = {
            {"x86_64", OsVersionInfo::archX86_64, true}, {"amd64", OsVersionInfo::archAmd64, true},
            {"x86", OsVersionInfo::archX86, false},      {"aarch64", OsVersionInfo::archOther, false},
            {"i686", OsVersionInfo::archOther, false},   {"X86_64", OsVersionInfo::archOther, false},
        };
        for (const Case& c : cases)
        {
            UnameText uname = Linux();
            uname.m_machine = c.machine;
            const OsVersionReader reader(uname);
            EXPECT_EQ(c.arch, reader.m_arch) << c.machine;
            EXPECT_EQ(c.is64, reader.m_is64Bit) << c.machine;
        }
    }

    TEST(OsVersionTest, FailedUnameKeepsTheDefaults)
    {
        // An empty optional stands for a failed uname call. Its defaults are not those of an
        // unknown machine name: m_is64Bit is true here, while "i686" gives archOther with false.
        const OsVersionReader reader{boost::optional<UnameText>()};
        EXPECT_EQ(OsVersionInfo::osLinux, reader.m_osType);
        EXPECT_EQ(OsVersionInfo::archOther, reader.m_arch);
        EXPECT_TRUE(reader.m_is64Bit);
        EXPECT_EQ(L"Unsupported version", reader.m_description);
        EXPECT_EQ(L"Unk", reader.m_release);
        EXPECT_TRUE(reader.m_hostName.empty());
    }

    TEST(OsVersionTest, ProcessReadingIsSharedAndAnswersTheOsTests)
    {
        const Platform::OsVersion version;
        const OsVersionReader& reader = OsVersionReader::Instance();
        EXPECT_EQ(reader.m_osType, version.m_osType);
        EXPECT_EQ(reader.m_description, version.m_description);
        // Agrees with m_major and m_minor, which stay 0 whatever the kernel release is.
        EXPECT_EQ(L"0.0", version.VersionString());

        EXPECT_FALSE(Platform::OsVersion::IsOSWin());
        EXPECT_FALSE(Platform::OsVersion::IsOSX());
        // Which of the two holds depends on the machine running the test, so only "exactly one of
        // them" can be demanded here; the next line ties the answer to the reader.
        EXPECT_NE(Platform::OsVersion::IsOSLinux(), Platform::OsVersion::IsOSDellThin());
        EXPECT_EQ(reader.m_osType == OsVersionInfo::osDellThin, Platform::OsVersion::IsOSDellThin());
    }

    TEST(OsVersionTest, FirstUseFromManyThreadsMakesOneReader)
    {
        // Sized before the threads start and never resized. Each thread writes only the element of
        // its own index, and the elements are read after the joins, so no lock is needed.
        std::vector<const OsVersionReader*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i]() { seen[i] = &OsVersionReader::Instance(); });
        for (std::thread& t : threads)
            t.join();
        for (const OsVersionReader* p : seen)
            EXPECT_EQ(&OsVersionReader::Instance(), p);
    }
}
