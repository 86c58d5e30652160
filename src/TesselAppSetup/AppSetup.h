#pragma once

// The process's application set-up: what kind of application runs and where
// it lives. Built once at start-up from AppSetupParams (AppSetupInstance.h),
// it gives the resource router its roots, loads the brand in Softphone and
// Bridge modes, lays out the folders (AppUtils::AppPaths, its ToString()
// written to the fallback debug log) and answers a few settings that the
// configuration may override and the brand otherwise supplies.
//
//     const auto& setup = TesselAppSetup::AppSetupInstance();
//     const boost::filesystem::path data = setup.Paths().DataPath();
//     const TesselAppSetup::AppLogProfile profile = setup.GetLogProfile();
//
// The VDI modes (the plug-in's) load no brand; an accessor that falls back to
// the brand there is fatal ("m_brandConfig"), so give its option a value.
//
// Ownership: never destroyed. Threads: made on the start-up thread before
// other framework threads run, read without locks afterwards; the log profile
// is computed once, under the one-time initialisation of its first call.
//
// Failures: errors of the resource router, the brand and the paths leave the
// constructor; a platform server record that is not "A" or "A=B" throws
// BadPlatformServerRecord; a boolean option that is not a boolean throws
// BadLexicalCast. Fatal: see the accessors.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppUtils/AppPaths.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "QmMeta/SmartEnum.h"
#include "TesselAppSetup/AppSetupParams.h"
#include "Utils/Base/ComparableT.h"

namespace Brand
{
    class BrandConfig;
    class BrandItem;
}

namespace TesselAppSetup
{
    // How the platform's TLS certificates are checked.
    class SslValidationMode : public Utils::ComparableT<SslValidationMode>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(SslValidationMode, (Disabled, 0), (Forced, 1), (Default, 2))
    };

    // The log housekeeping limits the logging set-up applies.
    struct AppLogProfile
    {
        std::int32_t MaxLogsFiles;        // log files kept
        std::int32_t MaxLogsSizeMb;       // their total size budget
        std::int32_t MinDiskSpaceToLogMb; // free space at or below which no log file is written; 0: no floor

        // "MaxLogsFiles = <n>\nMaxLogsSizeMb = <n>\nMinDiskSpaceToLogMb = <n>"
        std::wstring ToString() const;
    };

    class AppSetup
    {
    public:
        using PlatformServers = std::vector<std::pair<std::string, std::string>>;

        // A platform server record that is neither "A" nor "A=B".
        class BadPlatformServerRecord : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        explicit AppSetup(const AppSetupParams& params);
        ~AppSetup();

        AppSetup(const AppSetup&) = delete;
        AppSetup& operator=(const AppSetup&) = delete;

        const AppSetupParams& Params() const { return m_params; }
        const AppUtils::AppPaths& Paths() const { return *m_paths; }

        // True in Softphone and Bridge modes.
        bool BrandConfigAvailable() const;
        // Fatal when there is none ("m_brandConfig").
        const ::Brand::BrandConfig& BrandConfig() const
        {
            ESS_ASSERT(m_brandConfig);
            return *m_brandConfig;
        }
        ::Brand::BrandConfig& BrandConfig()
        {
            ESS_ASSERT(m_brandConfig);
            return *m_brandConfig;
        }

        // The number stored under the shortcut in the option QuickDial, or empty.
        std::string QuickDial(const std::string& shortcut) const;

        // The option PlatformServer, else the current brand's URLPlatformServer:
        // records split at ";", each "A" (the pair A, A) or "A=B", blanks trimmed,
        // in record order.
        PlatformServers GetPlatformServersList() const;
        // The first server of the list; an empty list is fatal ("vecUrls.size() > 0").
        std::string GetDefaultPlatformServer() const;

        // Each from its option when that is not empty, else from the current brand.
        bool SyncLanguages() const;
        bool DataCollectionEnabled() const;
        std::string UrlUpdateServer() const;
        // The path, and whether it came from the configuration.
        std::pair<std::wstring, bool> DataCollectionPath() const;

        // The option PlatformSslCertValidationMode; Default when it is no name.
        SslValidationMode GetSslValidationMode() const;

        // Computed at the first call and kept unchanged for the process's life.
        AppLogProfile GetLogProfile() const;

    private:
        void LoadResourceRouter() const;
        void LoadBrand();
        void LoadPaths();
        // The brand's current brand; fatal without a brand.
        const ::Brand::BrandItem& CurrentBrand() const;

        const AppSetupParams m_params;
        std::unique_ptr<::Brand::BrandConfig> m_brandConfig; // none in the VDI modes
        std::unique_ptr<AppUtils::AppPaths> m_paths;
    };
}
