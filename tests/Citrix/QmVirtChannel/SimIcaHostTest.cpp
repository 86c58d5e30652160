// The program sim-ica-host with the probe driver: frames over its UNIX socket
// go through the client's receive procedure into the driver core and come
// back through its queue and QueueVirtualWrite. Each test waits on the
// program's output lines and on frames; the limits only end a hang.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/HostTestSupport.h"
#include "Citrix/QmVirtChannel/SimIcaHostProgram.h"
#include "Support/ScopedTempDir.h"

namespace SimIcaHostProgram
{
    using Bytes = HostBytes;
    using testing::Contains;
    using testing::HasSubstr;
    using testing::Not;

    using IcaHostProgram::HostProgram;
    using IcaHostProgram::Peer;

    // Runs each test twice, once per load mode: the parameter false leaves the program's arguments
    // as they are, true adds --global.
    class SimIcaHostTest : public testing::TestWithParam<bool>
    {
    protected:
        SimIcaHostTest()
            : m_socketPath((m_dir.Path() / "ica.sock").string()), m_log((m_dir.Path() / "probe.log").string())
        {
        }

        // Returns as soon as the child is constructed, without waiting for any output. A test that
        // needs the socket must wait for "ready" itself; one whose open is refused must not,
        // because that line never comes.
        std::unique_ptr<HostProgram> Run(std::vector<std::string> extra)
        {
            std::vector<std::string> args{"--driver", SONVALE_PROBE_DRIVER, "--socket", m_socketPath, "--period", "1"};
            if (GetParam())
                args.push_back("--global");
            args.insert(args.end(), extra.begin(), extra.end());
            return std::unique_ptr<HostProgram>(new HostProgram(args, m_log.Path()));
        }

        // Each frame to the program, then each echo back, compared in order.
        void ExpectEchoes(Peer& peer, const std::vector<Bytes>& frames)
        {
            // All frames are sent before the first echo is read, so several can be in flight and a
            // reordering on the way back shows as a mismatch. A failed ASSERT leaves only this
            // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
            for (const auto& frame : frames)
                ASSERT_TRUE(peer.Send(frame));
            for (const auto& frame : frames)
            {
                Bytes echoed;
                ASSERT_TRUE(peer.Receive(echoed));
                EXPECT_EQ(echoed, frame);
            }
        }

        size_t CountLines(const HostProgram& program, const std::string& line) const
        {
            // One copy of the lines supplies both iterators. Whole lines are compared, so a line
            // that merely contains the text does not count.
            const std::vector<std::string> lines = program.Lines();
            return size_t(std::count(lines.begin(), lines.end(), line));
        }

        // Declared first because the two paths below are built from it. It is also destroyed last
        // of these members, after the test body's local program object is gone.
        ScopedTempDir m_dir;
        std::string m_socketPath;
        ProbeLogFile m_log;
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, SimIcaHostTest, testing::Values(false, true),
                             &LoadModeName);

    TEST_P(SimIcaHostTest, FramesComeBackByteForByte)
    {
        auto program = Run({"--channel", "5"});
        // Peer connects in its constructor, so it may be created only after this line has
        // appeared.
        ASSERT_TRUE(program->WaitFor("ready"));
        EXPECT_THAT(program->Lines(), Contains("load 0 procedures 8"));
        EXPECT_THAT(program->Lines(), Contains("open-channel QmSpVCh channel 5"));
        // Channel 5 is bit 5 of the mask: 1 << 5 = 0x20.
        EXPECT_THAT(program->Lines(), Contains("mask vd=0x00000020 open=0x00000020"));
        EXPECT_THAT(program->Lines(), Contains("trace 34 1 VdOpen: rc=0"));

        // Every byte value, the largest packet, the smallest and an empty one.
        Peer peer(m_socketPath);
        ASSERT_NO_FATAL_FAILURE(
            ExpectEchoes(peer, {TestPacket(256, 0), TestPacket(1400, 77), TestPacket(1, 255), Bytes()}));

        program->CloseInput();
        // Waiting for the exit first makes the checks on the last output line and on the closing
        // trace meaningful.
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_THAT(program->Lines(), Contains("close 0"));
        EXPECT_THAT(program->Lines(), Contains("trace 34 1 VdClose: rc=0"));
        EXPECT_EQ(program->Lines().back(), "exit 0");
        EXPECT_THAT(m_log.Since(), Not(HasSubstr("Warning")));
    }

