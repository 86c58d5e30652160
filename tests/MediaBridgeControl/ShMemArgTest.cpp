#include "MediaBridgeControl/MbcClientTransp.h"

#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "AppUtils/TesselAppMode.h"
#include "Support/FatalText.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupTestDir.h"

// Each case makes the process's one application set-up: ctest runs every
// case in a process of its own.

namespace ShMemArgTests
{
    namespace
    {
        using AppUtils::TesselAppMode;
        using MediaBridgeControl::ShMemArg;

        struct ModeCase
        {
            TesselAppMode mode;
            std::uint32_t buff;
            std::uint32_t chunks;
        };

        void PrintTo(const ModeCase& c, std::ostream* os)
        {
            *os << static_cast<int>(c.mode);
        }

        class ShMemArgModeTest : public AppSetupTestDir, public testing::WithParamInterface<ModeCase>
        {
        };

        TEST_P(ShMemArgModeTest, SizesFollowTheApplicationMode)
        {
            const ModeCase& c = GetParam();
            InitExe();
            TesselAppSetup::AppSetupInstanceSet(VdiParams(c.mode, TesselAppSetup::VdiMode::Citrix));

            const ShMemArg arg = ShMemArg::GetShMemArg("SpAppShMem42");
            EXPECT_EQ("SpAppShMem42", arg.name);
            EXPECT_EQ(c.buff, arg.buff);
            EXPECT_EQ(c.chunks, arg.chunks);
        }

        INSTANTIATE_TEST_SUITE_P(Modes, ShMemArgModeTest,
                                 testing::Values(ModeCase{TesselAppMode::VdiModule, 65536, 4},
                                                 ModeCase{TesselAppMode::VdiModuleLodestar, 16384, 1}));

        TEST(ShMemArgDeathTest, EmptyNameIsFatal)
        {
            EXPECT_DEATH(ShMemArg::GetShMemArg(""), FatalText("!shMemName.empty()"));
        }
    }
}
