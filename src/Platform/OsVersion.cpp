/*
 * Describes the running operating system from what uname reports. OsVersionReader::Instance asks
 * the kernel once and keeps the parsed result; a newly built OsVersion starts from that result and
 * then applies the OS type override, if one is set. The static IsOS questions build such an object
 * on each call, so they follow the override while the cached data stays as it was read.
 */
#include "Platform/OsVersion.h"

#include <atomic>

#include <sys/utsname.h>

#include "Platform/OsVersionTestSeam.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

namespace Platform
{
    namespace
    {
        const char* const c_thinOsName = "DellThinOS";
        const char* const c_thinClientHostPrefix = "ThinClient";

        bool StartsWith(const std::string& text, const char* prefix)
        {
            // compare clips the range to the length of the text, so a shorter text is simply
            // unequal: "Thin" does not start with "ThinClient".
            return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
        }

        boost::optional<UnameText> ReadUname()
        {
            utsname data{};
            if (::uname(&data) != 0)
                return boost::none;
            return UnameText{data.sysname, data.nodename, data.release, data.version, data.machine};
        }

        // One matching mark is enough: a host named "ThinClient07" gives osDellThin even when the
        // system name is "Linux". Without a match the answer is osLinux, whatever the system name
        // says.
        OsVersionInfo::OsType DetectOsType(const UnameText& uname)
        {
            if (uname.m_sysName == c_thinOsName)
                return OsVersionInfo::osDellThin;
            if (StartsWith(uname.m_version, c_thinOsName))
                return OsVersionInfo::osDellThin;
            if (StartsWith(uname.m_nodeName, c_thinClientHostPrefix))
                return OsVersionInfo::osDellThin;
            return OsVersionInfo::osLinux;
        }

        OsVersionInfo::Arch DetectArch(const std::string& machine)
        {
            // Matches are exact and case-sensitive; "aarch64", for example, ends as archOther.
            if (machine == "x86_64")
                return OsVersionInfo::archX86_64;
            if (machine == "amd64")
                return OsVersionInfo::archAmd64;
            if (machine == "x86")
                return OsVersionInfo::archX86;
            return OsVersionInfo::archOther;
        }

        // The OS type a test pretends to run on; c_noOverride in product code.
        constexpr int c_noOverride = -1;
        std::atomic<int> g_osTypeOverride{c_noOverride};

        // The process-wide description, made by the start-up run.
        OsVersion* g_pOsVersion = nullptr;
        const Utils::DelayInit g_osVersionInit(g_pOsVersion, 0);
    }

    OsVersionReader::OsVersionReader() : OsVersionReader(ReadUname())
    {
    }

    OsVersionReader::OsVersionReader(const boost::optional<UnameText>& uname)
    {
        // When uname failed, the members keep their default values.
        if (!uname)
            return;

        m_osType = DetectOsType(*uname);
        m_is64Bit = (uname->m_machine == "x86_64" || uname->m_machine == "amd64");
        m_arch = DetectArch(uname->m_machine);
        m_description = Utils::LocaleStringToUnicode(uname->m_version);
        m_release = Utils::LocaleStringToUnicode(uname->m_release);
        m_hostName = Utils::LocaleStringToUnicode(uname->m_nodeName);
    }

    const OsVersionReader& OsVersionReader::Instance()
    {
        // Initialised once even when several threads make the first call together. A host name
        // changed later is not picked up.
        static const OsVersionReader reader;
        return reader;
    }

    OsVersion::OsVersion() : OsVersionInfo(OsVersionReader::Instance())
    {
        // Relaxed: the override is set before the code under test runs and orders nothing else.
        const int overridden = g_osTypeOverride.load(std::memory_order_relaxed);
        // Only the type is replaced; architecture, release and host name remain those of the real
        // machine.
        if (overridden != c_noOverride)
            m_osType = static_cast<OsType>(overridden);
    }

    OsVersion::ScopedOsTypeOverride::ScopedOsTypeOverride(OsVersionInfo::OsType osType)
        : m_previous(g_osTypeOverride.exchange(osType, std::memory_order_relaxed))
    {
    }

    OsVersion::ScopedOsTypeOverride::~ScopedOsTypeOverride()
    {
        // Restores the value found at construction, so nested overrides must end in reverse order:
        // osMac set inside osWindows goes back to osWindows, and then to c_noOverride.
        g_osTypeOverride.store(m_previous, std::memory_order_relaxed);
    }

    bool OsVersion::IsOSWin()
    {
        // Asks a fresh object rather than g_pOsVersion, so an override set after start-up takes
        // effect.
        return OsVersion().m_osType == osWindows;
    }

    bool OsVersion::IsOSX()
    {
        return OsVersion().m_osType == osMac;
    }

    bool OsVersion::IsOSLinux()
    {
        return OsVersion().m_osType == osLinux;
    }

    bool OsVersion::IsOSDellThin()
    {
        return OsVersion().m_osType == osDellThin;
    }

    std::wstring OsVersion::VersionString() const
    {
        // An m_major of 5 and an m_minor of 10 give "5.10".
        return LexicalCast<std::wstring>(m_major) + L"." + LexicalCast<std::wstring>(m_minor);
    }
}
