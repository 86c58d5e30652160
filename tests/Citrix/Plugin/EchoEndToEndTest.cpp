// The plug-in's echo test mode end to end: sim-ica-host loads Sonshim, which
// loads the Sonvale beside it, with "config.ini" selecting the echo test
// server; sim-softphone plays the number series against it in its raw
// echo-test mode. Each program is a process of its own; every wait has a
// safety limit that only turns a hang into a failure.
//
// Which of the plug-in's threads run is read from the host's /proc entries:
// a platform thread gives the OS thread the first 15 bytes of its name.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Support/ChildProgram.h"

namespace EchoEndToEnd
{
    using PluginTestSupport::PluginInstall;
    using testing::Contains;
    using testing::ElementsAreArray;
    using testing::HasSubstr;
    using testing::IsEmpty;
    using testing::Not;
    using testing::StartsWith;

    namespace fs = boost::filesystem;

    constexpr auto c_safetyLimit = std::chrono::seconds(90);
    const char c_childLsanOptions[] = "LSAN_OPTIONS=suppressions=" SOFTPHONE_CHILD_LSAN_SUPP;

    // The OS names of the process's threads.
    std::vector<std::string> ThreadNames(pid_t pid)
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task"), end; it != end; ++it)
        {
            std::ifstream in((it->path() / "comm").string());
            std::string name;
            if (std::getline(in, name))
                names.push_back(name);
        }
        return names;
    }

    // Those of names that start with prefix.
    std::vector<std::string> StartingWith(const std::vector<std::string>& names, const std::string& prefix)
    {
        std::vector<std::string> res;
        std::copy_if(names.begin(), names.end(), std::back_inserter(res),
                     [&prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; });
        return res;
    }

    // An install beside Sonshim (without the debug marker: beside Sonshim it
    // would turn on the loader's own log, a fixed path in /tmp that other
    // tests lock) and sim-ica-host with it, open and listening.
    class PluginBesideLoader : public testing::Test
    {
    protected:
        explicit PluginBesideLoader(const std::string& configLines) : m_install(configLines)
        {
            fs::remove(m_install.PluginDir() / "debug.mode");
            fs::copy_file(SONSHIM, m_install.PluginDir() / "libSonshim.so");
        }

        void StartHost()
        {
            std::vector<std::string> env = m_install.Env();
            env.push_back(c_childLsanOptions);
            m_host = std::make_unique<ChildProgram>(
                SIM_ICA_HOST,
                std::vector<std::string>{"--driver", (m_install.PluginDir() / "libSonshim.so").string(), "--socket",
                                         SocketPath(), "--period", "1", "--max-write", "1400"},
                env, c_safetyLimit);
            // Open: the start-up has made what it starts.
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        // Closes the stand-in client; its exit code.
        int StopHost()
        {
            m_host->CloseInput();
            return m_host->Wait();
        }

        std::string SocketPath() const { return (m_install.PluginDir() / "ica.sock").string(); }

        PluginInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
    };

    class EchoEndToEndTest : public PluginBesideLoader
    {
    protected:
        EchoEndToEndTest() : PluginBesideLoader("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\r\n") {}
    };

    TEST_F(EchoEndToEndTest, SeriesComesBackIntactThroughLoaderAndPluginWithoutTheRelay)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        // The echo server's host and message threads, and nothing of the relay's.
        const std::vector<std::string> threads = ThreadNames(m_host->Pid());
        EXPECT_THAT(threads, Contains("HostEchoServer/"));
        EXPECT_THAT(threads, Contains(StartsWith("EchoServer/Host")));
        EXPECT_THAT(threads, Not(Contains(HasSubstr("Bridge")))) << testing::PrintToString(threads);

        ChildProgram phone(SIM_SOFTPHONE, {"--socket", SocketPath(), "--echo-test", "--timeout", "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(phone.Wait(), 0);
        EXPECT_THAT(phone.Lines(), Contains("echo-test 10 packets of 4000 bytes"));
        EXPECT_THAT(phone.Lines(), Contains("packets 10 sent 10 echoed 10 mismatches 0"));
        EXPECT_THAT(phone.Lines(), Contains("bytes sent 40000 received 40000 pieces 30 largest 1400"));
        EXPECT_THAT(phone.Lines(), Contains("result pass"));

        // A whole session later: still no relay.
        EXPECT_THAT(StartingWith(ThreadNames(m_host->Pid()), "Bridge"), IsEmpty());
        EXPECT_THAT(StartingWith(ThreadNames(m_host->Pid()), "HostBridge"), IsEmpty());

        EXPECT_EQ(StopHost(), 0);
        const std::vector<std::string> lines = m_host->Lines();
        EXPECT_THAT(lines, Contains("close 0"));
        // The server's report lines, whole among the host's own.
        std::vector<std::string> reports;
        for (const std::string& line : lines)
        {
            if (line.rfind("EchoServer ", 0) == 0 || line.rfind("OnConnected: ", 0) == 0 ||
                line.rfind("Packet received, ", 0) == 0 || line.rfind("Test failed", 0) == 0 || line.rfind("===", 0) == 0)
                reports.push_back(line);
        }
        EXPECT_THAT(reports,
                    ElementsAreArray(std::vector<std::string>{
                        "EchoServer starting.", "OnConnected: true", "Packet received, percent: 10.0",
                        "Packet received, percent: 20.0", "Packet received, percent: 30.0",
                        "Packet received, percent: 40.0", "Packet received, percent: 50.0",
                        "Packet received, percent: 60.0", "Packet received, percent: 70.0",
                        "Packet received, percent: 80.0", "Packet received, percent: 90.0",
                        "Packet received, percent: 100", "==========================="}));
        EXPECT_THAT(lines, Not(Contains(HasSubstr("Test failed"))));
        EXPECT_FALSE(fs::exists(m_install.PluginDir() / "media-bridge.starts"));
    }

    // The check above means something only if the relay's threads show: the
    // same install in the default mode runs them.
    class RelayThreadsTest : public PluginBesideLoader
    {
    protected:
        RelayThreadsTest() : PluginBesideLoader("") {}
    };

    TEST_F(RelayThreadsTest, BridgeThreadsShowInTheDefaultMode)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        const std::vector<std::string> threads = ThreadNames(m_host->Pid());
        EXPECT_THAT(threads, Contains(StartsWith("Bridge/HostBrid"))) << testing::PrintToString(threads);
        EXPECT_THAT(threads, Contains(StartsWith("HostBridge/")));
        EXPECT_THAT(threads, Not(Contains(HasSubstr("EchoServer"))));
        EXPECT_EQ(StopHost(), 0);
        EXPECT_THAT(m_host->Lines(), Contains("close 0"));
    }
}
