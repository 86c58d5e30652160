// The channel transport in the test driver library under sim-ica-host, the
// stand-in client as a process of its own with its periodic poll loop: a peer
// on the program's socket plays the far end of the channel.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/SimIcaHostProgram.h"
#include "Support/ScopedTempDir.h"

namespace CitrixClientProcessTests
{
    namespace
    {
        using IcaHostProgram::Bytes;
        using IcaHostProgram::HostProgram;
        using IcaHostProgram::Peer;
        using testing::Contains;

        Bytes B(const std::string& text)
        {
            return Bytes(text.begin(), text.end());
        }

        std::string Next(Peer& peer)
        {
            Bytes frame;
            return peer.Receive(frame) ? std::string(frame.begin(), frame.end()) : std::string("nothing");
        }

        TEST(ChannelTransportProcessTest, PeersPacketsAreAnsweredAcrossTheClientProcess)
        {
            ScopedTempDir dir;
            const std::string socket = (dir.Path() / "ica.sock").string();
            HostProgram program({"--driver", SONVALE_CLIENT_DRIVER, "--socket", socket, "--period", "1"},
                                (dir.Path() / "driver.log").string());
            ASSERT_TRUE(program.WaitFor("ready"));
            Peer peer(socket);
            EXPECT_EQ(Next(peer), "up 1400");

            const Bytes binary{0, 0xFF, 0x80, 0};
            for (const Bytes& frame : {B("hello"), Bytes(), binary, B("start")})
                ASSERT_TRUE(peer.Send(frame));
            EXPECT_EQ(Next(peer), "rx 5 hello");
            EXPECT_EQ(Next(peer), "rx 0 ");
            EXPECT_EQ(Next(peer), "rx 4 " + std::string(binary.begin(), binary.end()));
            EXPECT_EQ(Next(peer), "up 1400");
            // Asked only now: the second "up" is posted when "start" is handled.
            ASSERT_TRUE(peer.Send(B("report")));
            EXPECT_EQ(Next(peer), "ok 5 later 0 failed 0 late 0 offthread 0");

            // The close stops the transport's thread before the core goes.
            program.CloseInput();
            EXPECT_EQ(program.Wait(), 0);
            EXPECT_THAT(program.Lines(), Contains("close 0"));
            EXPECT_EQ(program.Lines().back(), "exit 0");
        }
    }
}
