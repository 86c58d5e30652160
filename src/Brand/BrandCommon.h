#pragma once

// The settings of the brand file's section "Common", shared by all brands.
//
// Failures: no "Common" section throws Utils::IniFile::SectionNotFound.
// Fatal: an empty "AnalyticsId" ("AnalyticsId for branding is not set"), an
// empty client id or secret of the running system.

#include <string>

#include <boost/function.hpp>

namespace Utils
{
    class QtIniFile;
}

namespace Brand
{
    struct BrandCommon
    {
        using TSubstFn = boost::function<std::wstring(const std::wstring&)>;

        // subst replaces placeholders in the defaults ("<ProgramAlias>" for
        // an empty "AppPath"). The client id and secret come from the "Mac"
        // keys on macOS and from the "Win" keys on every other system.
        void Load(const Utils::QtIniFile& file, const TSubstFn& subst);

        std::wstring m_appPath;
        std::wstring m_appDataPath;
        std::string m_analyticsId;
        std::string m_defaultBrandId;
        std::string m_initialCallingCode;
        std::string m_gAuthData;
        std::string m_printerDriverName;
        std::string m_jabraAppKey;
        std::string m_jabraAppGuid;
        std::string m_clientId;
        std::string m_clientSecret;
    };
} // namespace Brand