    TEST_P(SimIcaHostTest, RefusedOpenEndsTheProgram)
    {
        auto program = Run({"--open-status", "7"});
        EXPECT_EQ(program->Wait(), 1);
        EXPECT_THAT(program->Lines(), Contains("open-channel QmSpVCh status 7"));
        // Only the prefix is fixed here; the text after the status is left open.
        EXPECT_THAT(program->Lines(), Contains(testing::StartsWith("open 7 ")));
        EXPECT_THAT(program->Lines(), Not(Contains("ready")));
        EXPECT_EQ(program->Lines().back(), "exit 1");
        EXPECT_THAT(m_log.Since(), HasSubstr("Could not open 'QmSpVCh' channel, rc: 7"));
    }

    TEST_P(SimIcaHostTest, RefusedWritesAreOfferedAgain)
    {
        auto program = Run({"--refuse-writes", "3"});
        ASSERT_TRUE(program->WaitFor("ready"));
        Peer peer(m_socketPath);
        ASSERT_TRUE(peer.Send(TestPacket(9, 1)));
        Bytes echoed;
        ASSERT_TRUE(peer.Receive(echoed));
        EXPECT_EQ(echoed, TestPacket(9, 1));

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        // Three refusals and then one success make four offers of the same 9-byte packet, yet the
        // peer receives it once.
        EXPECT_EQ(CountLines(*program, "write 9 refused 5"), 3u);
        EXPECT_EQ(CountLines(*program, "write 9 status 0"), 1u);
        // The log does not repeat the failure for each refusal: one line reports it, and one
        // summary gives the total of 3.
        EXPECT_EQ(m_log.Count("QueueVirtualWrite failed: 5"), 1u);
        EXPECT_EQ(m_log.Count("QueueVirtualWrite refusals ended: 3 writes refused."), 1u);
    }

    TEST_P(SimIcaHostTest, LateWritesAreTakenAtALaterPollInOrder)
    {
        auto program = Run({"--late-writes", "2"});
        ASSERT_TRUE(program->WaitFor("ready"));
        Peer peer(m_socketPath);
        // The sizes 7, 8 and 9 tell the packets apart in the output lines. The 8-byte one is put
        // off, and the 9-byte one must still not overtake it.
        ASSERT_NO_FATAL_FAILURE(ExpectEchoes(peer, {TestPacket(7, 1), TestPacket(8, 2), TestPacket(9, 3)}));

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_EQ(CountLines(*program, "write 8 later 5"), 1u);
        EXPECT_EQ(CountLines(*program, "write 8 status 0"), 1u);
        EXPECT_EQ(m_log.Count("QueueVirtualWrite failed: 5"), 1u);
    }

    TEST_P(SimIcaHostTest, SplitFramesArriveAsTwoPackets)
    {
        auto program = Run({"--split", "1"});
        ASSERT_TRUE(program->WaitFor("ready"));
        Peer peer(m_socketPath);
        ASSERT_TRUE(peer.Send(TestPacket(6, 10)));
        Bytes first;
        Bytes second;
        ASSERT_TRUE(peer.Receive(first));
        ASSERT_TRUE(peer.Receive(second));
        // The second argument of TestPacket is the first byte value, and the values count up: 10
        // to 15 is cut into 10, 11, 12 and 13, 14, 15. Each half is echoed as a packet of its own.
        EXPECT_EQ(first, TestPacket(3, 10));
        EXPECT_EQ(second, TestPacket(3, 13));
        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
    }

    TEST_P(SimIcaHostTest, DeliveryAfterCloseIsDroppedWithAWarning)
    {
        auto program = Run({"--deliver-after-close"});
        ASSERT_TRUE(program->WaitFor("ready"));
        // Held by pointer so that the connection can be ended before the program's exit is
        // awaited.
        auto peer = std::make_unique<Peer>(m_socketPath);
        ASSERT_TRUE(peer->Send(TestPacket(4, 1)));
        Bytes echoed;
        ASSERT_TRUE(peer->Receive(echoed));

        program->CloseInput();
        // The next frame must be sent after the driver has closed, or it would be echoed like the
        // first. Its size of 6, against 4 before, makes the "deliver 6" line unambiguous.
        ASSERT_TRUE(program->WaitFor("close 0"));
        ASSERT_TRUE(peer->Send(TestPacket(6, 2)));
        // The delivery itself still reports status 0; the drop shows only in the driver's log,
        // which is read once this line is out.
        ASSERT_TRUE(program->WaitFor("deliver 6 status 0"));
        EXPECT_EQ(m_log.Count("Warning: ICADataArrival, DriverCore isn't initialized"), 1u);

        peer.reset();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_THAT(program->Lines(), Contains("disconnected"));
    }
}
