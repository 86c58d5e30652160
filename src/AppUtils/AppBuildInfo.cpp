/*
 * Gives the application's version, build origin and display names as text, drawn from one build
 * record taken at construction and from the platform's translations. The version joined with the
 * revision is the form AppVersion parses; the constructor checks it at once, so a malformed one
 * stops the program there and not at some later call of Version.
 */
#include "AppUtils/AppBuildInfo.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Platform/PlatformServices.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"

namespace AppUtils
{
    AppVersion::AppVersion(const std::string& text)
    {
        std::vector<std::string> pieces;
        Utils::Split(pieces, text, std::string("."), false);
        // Too few or too many parts throw before any number is stored.
        if (pieces.size() != m_numbers.size())
            ESS_THROW(ESS::Exception, L"Bad parsed size!");
        for (std::size_t i = 0; i < pieces.size(); ++i)
            m_numbers[i] = LexicalCast<std::uint64_t>(pieces[i]);
    }

    void CheckAppVersion(const std::string& devVersion)
    {
        try
        {
            // Built only for its checks and dropped again; a failure becomes a halt that names the
            // text and the reason.
            AppVersion{devVersion};
        }
        catch (const std::exception& e)
        {
            ESS_HALT(fmt::format("Can't parse app version '{}'; {}", devVersion, e.what()));
        }
    }

    std::string BuildEnvText(const BuildInfo& info)
    {
        // Build number 0 marks a developer build. Job "app", number 42 and host "h1" give
        // "CI:app.42@h1"; with number 0 they give "Dev:app@h1".
        if (info.ciBuildNumber != 0)
            return fmt::format("CI:{}.{}@{}", info.ciJobPath, info.ciBuildNumber, info.buildHost);
        return fmt::format("Dev:{}@{}", info.ciJobPath, info.buildHost);
    }

    std::string JenkinsUrlText(const BuildInfo& info)
    {
        if (info.ciBuildNumber == 0 || info.ciJobPath.empty())
            return std::string();
        // Server "srv/", job "app" and number 42 give "srv/job/app/42/". No slash is put after the
        // server, so its text has to end with one.
        return fmt::format("{}job/{}/{}/", info.ciServerUrl, info.ciJobPath, info.ciBuildNumber);
    }

    AppBuildInfo::AppBuildInfo() : m_info(std::make_shared<const BuildInfo>(CurrentBuildInfo()))
    {
        // m_info is already set here, and DevVersion reads it.
        CheckAppVersion(DevVersion());
    }

    std::string AppBuildInfo::UserVersion() const
    {
        return m_info->version;
    }

    std::string AppBuildInfo::AppRevision() const
    {
        return std::to_string(m_info->revision);
    }

    std::string AppBuildInfo::DevVersion() const
    {
        // Version "3.2.1" and revision 4567 give "3.2.1.4567", so the version text must have one
        // part fewer than AppVersion holds.
        return UserVersion() + "." + AppRevision();
    }

    AppVersion AppBuildInfo::Version() const
    {
        return AppVersion(DevVersion());
    }

    std::string AppBuildInfo::Timestamp() const
    {
        return m_info->compileDate + " " + m_info->compileTime;
    }

    bool AppBuildInfo::IsCiBuild() const
    {
        return m_info->ciBuildNumber != 0;
    }

    std::string AppBuildInfo::BuildEnv() const
    {
        return BuildEnvText(*m_info);
    }

    std::string AppBuildInfo::JenkinsUrl() const
    {
        return JenkinsUrlText(*m_info);
    }

    std::string AppBuildInfo::GetFullBuildInfo(bool translated) const
    {
        // The flag changes only the program and brand names; the rest of the line is the same in
        // any language.
        const std::string name =
            translated ? Utils::UnicodeToLocaleString(Platform::tr("<ProgramName>")) : m_info->appDisplayName;
        const std::string brand =
            translated ? Utils::UnicodeToLocaleString(Platform::tr("<BrandName>")) : m_info->brandName;
        return fmt::format("{} (Brand: {}) ver. {} (build {} {}; git {} {})", name, brand, DevVersion(), Timestamp(),
                           BuildEnv(), m_info->branch, m_info->commitId);
    }

    std::wstring AppBuildInfo::AppName() const
    {
        return Platform::tr("<ProgramName>");
    }

    std::wstring AppBuildInfo::FullAppName() const
    {
        return Platform::tr("<ProgramName>");
    }

    std::wstring AppBuildInfo::AppBrand() const
    {
        return Platform::tr("<BrandName>");
    }

    std::wstring AppBuildInfo::AppAlias() const
    {
        return Platform::tr("<ProgramAlias>");
    }
}
