/*
 * Works out the application's folder layout and makes the folders on disk. The constructor does
 * the disk work: it picks a root by mode, narrows it by company and application, fixes m_basePath
 * and then creates what the mode needs. The accessors afterwards only join names onto m_basePath
 * and touch no disk. The mode also decides whether a folder that cannot be made stops construction
 * or is passed over.
 */
#include "AppUtils/AppPaths.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <QThread>

#include "AppUtils/AppPathsTestSeam.h"
#include "Platform/Directories.h"
#include "Platform/OsVersion.h"
#include "Utils/Files/Path.h"

namespace AppUtils
{
    namespace
    {
        namespace fs = boost::filesystem;

        const char* const c_thinOsRoot = "/compat/linux/var/log/virerororoduva/";
        const char* const c_thinOsLodestarRoot = "/compat/linux/var/log/rovudevevavu/";

        const int c_createAttempts = 3;
        const unsigned long c_createRetryPauseMs = 50;

        // Set only by tests; see AppPathsTestSeam.h.
        fs::path& ThinOsRootPrefix()
        {
            // A function-local static exists from its first use, so it does not depend on
            // initialisation order between source files. The reference lets ScopedThinOsRootPrefix
            // replace the value in place.
            static fs::path prefix;
            return prefix;
        }

        // Both the constructor's strictness and CanWorkWithoutWritingToDisk rest on this one test,
        // so they cannot disagree.
        bool IsTolerant(TesselAppMode mode)
        {
            return mode == TesselAppMode::VdiModule || mode == TesselAppMode::VdiModuleLodestar;
        }

        // A tolerant call gives up silently: a VDI module keeps working
        // without its folders.
        void CheckAndCreatePath(const fs::path& path, bool strict)
        {
            // Thrown for tolerant callers too: strict governs only creation failures.
            if (path.empty())
                throw std::runtime_error("Path is empty.");

            for (int attempt = 1; attempt <= c_createAttempts; ++attempt)
            {
                boost::system::error_code ec;
                // A failed look-up is not final: creation is still tried, and only its own error
                // is judged below.
                if (fs::exists(path, ec) && !ec)
                    return;
                ec.clear();
                fs::create_directories(path, ec);
                if (!ec)
                    return;
                // Only the last failure of a strict call throws. A tolerant call pauses after each
                // of its three failures, about 150 ms in all per folder, and then returns as if it
                // had succeeded.
                if (strict && attempt == c_createAttempts)
                {
                    throw std::runtime_error(fmt::format("Unable to create path \"{}\" with error {} \"{}\"",
                                                         path.string(), ec.value(), ec.message()));
                }
                QThread::msleep(c_createRetryPauseMs);
            }
        }

        [[noreturn]] void ThrowIncorrectMode()
        {
            throw std::runtime_error("Incorrect running mode.");
        }
    }

    boost::optional<fs::path> GetOSSpecificRootAppDataDirectory(TesselAppMode mode)
    {
        if (!Platform::OsVersion::IsOSDellThin())
            return boost::none;
        const fs::path root(mode == TesselAppMode::VdiModuleLodestar ? c_thinOsLodestarRoot : c_thinOsRoot);
        const fs::path& prefix = ThinOsRootPrefix();
        // The rooted text has to be appended to the prefix; a join with the rules of
        // std::filesystem would discard the prefix and yield the real root.
        return prefix.empty() ? root : prefix / root;
    }

    // The old prefix is copied before the body overwrites it, so nested objects restore correctly
    // when destroyed in reverse order.
    ScopedThinOsRootPrefix::ScopedThinOsRootPrefix(const fs::path& prefix) : m_previous(ThinOsRootPrefix())
    {
        ThinOsRootPrefix() = prefix;
    }

    ScopedThinOsRootPrefix::~ScopedThinOsRootPrefix()
    {
        ThinOsRootPrefix() = m_previous;
    }

