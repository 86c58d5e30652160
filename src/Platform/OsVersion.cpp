#include "Platform/OsVersion.h"

#include <sys/utsname.h>

#include "Utils/DelayInit.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringConv.h"

namespace Platform
{
    namespace
    {
        const char* const c_thinOsName = "DellThinOS";
        const char* const c_thinClientHostPrefix = "ThinClient";

        bool StartsWith(const std::string& text, const char* prefix)
        {
            return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
        }

        boost::optional<UnameText> ReadUname()
        {
            utsname data{};
            if (::uname(&data) != 0)
                return boost::none;
            return UnameText{data.sysname, data.nodename, data.release, data.version, data.machine};
        }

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
            if (machine == "x86_64")
                return OsVersionInfo::archX86_64;
            if (machine == "amd64")
                return OsVersionInfo::archAmd64;
            if (machine == "x86")
                return OsVersionInfo::archX86;
            return OsVersionInfo::archOther;
        }

        // The process-wide description, made by the start-up run.
        OsVersion* g_pOsVersion = nullptr;
        const Utils::DelayInit g_osVersionInit(g_pOsVersion, 0);
    }

    OsVersionReader::OsVersionReader() : OsVersionReader(ReadUname())
    {
    }

    OsVersionReader::OsVersionReader(const boost::optional<UnameText>& uname)
    {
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
        static const OsVersionReader reader;
        return reader;
    }

    OsVersion::OsVersion() : OsVersionInfo(OsVersionReader::Instance())
    {
    }

    bool OsVersion::IsOSWin()
    {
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
        return LexicalCast<std::wstring>(m_major) + L"." + LexicalCast<std::wstring>(m_minor);
    }
}
