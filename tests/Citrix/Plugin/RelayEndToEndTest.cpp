// The relay end to end, as the main job runs it: sim-ica-host loads Sonshim,
// which loads the Sonvale beside it; the plug-in starts the stand-in
// MediaBridge beside itself; sim-softphone sends control requests through
// the session transport, the relay and the shared memory, and the stand-in
// answers them. Each program is a process of its own; every wait has a safety
// limit that only turns a hang into a failure.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Support/ChildProgram.h"

namespace RelayEndToEnd
{
    using PluginTestSupport::PluginInstall;
    using testing::Contains;
    using testing::HasSubstr;

    namespace fs = boost::filesystem;

    constexpr auto c_safetyLimit = std::chrono::seconds(90);
    const char c_childLsanOptions[] = "LSAN_OPTIONS=suppressions=" SOFTPHONE_CHILD_LSAN_SUPP;

    std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The pids of the stand-in's starts, from its start lines.
    std::vector<pid_t> StandInPids(const fs::path& dir)
    {
        std::vector<pid_t> pids;
        std::ifstream in((dir / "media-bridge.starts").string());
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("pid=", 0) == 0)
                pids.push_back(pid_t(std::stol(line.substr(4))));
        }
        return pids;
    }

    // A stand-in ends by itself once the segment says the plug-in is gone; it
    // is not our child, so it is watched by pid until then.
    bool EndsInTime(pid_t pid)
    {
        const auto deadline = std::chrono::steady_clock::now() + c_safetyLimit;
        while (::kill(pid, 0) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(pid, SIGKILL);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string LoadModeName(const testing::TestParamInfo<bool>& param)
    {
        return param.param ? "Global" : "Local";
    }

    class RelayEndToEndTest : public testing::TestWithParam<bool>
    {
    protected:
        RelayEndToEndTest() : m_install("")
        {
            // Without the marker: beside Sonshim it would turn on the loader's
            // own log, a fixed path in /tmp that other tests lock.
            fs::remove(m_install.PluginDir() / "debug.mode");
            fs::copy_file(SONSHIM, m_install.PluginDir() / "libSonshim.so");
            fs::copy_file(MEDIA_BRIDGE, m_install.PluginDir() / "MediaBridge");
        }

        std::string SocketPath() const { return (m_install.PluginDir() / "ica.sock").string(); }

        PluginInstall m_install;
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, RelayEndToEndTest, testing::Values(false, true), &LoadModeName);

    TEST_P(RelayEndToEndTest, EveryRequestIsAnsweredThroughLoaderPluginAndMediaBridge)
    {
        std::vector<std::string> hostArgs{"--driver", (m_install.PluginDir() / "libSonshim.so").string(),
                                          "--socket", SocketPath(), "--period", "10"};
        if (GetParam())
            hostArgs.push_back("--global");
        std::vector<std::string> hostEnv = m_install.Env();
        hostEnv.push_back("LD_LIBRARY_PATH=/opt/nowhere");
        hostEnv.push_back(c_childLsanOptions);
        ChildProgram host(SIM_ICA_HOST, hostArgs, hostEnv, c_safetyLimit);
        ASSERT_TRUE(host.WaitFor("ready"));

        ChildProgram phone(SIM_SOFTPHONE,
                           {"--socket", SocketPath(), "--control", "--requests", "24", "--window", "4", "--timeout",
                            "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(0, phone.Wait());
        EXPECT_THAT(phone.Lines(), Contains("requests 24 sent 24 resent 0 answered 24 unanswered 0 events 0"));
        EXPECT_THAT(phone.Lines(), Contains("answer 2 SetAudioDeviceRequest -> Error 'Unsupported request "
                                            "SetAudioDeviceRequest'"));
        EXPECT_THAT(phone.Lines(), Contains("result pass"));

        host.CloseInput();
        EXPECT_EQ(0, host.Wait());
        EXPECT_THAT(host.Lines(), Contains("close 0"));

        // One session, one media bridge process, started as the plug-in's
        // launcher starts it: from the plug-in's folder, with the loader's
        // extension of the library path.
        const std::vector<pid_t> pids = StandInPids(m_install.PluginDir());
        ASSERT_EQ(1u, pids.size());
        EXPECT_TRUE(EndsInTime(pids[0]));
        const fs::path dir = fs::canonical(m_install.PluginDir());
        const std::string record = ReadFile(m_install.PluginDir() / "media-bridge.record");
        EXPECT_THAT(record, HasSubstr("argv[0]=" + (dir / "MediaBridge").string() + "\n"));
        EXPECT_THAT(record, HasSubstr("argv[1]=Citrix\n"));
        EXPECT_THAT(record, HasSubstr("argv[3]=SpAppShMem"));
        EXPECT_THAT(record, HasSubstr("cwd=" + dir.string() + "\n"));
        EXPECT_THAT(record, HasSubstr("LD_LIBRARY_PATH=/opt/nowhere:" + dir.string() + "\n"));
    }
}