    AppPaths::AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                       TesselAppMode mode, const std::wstring& subFolder)
        : m_mode(mode), m_subFolder(subFolder)
    {
        const bool strict = !IsTolerant(mode);

        // Reads m_mode, which the initialiser list has already set.
        fs::path root = RootAppDataDirectory();
        if (root.empty())
            throw std::runtime_error("Unable to obtain user's path");

        m_companyName = PrepareFileName(companyName);
        if (!m_companyName.empty())
            root /= m_companyName;
        CheckAndCreatePath(root, strict);

        m_appName = PrepareFileName(appName);
        m_appDataName = PrepareFileName(appDataName);
        // The cleaned names are compared, so "My-App" and "MyApp" count as equal and give one
        // folder level instead of two.
        if (m_appName != m_appDataName)
        {
            root /= m_appName;
            CheckAndCreatePath(root, strict);
        }

        // A leading colon marks an explicit folder: ":/srv/data" gives "/srv/data". A lone ":"
        // leaves this empty and takes the ordinary branch, where the cleaned data name is empty
        // too and the base is root itself.
        const std::wstring explicitPath = (!appDataName.empty() && appDataName[0] == L':') ? appDataName.substr(1)
                                                                                            : std::wstring();
        if (!explicitPath.empty())
        {
            // The explicit folder replaces root entirely, although the folders above have been
            // made by now. The data name becomes its last component, "data" for "/srv/data", in
            // place of the cleaned "srvdata".
            m_basePath = Utils::WstringToPath(explicitPath);
            m_appDataName = Utils::PathToWstring(m_basePath.filename());
        }
        else
        {
            m_basePath = m_appDataName.empty() ? root : root / m_appDataName;
        }
        CheckAndCreatePath(m_basePath, strict);

        // DataPath builds on m_basePath, so this must come after it is set. Softphone is left out
        // because its data folder is the base folder just made.
        if (mode == TesselAppMode::Bridge || mode == TesselAppMode::VdiModule ||
            mode == TesselAppMode::VdiModuleLodestar)
            CheckAndCreatePath(DataPath(), strict);
    }

    std::wstring AppPaths::PrepareFileName(const std::wstring& name)
    {
        std::wstring res;
        for (const wchar_t c : name)
        {
            // Separators and dots are dropped, so a cleaned name cannot add a folder level or
            // climb to a parent: "../A-1" becomes "A1". A name without a permitted character
            // becomes empty.
            if (c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))
                res += c;
        }
        return res;
    }

    // The constructor calls this before m_basePath exists, so it may depend on the mode alone.
    fs::path AppPaths::RootAppDataDirectory() const
    {
        if (const auto root = GetOSSpecificRootAppDataDirectory(m_mode))
            return *root;
        return Platform::GetRootAppDataDirectory();
    }

    bool AppPaths::CanWorkWithoutWritingToDisk() const
    {
        return IsTolerant(m_mode);
    }

    fs::path AppPaths::DataPath() const
    {
        // There is no default label; a value outside the enumerators falls out of the switch to
        // the throw below.
        switch (m_mode)
        {
        case TesselAppMode::Softphone:
            return m_basePath;
        case TesselAppMode::Bridge:
            return BridgeAppDataPath();
        case TesselAppMode::VdiModule:
            return VdiAppDataPath();
        case TesselAppMode::VdiModuleLodestar:
            return VdiLodestarAppDataPath();
        }
        ThrowIncorrectMode();
    }

    fs::path AppPaths::ReportPath() const
    {
        switch (m_mode)
        {
        case TesselAppMode::Softphone:
            return MainAppReportPath();
        case TesselAppMode::Bridge:
        case TesselAppMode::VdiModule:
        case TesselAppMode::VdiModuleLodestar:
            return DataPath() / Constants::c_crashReports;
        }
        ThrowIncorrectMode();
    }

    fs::path AppPaths::MainAppReportPath() const
    {
        return m_basePath / Constants::c_crashReports;
    }

    // The sub-folder is this instance's own even when its mode is not Bridge; the two VDI paths
    // below behave alike.
    fs::path AppPaths::BridgeAppDataPath() const
    {
        return ModeDataPath(Constants::c_bridge);
    }

    fs::path AppPaths::BridgeAppReportPath() const
    {
        return BridgeAppDataPath() / Constants::c_crashReports;
    }

    fs::path AppPaths::VdiAppDataPath() const
    {
        return ModeDataPath(Constants::c_vdi);
    }

    fs::path AppPaths::VdiAppReportPath() const
    {
        return VdiAppDataPath() / Constants::c_crashReports;
    }

    fs::path AppPaths::VdiLodestarAppDataPath() const
    {
        return ModeDataPath(Constants::c_vdiLodestar);
    }

    fs::path AppPaths::VdiLodestarAppReportPath() const
    {
        return VdiLodestarAppDataPath() / Constants::c_crashReports;
    }

    std::wstring AppPaths::ToString() const
    {
        return fmt::format(L"mode: {}\ncompanyName: {}\nappName: {}\nappDataName: {}\ndataPath: {}\nreportPath: {}\n",
                           AppUtils::ToString(m_mode), m_companyName, m_appName, m_appDataName,
                           Utils::PathToWstring(DataPath()), Utils::PathToWstring(ReportPath()));
    }

    // With base "/d/App", folder "Bridge" and sub-folder "s1" the result is "/d/App/Bridge/s1".
    // The sub-folder is joined as given, without PrepareFileName, so it may span several levels.
    fs::path AppPaths::ModeDataPath(const wchar_t* modeFolder) const
    {
        fs::path res = m_basePath / modeFolder;
        if (!m_subFolder.empty())
            res /= Utils::WstringToPath(m_subFolder);
        return res;
    }
}
