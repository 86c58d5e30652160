// Sonvale under sim-ica-host, the stand-in client as a process of its own with
// its periodic poll loop; a peer on the program's socket plays the far end of
// the channel. Every wait has a safety limit that only turns a hang into a
// failure.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Citrix/QmVirtChannel/SimIcaHostProgram.h"
#include "Support/ChildProgram.h"

namespace PluginProcess
{
    using PluginTestSupport::InOrder;
    using PluginTestSupport::PluginInstall;
    using testing::Contains;

    using IcaHostProgram::Bytes;
    using IcaHostProgram::c_safetyLimit;

    std::string LoadModeName(const testing::TestParamInfo<bool>& param)
    {
        return param.param ? "Global" : "Local";
    }

    class PluginProcessTest : public testing::TestWithParam<bool>
    {
    protected:
        std::unique_ptr<ChildProgram> Run(const PluginInstall& install)
        {
            std::vector<std::string> args{"--driver", install.LibPath(), "--socket", SocketPath(install), "--period", "1"};
            if (GetParam())
                args.push_back("--global");
            return std::make_unique<ChildProgram>(SIM_ICA_HOST, args, install.Env(), c_safetyLimit);
        }

        static std::string SocketPath(const PluginInstall& install)
        {
            return (install.PluginDir() / "ica.sock").string();
        }
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, PluginProcessTest, testing::Values(false, true), &LoadModeName);

    // The counters 0 ... count-1 as the session's echo test sends them.
    Bytes Counters(uint32_t count)
    {
        Bytes bytes(count * sizeof(uint32_t));
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(&bytes[i * sizeof(uint32_t)], &i, sizeof(i));
        return bytes;
    }

    TEST_P(PluginProcessTest, EchoServerAnswersOverTheChannelInItsMaximumWriteSize)
    {
        PluginInstall install("CitrixClientEntryPoint = CitrixVirtChannelEchoTest\r\n");
        auto program = Run(install);
        ASSERT_TRUE(program->WaitFor("ready"));
        EXPECT_THAT(program->Lines(), Contains("open 0 size 48"));

        IcaHostProgram::Peer peer(SocketPath(install));
        const Bytes packet = Counters(1000);
        ASSERT_TRUE(peer.Send(packet));
        // 4000 bytes in writes of at most 1400, in order.
        Bytes echoed;
        for (size_t expected : {1400u, 1400u, 1200u})
        {
            Bytes frame;
            ASSERT_TRUE(peer.Receive(frame));
            EXPECT_EQ(frame.size(), expected);
            echoed.insert(echoed.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(echoed, packet);

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_THAT(program->Lines(), Contains("close 0"));
        const std::string log = install.LogText();
        EXPECT_TRUE(InOrder(log, {"Entry: CitrixVirtChannelEchoTest", "EchoServer starting.",
                                  "Packet received, percent: 10.0", "DriverClose entered", "Releasing echo server",
                                  "Released echo server", "Releasing logging set-up", "Releasing framework start-up"}))
            << log;
    }

    TEST_P(PluginProcessTest, BridgeSpeaksOnTheChannelUntilTheClose)
    {
        PluginInstall install("");
        auto program = Run(install);
        ASSERT_TRUE(program->WaitFor("ready"));

        // The channel side of the relay asks the peer for a session at once.
        IcaHostProgram::Peer peer(SocketPath(install));
        Bytes frame;
        ASSERT_TRUE(peer.Receive(frame));
        EXPECT_FALSE(frame.empty());

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_EQ(program->Lines().back(), "exit 0");
        const std::string log = install.LogText();
        EXPECT_TRUE(InOrder(log, {"Entry: StartVdiMediaBridge", "StartClient", "DriverClose entered",
                                  "Releasing bridge", "Released bridge", "Releasing logging set-up",
                                  "Releasing framework start-up", "Released framework start-up"}))
            << log;
    }
}
