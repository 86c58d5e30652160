#include "MediaBridgeControl/MbcClientTransp.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "AppUtils/TesselAppMode.h"
#include "Support/FatalText.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupTestDir.h"

// The application set-up exists once per process: each mode gets a child
// process of its own (a death test's), so the program also passes when it
// runs whole as one process.

namespace ShMemArgTests
{
    namespace
    {
        using AppUtils::TesselAppMode;
        using MediaBridgeControl::ShMemArg;

        struct ModeCase
        {
            TesselAppMode mode;
            const char* expected; // what the child prints of the argument
        };

        class ShMemArgModeTest : public AppSetupTestDir
        {
        protected:
            // In the child: the set-up of mode, then the argument's fields on
            // the standard error.
            [[noreturn]] void PrintArgOfMode(TesselAppMode mode)
            {
                InitExe();
                TesselAppSetup::AppSetupInstanceSet(VdiParams(mode, TesselAppSetup::VdiMode::Citrix));
                const ShMemArg arg = ShMemArg::GetShMemArg("SpAppShMem42");
                std::fprintf(stderr, "name %s buff %u chunks %u\n", arg.name.c_str(), static_cast<unsigned>(arg.buff),
                             static_cast<unsigned>(arg.chunks));
                std::fflush(stderr);
                std::_Exit(0);
            }
        };

        TEST_F(ShMemArgModeTest, SizesFollowTheApplicationMode)
        {
            const ModeCase cases[] = {
                {TesselAppMode::VdiModule, "name SpAppShMem42 buff 65536 chunks 4"},
                {TesselAppMode::VdiModuleLodestar, "name SpAppShMem42 buff 16384 chunks 1"},
            };
            for (const ModeCase& c : cases)
            {
                SCOPED_TRACE(static_cast<int>(c.mode));
                EXPECT_EXIT(PrintArgOfMode(c.mode), testing::ExitedWithCode(0), c.expected);
            }
        }

        TEST(ShMemArgDeathTest, EmptyNameIsFatal)
        {
            EXPECT_DEATH(ShMemArg::GetShMemArg(""), FatalText("!shMemName.empty()"));
        }
    }
}
