#pragma once

// Which operating system the process runs on, read once per process from the
// kernel's uname data. Dell ThinOS thin clients count as their own OS type,
// not as Linux; this platform produces only osLinux or osDellThin.
//
//     if (Platform::OsVersion::IsOSDellThin()) ...
//
// Ownership: one OsVersionReader per process (a function-local static, made
// on first use and destroyed at exit); every OsVersion is a copy of its
// record. A process-wide OsVersion is also created by the start-up run
// (deferred initialisation, priority 0), so the kernel is asked during start-up.
//
// Threads: any thread; the reader is made under the thread-safe initialisation
// of function-local statics and only read afterwards.
//
// Nothing here is fatal; a failing uname leaves the defaults (Linux,
// "Unsupported version", "Unk").
//
// Tests may pretend to run on another OS type with ScopedOsTypeOverride
// (OsVersionTestSeam.h); product code never does.

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace Platform
{
    struct OsVersionInfo
    {
        enum OsType : std::int32_t
        {
            osWindows = 0,
            osMac = 1,
            osLinux = 3,
            osDellThin = 4,
        };

        enum Arch : std::int32_t
        {
            archOther = 0,
            archAmd64 = 1,
            archX86_64 = 4,
            archX86 = 5,
        };

        OsType m_osType = osLinux;
        Arch m_arch = archOther;
        std::int32_t m_major = 0;
        std::int32_t m_minor = 0;
        std::int32_t m_reservedInt1 = 0; // not used on this platform
        std::int32_t m_reservedInt2 = 0; // not used on this platform
        bool m_is64Bit = true;
        std::wstring m_description = L"Unsupported version"; // the kernel's version string
        std::wstring m_release = L"Unk";                     // the kernel's release string
        std::wstring m_reservedText1;                        // empty on this platform
        std::wstring m_reservedText2;                        // empty on this platform
        std::wstring m_hostName;                             // the kernel's node name
    };

    // The five uname fields as the kernel gives them (locale's 8-bit encoding).
    struct UnameText
    {
        std::string m_sysName;
        std::string m_nodeName;
        std::string m_release;
        std::string m_version;
        std::string m_machine;
    };

    class OsVersionReader : public OsVersionInfo
    {
    public:
        // Asks the kernel (uname).
        OsVersionReader();
        // From given fields; none: as when uname fails.
        explicit OsVersionReader(const boost::optional<UnameText>& uname);

        // The process's reader, made on first use.
        static const OsVersionReader& Instance();
    };

    class OsVersion : public OsVersionInfo
    {
    public:
        // For tests only; see OsVersionTestSeam.h.
        class ScopedOsTypeOverride;

        // A copy of the process's reading (its OS type replaced while a test
        // override lives).
        OsVersion();

        static bool IsOSWin();
        static bool IsOSX();
        static bool IsOSLinux();
        static bool IsOSDellThin();

        // "<major>.<minor>": "0.0" on this platform.
        std::wstring VersionString() const;
    };
}
