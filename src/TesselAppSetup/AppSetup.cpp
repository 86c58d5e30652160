/*
 * Builds the application set-up in three dependent steps and then answers settings from it.
 * Construction turns the configured resource roots into the router's list, finds and loads the
 * brand through that router where the mode has one, and lays out the folders from the brand's
 * names or the parameters'. The later accessors read the configuration at each call and turn to
 * the brand only when the option is empty. The log profile is the exception: it is worked out once
 * from platform defaults and positive options.
 */
#include "TesselAppSetup/AppSetup.h"

#include <QFile>
#include <QFileInfo>

#include <fmt/xchar.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/ResourcesRouter.h"
#include "Brand/BrandConfig.h"
#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Platform/OsVersion.h"
#include "TesselAppSetup/BridgeUtils.h"
#include "TesselAppSetup/VdiUtils.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Files/Path.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"
#include "Utils/Text/StringUtils.h"

namespace TesselAppSetup
{
    using AppUtils::TesselAppMode;

    namespace
    {
        const AppUtils::AppConfig& Cfg()
        {
            return AppUtils::AppConfigInstance();
        }

        QString ToQString(const boost::filesystem::path& path)
        {
            return QFile::decodeName(path.c_str());
        }

        // Picks the mode's own folder name for AppPaths; an empty string means the mode, or its
        // inactive variant, has none.
        std::wstring SubFolder(const AppSetupParams& params)
        {
            switch (params.m_appMode)
            {
            case TesselAppMode::Bridge:
            {
                const BridgeType type = params.GetBridgeType();
                // None has to be caught here, because GetBridgeRelativePathByType asserts on it.
                return type == BridgeType::None ? std::wstring() : BridgePaths::GetBridgeRelativePathByType(type);
            }
            case TesselAppMode::VdiModule:
            case TesselAppMode::VdiModuleLodestar:
            {
                const VdiMode mode = params.GetVdiMode();
                if (mode == VdiMode::NonActive)
                    return std::wstring();
                // The other desktop application's module keeps its VMware data
                // under "Universal" on Windows and Linux; Dell ThinOS is a system
                // of its own here and keeps the channel's name.
                if (params.m_appMode == TesselAppMode::VdiModuleLodestar && mode == VdiMode::VMware &&
                    (Platform::OsVersion::IsOSWin() || Platform::OsVersion::IsOSLinux()))
                    return L"Universal";
                return VdiPaths::GetVdiRelativePathByType(mode);
            }
            default:
                return std::wstring();
            }
        }

        bool ToBool(const std::string& text)
        {
            return LexicalCast<bool>(text);
        }

        AppLogProfile ComputeLogProfile()
        {
            // The numbers follow the field order: files, total megabytes, free megabytes. ThinOS
            // gets the much smaller size budget and is the one platform with a default free-space
            // floor.
            AppLogProfile profile =
                Platform::OsVersion::IsOSDellThin() ? AppLogProfile{20, 60, 512} : AppLogProfile{20, 750, 0};
            // Only a positive option replaces a default. With a size option of 100 and the others
            // 0, a desktop system gets 20, 100, 0; for the same reason an option of 0 leaves the
            // 512 MB floor on ThinOS in place.
            const auto apply = [](std::int32_t& field, std::int32_t value)
            {
                if (value > 0)
                    field = value;
            };
            apply(profile.MaxLogsFiles, Cfg().m_maxLogsFiles.Value());
            apply(profile.MaxLogsSizeMb, Cfg().m_maxLogsSizeMb.Value());
            apply(profile.MinDiskSpaceToLogMb, Cfg().m_minDiskSpaceToLogMb.Value());
            return profile;
        }
    }

    std::wstring AppLogProfile::ToString() const
    {
        return fmt::format(L"MaxLogsFiles = {}\nMaxLogsSizeMb = {}\nMinDiskSpaceToLogMb = {}", MaxLogsFiles,
                           MaxLogsSizeMb, MinDiskSpaceToLogMb);
    }

    // The order matters: LoadBrand looks up its file through the router that LoadResourceRouter
    // initialises, and LoadPaths takes the folder names from the loaded brand. In a mode without a
    // brand LoadPaths must not touch BrandConfig(), which would assert.
    AppSetup::AppSetup(const AppSetupParams& params) : m_params(params)
    {
        LoadResourceRouter();
        if (BrandConfigAvailable())
            LoadBrand();
        LoadPaths();
    }

    // Defined here, where BrandConfig is a complete type: the header only forward-declares it, and
    // unique_ptr needs the full type to delete it.
    AppSetup::~AppSetup() = default;

    void AppSetup::LoadResourceRouter() const
    {
        std::vector<std::string> pieces;
        Utils::Split(pieces, Cfg().m_resourcesPaths.Value(), std::string(";"), false);

        std::vector<Utils::Path> roots;
        for (const std::string& piece : pieces)
        {
            // Blanks go before the path is judged, since a leading one would make an absolute root
            // look relative. With m_dirPath "/opt/app", the option "res; /usr/share/x" gives
            // "/opt/app/res" and "/usr/share/x", in that order.
            const boost::filesystem::path root(Utils::TrimBlanks(piece));
            // Resource roots (":/...") are not relative for QFileInfo.
            if (QFileInfo(ToQString(root)).isRelative())
                roots.emplace_back(m_params.m_dirPath / root);
            else
                roots.emplace_back(root);
        }
        AppUtils::ResourcesRouter::Initialize(roots);
    }

