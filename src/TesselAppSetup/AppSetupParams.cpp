/*
 * Holds the start-up parameters and enforces that the mode and its optional extra fit together.
 * Each public constructor first screens the mode for its own family, then AssertInvalidState
 * checks the finished object, and the copy constructor repeats that last check. The getters assert
 * the mode before they open the optional, so a caller must know the mode before asking for its
 * extra.
 */
#include "TesselAppSetup/AppSetupParams.h"

#include "ESS/Assert.h"

namespace TesselAppSetup
{
    using AppUtils::TesselAppMode;

    namespace
    {
        bool IsVdiMode(TesselAppMode mode)
        {
            return mode == TesselAppMode::VdiModule || mode == TesselAppMode::VdiModuleLodestar;
        }

        // Checked before the fields are made, so that a wrong mode is reported as such.
        TesselAppMode VdiOnly(TesselAppMode mode)
        {
            // Runs in the initialiser list, ahead of the constructor body, so a wrong mode halts
            // with this short text and not with the long invariant.
            if (!IsVdiMode(mode))
                ESS_HALT("IsVdi()");
            return mode;
        }

        TesselAppMode NotVdi(TesselAppMode mode)
        {
            if (IsVdiMode(mode))
                ESS_HALT("!IsVdi()");
            return mode;
        }
    }

    AppSetupParams::AppSetupParams(const std::wstring& configPath, const std::wstring& companyName,
                                   const std::wstring& appName, TesselAppMode mode, const VdiMode& vdiMode,
                                   const boost::filesystem::path& dir)
        : m_configPath(configPath), m_appDataName(), m_companyName(companyName), m_appName(appName), m_dirPath(dir),
          m_appMode(VdiOnly(mode)), m_bridgeType(), m_vdiMode(vdiMode)
    {
        AssertInvalidState();
    }

    // NotVdi lets both Softphone and Bridge through; whether the bridge type suits the mode is
    // settled in the body. Softphone with a bridge type, or Bridge without one, halts there.
    AppSetupParams::AppSetupParams(const std::wstring& configPath, const std::wstring& appDataName, TesselAppMode mode,
                                   const boost::optional<BridgeType>& bridgeType, const boost::filesystem::path& dir)
        : m_configPath(configPath), m_appDataName(appDataName), m_companyName(), m_appName(), m_dirPath(dir),
          m_appMode(NotVdi(mode)), m_bridgeType(bridgeType), m_vdiMode()
    {
        AssertInvalidState();
    }

    // The fields are listed by hand, so a new field must be added here too, or a copy would
    // silently carry its default value.
    AppSetupParams::AppSetupParams(const AppSetupParams& other)
        : m_configPath(other.m_configPath), m_appDataName(other.m_appDataName), m_companyName(other.m_companyName),
          m_appName(other.m_appName), m_dirPath(other.m_dirPath), m_appMode(other.m_appMode),
          m_bridgeType(other.m_bridgeType), m_vdiMode(other.m_vdiMode)
    {
        AssertInvalidState();
    }

    bool AppSetupParams::IsVdi() const
    {
        return IsVdiMode(m_appMode);
    }

    BridgeType AppSetupParams::GetBridgeType() const
    {
        ESS_ASSERT(m_appMode == TesselAppMode::Bridge);
        ESS_ASSERT(m_bridgeType);
        return *m_bridgeType;
    }

    VdiMode AppSetupParams::GetVdiMode() const
    {
        ESS_ASSERT(IsVdi());
        ESS_ASSERT(m_vdiMode);
        return *m_vdiMode;
    }

    void AppSetupParams::AssertInvalidState() const
    {
        // Exactly one alternative can hold, since each names a different mode. Bridge with
        // boost::none for its type fails all three, and so does a mode that none of them names.
        const bool valid = (m_appMode == TesselAppMode::Softphone && !m_bridgeType && !m_vdiMode) ||
                           (m_appMode == TesselAppMode::Bridge && m_bridgeType && !m_vdiMode) ||
                           (IsVdi() && m_vdiMode && !m_bridgeType);
        if (!valid)
            ESS_HALT("( m_appMode == TesselAppMode::Softphone && !m_bridgeType && !m_vdiMode ) || "
                     "( m_appMode == TesselAppMode::Bridge && m_bridgeType && !m_vdiMode ) || "
                     "( IsVdi() && m_vdiMode && !m_bridgeType )");
    }
}
