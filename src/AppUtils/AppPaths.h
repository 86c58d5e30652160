#pragma once

// Where the application keeps its data and crash reports, decided once per
// process from the mode, three names and a mode-specific sub-folder, with the
// folders made on construction.
//
//     root    = the user's generic data folder (Dell ThinOS: a fixed root)
//     base    = root [/ company] [/ application, when it differs from the
//               data name] [/ data name], or an explicit ":<folder>" data name
//     data    = base (Softphone) or base / mode folder [/ sub-folder]
//     reports = data / "CrashReports" (Softphone: base / "CrashReports")
//
// For the plug-in (VdiModule, empty names, "Citrix") the data folder is
// <root>/QmSpVdiModule/Citrix. Joins are the file-system path's "/" (a
// separator only where the left side lacks one). Paths and names convert as
// UTF-8 whatever the process locale (Utils/Path.h).
//
// Ownership: the application set-up makes the one instance and keeps it; it
// is immutable and never copied. Threads: made on the start-up thread, read
// from any thread afterwards.
//
// Failures: the constructor throws std::runtime_error when the root is empty
// ("Unable to obtain user's path") and, in Softphone and Bridge modes only,
// when a folder cannot be made after three tries ("Unable to create path
// ..."); the VDI modes go on without it. DataPath and ReportPath throw
// std::runtime_error("Incorrect running mode.") for a mode outside the four.
// Fatal: ToString with such a mode (Utils::AppExit, "bad value").

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AppUtils/TesselAppMode.h"

namespace AppUtils
{
    namespace Constants
    {
        // Folder names of the layout.
        constexpr const wchar_t* c_bridge = L"Bridge";
        constexpr const wchar_t* c_vdi = L"QmSpVdiModule";
        constexpr const wchar_t* c_vdiLodestar = L"QmAppVdiModule";
        constexpr const wchar_t* c_crashReports = L"CrashReports";
    }

    // The fixed root of the mode on Dell ThinOS; nothing on other systems.
    boost::optional<boost::filesystem::path> GetOSSpecificRootAppDataDirectory(TesselAppMode mode);

    class AppPaths
    {
    public:
        // Makes the root, the company and application folders, the base
        // folder and, except in Softphone mode, the data folder.
        AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                 TesselAppMode mode, const std::wstring& subFolder);

        AppPaths(const AppPaths&) = delete;
        AppPaths& operator=(const AppPaths&) = delete;

        // Only blanks, ASCII digits and ASCII letters are kept, nothing else changed.
        static std::wstring PrepareFileName(const std::wstring& name);

        // The Dell ThinOS root of the mode, else the user's generic data folder.
        boost::filesystem::path RootAppDataDirectory() const;

        bool CanWorkWithoutWritingToDisk() const;

        boost::filesystem::path DataPath() const;
        boost::filesystem::path ReportPath() const;

        // The same folders for a given mode, whatever the current one.
        boost::filesystem::path MainAppReportPath() const;
        boost::filesystem::path BridgeAppDataPath() const;
        boost::filesystem::path BridgeAppReportPath() const;
        boost::filesystem::path VdiAppDataPath() const;
        boost::filesystem::path VdiAppReportPath() const;
        boost::filesystem::path VdiLodestarAppDataPath() const;
        boost::filesystem::path VdiLodestarAppReportPath() const;

        // "mode: ...\ncompanyName: ...\nappName: ...\nappDataName: ...\ndataPath: ...\nreportPath: ...\n"
        std::wstring ToString() const;

    private:
        boost::filesystem::path ModeDataPath(const wchar_t* modeFolder) const;

        boost::filesystem::path m_basePath;
        const TesselAppMode m_mode;
        std::wstring m_companyName;
        std::wstring m_appName;
        std::wstring m_appDataName;
        const std::wstring m_subFolder;
    };
}