    void AppSetup::LoadBrand()
    {
        using Router = AppUtils::ResourcesRouter;
        const Utils::Path path = Router::Instance().GetPath("brand.ini", Router::PathFilter::Any);
        // Checked before the brand is parsed, so a missing file stops the start with its own
        // message instead of surfacing as an error of BrandConfig.
        if (!QFileInfo(ToQString(path.GetPath())).exists())
            ESS_HALT("path.Exists() && \"Brand config file does not exist\"");
        m_brandConfig = std::make_unique<::Brand::BrandConfig>(Utils::PathToWstring(path.GetPath()));
    }

    // A VDI mode takes company and application name from the parameters, the other modes from the
    // brand, where the company is the value its substitution function gives for the placeholder.
    // The data name falls back to the application name chosen just before, so it must be settled
    // last.
    void AppSetup::LoadPaths()
    {
        const bool vdi = m_params.IsVdi();
        const std::wstring company = vdi ? m_params.m_companyName : BrandConfig().GetSubstFunc()(L"<CompanyName>");
        const std::wstring appName = vdi ? m_params.m_appName : BrandConfig().GetCommon().m_appDataPath;
        const std::wstring appDataName = m_params.m_appDataName.empty() ? appName : m_params.m_appDataName;

        m_paths = std::make_unique<AppUtils::AppPaths>(company, appName, appDataName, m_params.m_appMode,
                                                       SubFolder(m_params));
        Utils::DebugLogFile::Write(m_paths->ToString(), false);
    }

    bool AppSetup::BrandConfigAvailable() const
    {
        return m_params.m_appMode == TesselAppMode::Softphone || m_params.m_appMode == TesselAppMode::Bridge;
    }

    const ::Brand::BrandItem& AppSetup::CurrentBrand() const
    {
        return BrandConfig().GetBrand();
    }

    std::string AppSetup::QuickDial(const std::string& shortcut) const
    {
        const AppUtils::AppConfig::StringMap& map = Cfg().m_quickDial.Value();
        const auto it = map.find(shortcut);
        return it == map.end() ? std::string() : it->second;
    }

    AppSetup::PlatformServers AppSetup::GetPlatformServersList() const
    {
        const std::string& option = Cfg().m_platformServer.Value();
        const std::string text = option.empty() ? CurrentBrand().m_urlPlatformServer : option;

        std::vector<std::string> records;
        Utils::Split(records, text, std::string(";"), false);
        PlatformServers servers;
        for (const std::string& record : records)
        {
            // A record may hold "=" once, as the separator. "a.example=b.example; c.example" gives
            // the pairs (a.example, b.example) and (c.example, c.example), while "a=b=c" splits
            // into three parts and throws, which discards the records already collected.
            std::vector<std::string> parts;
            Utils::Split(parts, record, std::string("="), false);
            if (parts.size() == 1)
                servers.emplace_back(Utils::TrimBlanks(parts[0]), Utils::TrimBlanks(parts[0]));
            else if (parts.size() == 2)
                servers.emplace_back(Utils::TrimBlanks(parts[0]), Utils::TrimBlanks(parts[1]));
            else
                ESS_THROW(BadPlatformServerRecord, L"Incorrect platform url record in config/brand");
        }
        return servers;
    }

    std::string AppSetup::GetDefaultPlatformServer() const
    {
        const PlatformServers vecUrls = GetPlatformServersList();
        ESS_ASSERT(vecUrls.size() > 0);
        // Gives the left side of the first record: for "A=B" that is A, not B.
        return vecUrls.front().first;
    }

    bool AppSetup::SyncLanguages() const
    {
        const std::string& option = Cfg().m_syncLanguages.Value();
        // The conditional evaluates one side only: an option that is set never reaches
        // CurrentBrand(), which keeps this usable without a brand, and ToBool never sees an empty
        // text.
        return option.empty() ? CurrentBrand().m_syncLanguages : ToBool(option);
    }

    bool AppSetup::DataCollectionEnabled() const
    {
        const std::string& option = Cfg().m_dataCollectionEnabled.Value();
        return option.empty() ? CurrentBrand().m_dataCollectionEnabled : ToBool(option);
    }

    std::string AppSetup::UrlUpdateServer() const
    {
        const std::string& option = Cfg().m_urlUpdateServer.Value();
        return option.empty() ? CurrentBrand().m_urlUpdateServer : option;
    }

    std::pair<std::wstring, bool> AppSetup::DataCollectionPath() const
    {
        const std::string& option = Cfg().m_dataCollectionPath.Value();
        // The flag lets the caller tell a configured path from the brand's, as the text alone does
        // not show its source.
        if (option.empty())
            return {Utils::Utf8ToWstring(CurrentBrand().m_dataCollectionPath), false};
        return {Utils::Utf8ToWstring(option), true};
    }

    SslValidationMode AppSetup::GetSslValidationMode() const
    {
        SslValidationMode mode(SslValidationMode::Default);
        // An option that names no mode makes FromString return false; Default is then assigned
        // again, so the result does not depend on what the failed call left in mode.
        if (!mode.FromString(Cfg().m_platformSslCertValidationMode.Value(), false))
            mode = SslValidationMode::Default;
        return mode;
    }

    AppLogProfile AppSetup::GetLogProfile() const
    {
        static const AppLogProfile g_profile = ComputeLogProfile();
        return g_profile;
    }
}
