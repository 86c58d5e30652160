#include "TesselAppSetup/AppSetupParams.h"

#include <string>

#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "TesselAppSetup/AppSetup.h"
#include "TesselAppSetup/BridgeUtils.h"
#include "TesselAppSetup/VdiUtils.h"

namespace
{
    using AppUtils::TesselAppMode;
    using TesselAppSetup::AppSetupParams;
    using TesselAppSetup::BridgeType;
    using TesselAppSetup::VdiMode;

    const char* const c_invariant = "( m_appMode == TesselAppMode::Softphone && !m_bridgeType && !m_vdiMode ) || "
                                    "( m_appMode == TesselAppMode::Bridge && m_bridgeType && !m_vdiMode ) || "
                                    "( IsVdi() && m_vdiMode && !m_bridgeType )";

    const boost::filesystem::path c_dir("/opt/app");

    TEST(AppSetupParamsDeathTest, ModeAndItsExtraMustMatch)
    {
        EXPECT_DEATH(AppSetupParams(L"", L"", L"", TesselAppMode::Softphone, VdiMode::Citrix, c_dir),
                     FatalText("IsVdi()"));
        EXPECT_DEATH(AppSetupParams(L"", L"", L"", TesselAppMode::Bridge, VdiMode::Citrix, c_dir),
                     FatalText("IsVdi()"));
        EXPECT_DEATH(AppSetupParams(L"", L"", TesselAppMode::VdiModuleLodestar, boost::none, c_dir),
                     FatalText("!IsVdi()"));
        EXPECT_DEATH(AppSetupParams(L"", L"", TesselAppMode::Bridge, boost::none, c_dir), FatalText(c_invariant));
        EXPECT_DEATH(AppSetupParams(L"", L"", TesselAppMode::Softphone, BridgeType(BridgeType::Mapi32), c_dir),
                     FatalText(c_invariant));
    }

    TEST(AppSetupParamsDeathTest, OnlyItsOwnModeHasTheExtra)
    {
        const AppSetupParams vdi(L"config.ini", L"Acme", L"Phone", TesselAppMode::VdiModule, VdiMode::VMware, c_dir);
        const AppSetupParams bridge(L"", L"Data", TesselAppMode::Bridge, BridgeType(BridgeType::Mapi64), c_dir);
        const AppSetupParams softphone(L"", L"", TesselAppMode::Softphone, boost::none, c_dir);
        EXPECT_EQ(vdi.GetVdiMode(), VdiMode::VMware);
        EXPECT_EQ(AppSetupParams(bridge).GetBridgeType(), BridgeType::Mapi64);

        EXPECT_DEATH(vdi.GetBridgeType(), FatalText("m_appMode == TesselAppMode::Bridge"));
        EXPECT_DEATH(softphone.GetBridgeType(), FatalText("m_appMode == TesselAppMode::Bridge"));
        EXPECT_DEATH(bridge.GetVdiMode(), FatalText("IsVdi()"));
    }

    TEST(AppSetupEnums, NamesAreFolderNames)
    {
        const struct
        {
            BridgeType::EnumType type;
            int value;
            std::wstring name;
        } bridges[] = {{BridgeType::SpRestarter, 1, L"SpRestarter"},
                       {BridgeType::Mapi32, 2, L"Mapi32"},
                       {BridgeType::Mapi64, 3, L"Mapi64"},
                       {BridgeType::PlantronicsHeadset, 4, L"PlantronicsHeadset"},
                       {BridgeType::JabraHeadset, 5, L"JabraHeadset"}};
        for (const auto& b : bridges)
        {
            EXPECT_EQ(BridgeType(b.type).CastToInt(), b.value);
            EXPECT_EQ(TesselAppSetup::BridgePaths::GetBridgeRelativePathByType(b.type), b.name);
        }
        EXPECT_EQ(BridgeType().ToString(), "None");

        EXPECT_EQ(VdiMode().ToString(), "NonActive");
        EXPECT_EQ(VdiMode(VdiMode::Citrix).CastToInt(), 1);
        EXPECT_EQ(VdiMode(VdiMode::VMware).CastToInt(), 2);
        EXPECT_EQ(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::Citrix), L"Citrix");
        EXPECT_EQ(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::VMware), L"VMware");

        using TesselAppSetup::SslValidationMode;
        EXPECT_EQ(SslValidationMode().ToString(), "Disabled");
        EXPECT_EQ(SslValidationMode(SslValidationMode::Forced).CastToInt(), 1);
        EXPECT_EQ(SslValidationMode(SslValidationMode::Default).CastToInt(), 2);
    }

    TEST(AppSetupEnumsDeathTest, InactiveValuesHaveNoFolder)
    {
        EXPECT_DEATH(TesselAppSetup::BridgePaths::GetBridgeRelativePathByType(BridgeType::None),
                     FatalText("t != BridgeType::None"));
        EXPECT_DEATH(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::NonActive),
                     FatalText("t != VdiMode::NonActive"));
    }
}
