/*
 * Copies one section of the brand file into plain fields, filling gaps with defaults on the way.
 * The two paths are settled in order, because the data path may borrow the finished application
 * path. Values the program cannot run without end in a fatal check when empty.
 */
#include "Brand/BrandCommon.h"

#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/StringConv.h"

namespace Brand
{
    void BrandCommon::Load(const Utils::QtIniFile& file, const TSubstFn& subst)
    {
        static const std::string c_sectionCommon = "Common";

        const Utils::IniFileSection* pSection = file.SectionByName(c_sectionCommon);
        if (pSection == nullptr)
            file.ThrowSectionNotFound(c_sectionCommon);
        const Utils::IniFileSection& section = *pSection;

        // The default is empty too, so a missing item and an item without a value take the same
        // fallback below.
        m_appPath = Utils::LocaleStringToUnicode(section.GetItemValue("AppPath", ""));
        m_appDataPath = Utils::LocaleStringToUnicode(section.GetItemValue("AppDataPath", ""));
        if (m_appPath.empty())
            m_appPath = subst(L"<ProgramAlias>");
        if (m_appDataPath.empty())
            m_appDataPath = m_appPath;

        m_analyticsId = section.GetItemValue("AnalyticsId", "");
        if (m_analyticsId.empty())
            ESS_HALT("AnalyticsId for branding is not set");

        m_defaultBrandId = section.GetItemValue("DefaultBrandId", "");
        m_initialCallingCode = section.GetItemValue("InitialCallingCode", "1");
        m_gAuthData = section.GetItemValue("GAuthData", "");
        m_printerDriverName = section.GetItemValue("PrinterDriverName", "Quillmate Internet Fax");
        m_jabraAppKey = section.GetItemValue("JabraAppKey", "");
        m_jabraAppGuid = section.GetItemValue("JabraAppGuid", "");

        // Only the running system's pair is read and checked; a missing pair of the other system
        // goes unnoticed.
        const bool mac = Platform::OsVersion::IsOSX();
        m_clientId = section.GetItemValue(mac ? "ClientIdMac" : "ClientIdWin", "");
        m_clientSecret = section.GetItemValue(mac ? "ClientSecretMac" : "ClientSecretWin", "");
        ESS_ASSERT(!m_clientId.empty());
        ESS_ASSERT(!m_clientSecret.empty());
    }
} // namespace Brand
