#pragma once

// What the application set-up is built from: the configuration file, the
// names of the data folders, the application's own folder and its mode.
//
// The mode decides which extra is set: a bridge type exactly in Bridge mode,
// a VDI mode exactly in the VDI modes, neither in Softphone mode. Every
// construction checks that; a broken combination is fatal (the invariant's
// text, from AssertInvalidState).
//
// A plain value; the owner serialises access.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AppUtils/TesselAppMode.h"
#include "TesselAppSetup/BridgeTypes.h"
#include "TesselAppSetup/VdiState.h"

namespace TesselAppSetup
{
    class AppSetupParams
    {
    public:
        // The VDI modes; another mode is fatal ("IsVdi()"). The data name stays empty.
        AppSetupParams(const std::wstring& configPath, const std::wstring& companyName, const std::wstring& appName,
                       AppUtils::TesselAppMode mode, const VdiMode& vdiMode, const boost::filesystem::path& dir);

        // Softphone and Bridge modes, whose folder names come from the brand;
        // a VDI mode is fatal ("!IsVdi()"). The bridge type is for Bridge mode only.
        AppSetupParams(const std::wstring& configPath, const std::wstring& appDataName, AppUtils::TesselAppMode mode,
                       const boost::optional<BridgeType>& bridgeType, const boost::filesystem::path& dir);

        AppSetupParams(const AppSetupParams& other);
        AppSetupParams& operator=(const AppSetupParams&) = delete;

        bool IsVdi() const;

        // Fatal outside Bridge mode ("m_appMode == TesselAppMode::Bridge").
        BridgeType GetBridgeType() const;
        // Fatal outside the VDI modes ("IsVdi()").
        VdiMode GetVdiMode() const;

        // Empty: "config.ini" in m_dirPath.
        const std::wstring m_configPath;
        // Empty: the same as the application name.
        const std::wstring m_appDataName;
        // Used as they are only in the VDI modes.
        const std::wstring m_companyName;
        const std::wstring m_appName;
        // The folder of the default configuration and the base of relative resource roots.
        const boost::filesystem::path m_dirPath;
        const AppUtils::TesselAppMode m_appMode;
        const boost::optional<BridgeType> m_bridgeType;
        const boost::optional<VdiMode> m_vdiMode;

    private:
        void AssertInvalidState() const;
    };
}
