// The plug-in's driver object cannot be made while the library loads (here
// an allocation fails in the first use of its log: a preloaded library makes
// Qt's temporary directory lookup throw std::bad_alloc). Loaded by
// sim-ica-host through the loader and directly, the library loads all the
// same, says why on the client's output, and each entry point fails as
// without a driver object: the open fails and the client lives.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"

namespace DriverLoadFailure
{
    using RelayEndToEnd::c_childLsanOptions;
    using RelayEndToEnd::c_safetyLimit;
    using RelayEndToEnd::RelayInstall;
    using testing::Contains;
    using testing::StartsWith;

    class DriverLoadFailureTest : public testing::TestWithParam<const char*>
    {
    };

    INSTANTIATE_TEST_SUITE_P(Drivers, DriverLoadFailureTest, testing::Values("libSonshim.so", "libSonvale.so"),
                             [](const testing::TestParamInfo<const char*>& param) {
                                 return std::string(param.param) == "libSonshim.so" ? "ThroughLoader" : "Direct";
                             });

    TEST_P(DriverLoadFailureTest, OpenFailsWithoutDriverObjectAndTheClientLives)
    {
        RelayInstall install;
        std::vector<std::string> env = install.Env();
        env.push_back(c_childLsanOptions);
        env.push_back(std::string("LD_PRELOAD=") + THROWING_TEMP_PATH);
        ChildProgram host(SIM_ICA_HOST,
                          {"--driver", (install.PluginDir() / GetParam()).string(), "--socket", install.SocketPath()},
                          env, c_safetyLimit);
        EXPECT_EQ(1, host.Wait());
        const std::vector<std::string> lines = host.Lines();
        EXPECT_THAT(lines, Contains("load 0 procedures 8"));
        EXPECT_THAT(lines, Contains(StartsWith("Instantiating driver object failed: std::bad_alloc")));
        EXPECT_THAT(lines, Contains("Failed! g_iDriver == nullptr;"));
        EXPECT_THAT(lines, Contains(StartsWith("open 1029 ")));
        EXPECT_EQ("exit 1", lines.back());
    }
}
