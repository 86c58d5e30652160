#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VdiCommon/ProxyLib/ProxyTestSupport.h"
#include "ica-host/IcaHost.h"

// A copy of the built libSonshim.so loaded by the stand-in client in process,
// RTLD_LOCAL and RTLD_GLOBAL, with the fake plug-in beside it.
namespace ProxyHost
{
    using ProxyTest::ProxyInstall;
    using testing::ElementsAre;

    // The fake's records without their argument pointers.
    std::vector<std::string> CallNames(const std::vector<std::string>& records)
    {
        std::vector<std::string> names;
        for (const auto& record : records)
            names.push_back(record.substr(0, record.find(" 0x")));
        return names;
    }

    PlatformSim::IcaHostOptions Options(const ProxyInstall& install, bool globalLoad)
    {
        PlatformSim::IcaHostOptions options;
        options.driverPath = install.LibraryPath();
        options.globalLoad = globalLoad;
        return options;
    }

    class ProxyHostTest : public testing::TestWithParam<bool>
    {
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, ProxyHostTest, testing::Values(false, true),
                             [](const testing::TestParamInfo<bool>& param)
                             { return param.param ? "Global" : "Local"; });

    // Through the glue's table to the proxy's Driver*, on to the plug-in's
    // D* and from there to the plug-in's own Driver*, not back to the proxy's.
    TEST_P(ProxyHostTest, ClientCallsReachThePluginsOwnEntryPoints)
    {
        ProxyInstall install(ProxyInstall::WithPlugin, "DInfo=1004;DPoll=21");
        std::vector<std::string> events;
        PlatformSim::IcaHost host(Options(install, GetParam()),
                                  [&events](const std::string& line) { events.push_back(line); });
        host.Load();
        EXPECT_EQ(host.Open(), 0);
        EXPECT_EQ(host.Info(47).status, 1004);
        EXPECT_EQ(host.Poll(), 21);
        EXPECT_EQ(host.Close(), 0);
        EXPECT_THAT(CallNames(install.Records()), ElementsAre("DOpen", "DriverOpen", "DInfo", "DriverInfo", "DPoll",
                                                              "DriverPoll", "DClose", "DriverClose"));
        EXPECT_EQ(host.Errors(), 0u);
        EXPECT_EQ(events.front(), "load 0 procedures 8");
    }

    // A copy loaded RTLD_GLOBAL puts its Driver* into the process's global
    // scope; a copy loaded after it still calls its own, and so its own plug-in.
    TEST(ProxyHostTwoCopiesTest, EachCopyReachesThePluginBesideIt)
    {
        ProxyInstall first(ProxyInstall::WithPlugin);
        {
            PlatformSim::IcaHost host(Options(first, true), nullptr);
            host.Load();
        }
        ProxyInstall second(ProxyInstall::WithPlugin);
        PlatformSim::IcaHost host(Options(second, false), nullptr);
        host.Load();
        EXPECT_EQ(host.Open(), 0);
        // Both fakes record into the second install's file; a line of the
        // first keeps its folder in front.
        EXPECT_THAT(CallNames(second.Records()), ElementsAre("DOpen", "DriverOpen"));
    }
}
