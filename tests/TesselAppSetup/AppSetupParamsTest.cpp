/*
 * Checks the parameter object that a set-up starts from, and the enumerations it carries. The
 * constructors tie a mode to its extra, a bridge type or a VDI mode, and the getters refuse the
 * extra of another mode; both do so by assertions, which the death tests match by their text. The
 * enumeration tests pin numbers, names and folder names together, so a reordered or renamed value
 * shows up here. No set-up is started, so the tests share no process-wide state.
 */
#include "TesselAppSetup/AppSetupParams.h"

#include <cstddef>
#include <string>
#include <vector>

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

    // The assertion's expression as it is printed, so blanks and brackets count: a change to the
    // condition needs the same change here. It allows three shapes: Softphone with neither extra,
    // Bridge with a bridge type alone, and a VDI mode with its VDI value alone.
    const char* const c_invariant = "( m_appMode == TesselAppMode::Softphone && !m_bridgeType && !m_vdiMode ) || "
                                    "( m_appMode == TesselAppMode::Bridge && m_bridgeType && !m_vdiMode ) || "
                                    "( IsVdi() && m_vdiMode && !m_bridgeType )";

    const boost::filesystem::path c_dir("/opt/app");

    TEST(AppSetupParamsDeathTest, ModeAndItsExtraMustMatch)
    {
        // The constructor that takes a VdiMode refuses other modes with a check of its own, so its
        // text is the short one and not the full invariant.
        EXPECT_DEATH(AppSetupParams(L"", L"", L"", TesselAppMode::Softphone, VdiMode::Citrix, c_dir),
                     FatalText("IsVdi()"));
        EXPECT_DEATH(AppSetupParams(L"", L"", L"", TesselAppMode::Bridge, VdiMode::Citrix, c_dir),
                     FatalText("IsVdi()"));
        // The constructor for a bridge type turns the VDI modes away in the same manner, even when
        // no type is passed.
        EXPECT_DEATH(AppSetupParams(L"", L"", TesselAppMode::VdiModuleLodestar, boost::none, c_dir),
                     FatalText("!IsVdi()"));
        // Both modes pass the check for VDI and fail only at the common rule: Bridge lacks its
        // type, and Softphone has one too many.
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
        // Asks a copy, so the bridge type has to survive copying as well.
        EXPECT_EQ(AppSetupParams(bridge).GetBridgeType(), BridgeType::Mapi64);

        // A wrong question ends the process even though the object itself is valid; callers have
        // to know the mode before they ask.
        EXPECT_DEATH(vdi.GetBridgeType(), FatalText("m_appMode == TesselAppMode::Bridge"));
        EXPECT_DEATH(softphone.GetBridgeType(), FatalText("m_appMode == TesselAppMode::Bridge"));
        EXPECT_DEATH(bridge.GetVdiMode(), FatalText("IsVdi()"));
    }

    TEST(AppSetupParamsTest, VdiFieldsAndTheirCopy)
    {
        const AppSetupParams vdi(L"config.ini", L"Acme", L"Phone", TesselAppMode::VdiModuleLodestar, VdiMode::Citrix,
                                 c_dir);
        const AppSetupParams copy(vdi);
        for (const AppSetupParams* p : {&vdi, &copy})
        {
            EXPECT_EQ(p->m_configPath, L"config.ini");
            // The VDI constructor has no argument for a data name, so the field stays empty.
            EXPECT_EQ(p->m_appDataName, L"");
            EXPECT_EQ(p->m_companyName, L"Acme");
            EXPECT_EQ(p->m_appName, L"Phone");
            EXPECT_EQ(p->m_dirPath, c_dir);
            EXPECT_EQ(p->m_appMode, TesselAppMode::VdiModuleLodestar);
            EXPECT_FALSE(p->m_bridgeType);
            // Has to stop the test when the value is absent, because the next check dereferences
            // it.
            ASSERT_TRUE(p->m_vdiMode);
            EXPECT_EQ(*p->m_vdiMode, VdiMode::Citrix);
        }
    }

    TEST(AppSetupEnums, NamesAreFolderNames)
    {
        // The names become folders on disk and the numbers are fixed with them, so changing either
        // would part an installation from its existing data.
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
        // A default-constructed value is the one at index 0.
        EXPECT_EQ(BridgeType().ToString(), "None");

        EXPECT_EQ(VdiMode().ToString(), "NonActive");
        EXPECT_EQ(VdiMode(VdiMode::Citrix).CastToInt(), 1);
        EXPECT_EQ(VdiMode(VdiMode::VMware).CastToInt(), 2);
        EXPECT_EQ(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::Citrix), L"Citrix");
        EXPECT_EQ(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::VMware), L"VMware");

        using TesselAppSetup::SslValidationMode;
        // The value named Default is not the one a new object has: that is Disabled with 0, while
        // Default is 2.
        EXPECT_EQ(SslValidationMode().ToString(), "Disabled");
        EXPECT_EQ(SslValidationMode(SslValidationMode::Forced).CastToInt(), 1);
        EXPECT_EQ(SslValidationMode(SslValidationMode::Default).CastToInt(), 2);
    }

    // Each table in order; an index beyond it is a broken invariant.
    TEST(AppSetupEnumsDeathTest, TablesAndTheirEnd)
    {
        TesselAppSetup::BridgeType bridge;
        VdiMode vdi;
        TesselAppSetup::SslValidationMode ssl;
        const struct
        {
            // Points to the base class, so that one loop can drive three different enumerations;
            // the objects above must outlive the table.
            QmMeta::SmartEnum* e;
            std::vector<std::string> names;
        } cases[] = {
            {&bridge, {"None", "SpRestarter", "Mapi32", "Mapi64", "PlantronicsHeadset", "JabraHeadset"}},
            {&vdi, {"NonActive", "Citrix", "VMware"}},
            {&ssl, {"Disabled", "Forced", "Default"}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.names.front());
            EXPECT_EQ(QmMeta::SmartEnumValues(*c.e), c.names);
            for (std::size_t i = 0; i < c.names.size(); ++i)
            {
                // Index and number must agree for each name, so a table starts at 0 and has no
                // gaps. For BridgeType, index 2 gives the number 2 and "Mapi32".
                c.e->SetValueIndex(i);
                EXPECT_EQ(c.e->CastToInt(), static_cast<int>(i));
                EXPECT_EQ(c.e->ToString(), c.names[i]);
            }
            // The size is the first index past the end: 6 for BridgeType, 3 for the other two.
            EXPECT_DEATH(c.e->SetValueIndex(c.names.size()), FatalText("RawInfo().IsValidIndex(val)"));
        }
    }

    TEST(AppSetupEnumsDeathTest, InactiveValuesHaveNoFolder)
    {
        // Callers have to sort out the inactive value before they ask for a folder.
        EXPECT_DEATH(TesselAppSetup::BridgePaths::GetBridgeRelativePathByType(BridgeType::None),
                     FatalText("t != BridgeType::None"));
        EXPECT_DEATH(TesselAppSetup::VdiPaths::GetVdiRelativePathByType(VdiMode::NonActive),
                     FatalText("t != VdiMode::NonActive"));
    }
}
