// The plug-in where no segment can be made, end to end (sim-ica-host ->
// Sonshim -> Sonvale <-> sim-softphone --control): the client runs in user
// and IPC namespaces of its own whose segment limit is below the plug-in's
// segment. Each session's media bridge side fails at its create; a process
// started for that name could only meet another program's segment, so none
// is. Every wait has a safety limit that only turns a hang into a failure.

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/InOrder.h"

namespace UnmadeSegment
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_dropRecord;
    using RelayEndToEnd::RelayInstall;

    namespace fs = boost::filesystem;

    const char c_smallSegments[] = "echo 1024 > /proc/sys/kernel/shmmax";

    class UnmadeSegmentTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            const std::vector<std::string> noEnv;
            if (ChildProgram("/usr/bin/unshare", {"-ri", "--", "/bin/sh", "-c", c_smallSegments}, noEnv).Wait() != 0)
                GTEST_SKIP() << "no user and IPC namespaces with their own segment limit here (unshare -ri)";
        }

        ~UnmadeSegmentTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    // Every failed create is a drop counted in the budget, and the relay
    // asks for a new session while the budget lasts; no media bridge is ever
    // started. Once the budget is spent the media bridge side stays down,
    // and the client, which lived through it all, closes the plug-in cleanly.
    TEST_F(UnmadeSegmentTest, EveryFailedCreateIsACountedDropAndNoMediaBridgeIsStarted)
    {
        m_host = RelayEndToEnd::StartRelayHost(
            m_install, m_install.SocketPath(), {}, {},
            {"/usr/bin/unshare", "-ri", "--", "/bin/sh", "-c", std::string(c_smallSegments) + " && exec \"$@\"", "sh"});
        ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(), {"--requests", "4", "--timeout", "60"});
        const std::string spent = std::string(c_dropRecord) + "false";
        ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() { return Count(Log(), spent) != 0; })) << Log();
        // The session of the last drop has ended too: nothing more comes.
        std::string line;
        ASSERT_TRUE(m_phone->WaitForPrefix("session 4 down ", line));
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        const std::string log = Log(true);
        EXPECT_NE(std::string::npos, log.find("system-imposed size restrictions")) << log;
        EXPECT_EQ(4u, Count(log, "StartRemoteModule: no segment, no MediaBridge is started")) << log;
        const std::string restart = std::string(c_dropRecord) + "true";
        EXPECT_EQ(3u, Count(log, restart));
        EXPECT_EQ(1u, Count(log, spent));
        EXPECT_TRUE(TestSupport::InOrder(log, {"TcpServer: FatalError RestartLimit: 3", restart,
                                               "TcpServer: FatalError RestartLimit: 2", restart,
                                               "TcpServer: FatalError RestartLimit: 1", restart,
                                               "TcpServer: FatalError RestartLimit: 0", spent}))
            << log;
        EXPECT_EQ(0u, Count(log, "LaunchMediaExe")) << log;
        EXPECT_FALSE(fs::exists(m_install.PluginDir() / "media-bridge.starts"));
    }
}
