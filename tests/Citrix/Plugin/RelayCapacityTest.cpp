// What the relay holds at once, end to end through the main job's chain
// (sim-ica-host -> Sonshim -> Sonvale -> stand-in MediaBridge <->
// sim-softphone --control): the largest packet the control protocol allows
// crosses whole both ways without costing the media bridge side; requests
// that arrive before the media bridge has attached are all kept and
// answered, in order; and a burst past what the shared memory holds still
// ends the link, whether the media bridge sends it or a session side pours
// it in (then by the send queue's limit, never by a peer time-out). Every
// wait has a safety limit that only turns a hang into a failure. No
// stand-in outlives a test: they are watched, and killed when needed, by
// pid (media-bridge.starts).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RawRequester.h"
#include "Citrix/Plugin/RawRequesterThread.h"
#include "Citrix/Plugin/RelayEndToEnd.h"
#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "Support/ChildProgram.h"
#include "Support/Sanitized.h"
#include "Support/ScopedTempDir.h"

namespace RelayCapacity
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_dropRecord;
    using RelayEndToEnd::ExpectOnlyHeldUpRestarts;
    using RelayEndToEnd::c_discTimeout;
    using RelayEndToEnd::c_safetyLimit;
    using RelayEndToEnd::EndsInTime;
    using RelayEndToEnd::PluginLogText;
    using RelayEndToEnd::RelayInstall;
    using RelayEndToEnd::StandInStart;
    using RelayEndToEnd::StandInStarts;
    using testing::Contains;
    using testing::HasSubstr;
    using testing::Not;

    using RelayEndToEnd::c_received;

    class RelayCapacityTest : public testing::Test
    {
    protected:
        ~RelayCapacityTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        void Behaviour(const std::string& line)
        {
            ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", line + "\n");
        }

        void StartHost(const std::vector<std::string>& extraArgs, const std::vector<std::string>& extraEnv = {})
        {
            m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), extraArgs, extraEnv);
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        // sim-softphone --control with args.
        void StartPhone(const std::vector<std::string>& args)
        {
            m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(), args);
        }

        void KillStandIns() { RelayEndToEnd::KillStarted(m_install.PluginDir() / "media-bridge.starts"); }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    // The ringtone request and an event toward the softphone are each the
    // largest packet the protocol allows: every request is answered, in the
    // one session, by the one media bridge process. Handling such a packet
    // holds a thread on either side for a while, within the user's peer
    // time-outs; where sanitized the stand-in waits for the plug-in as long
    // as needed. Only a stand-in built with AddressSanitizer, several times
    // slower, may be held up past the plug-in's own peer time-out on a
    // loaded machine; that costs a restart, after which the
    // phone's next session carries the packets again. Under ThreadSanitizer
    // each fresh 4 MiB buffer costs 16 MiB of shadow pages: the stand-in's
    // message thread stops for some 300 ms a packet on an idle machine and for
    // seconds on a loaded one, and each of the phone's sessions ends that way;
    // there the transport's and the adapter's own tests carry the largest
    // packets.
    TEST_F(RelayCapacityTest, LargestPacketsCrossBothWaysWithoutARestart)
    {
        if (c_threadSanitized)
            GTEST_SKIP() << "a 4 MiB packet holds the stand-in past the peer time-out under ThreadSanitizer";
        Behaviour("largest-answer");
        // Large channel writes: the session side reads one a poll, and a
        // keep-alive that waited behind 4 MiB of 1400-byte writes would end
        // the session first. Toward the plug-in half as large: two the
        // client joins must still fit one delivery.
        ASSERT_NO_FATAL_FAILURE(StartHost({"--max-write", "65535"}));
        StartPhone({"--buff-len", "32767", "--requests", "12", "--window", "4", "--largest-ringtone", "--timeout",
                    "80"});
        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        EXPECT_THAT(lines, Contains(HasSubstr(" answered 12 unanswered 0 events ")));
        EXPECT_THAT(lines, Contains("answer 5 SpkMp3Binary -> Error 'Unsupported request SpkMp3Binary'"));
        // The event's one text is cut in the line, its length shown: the
        // payload's cap less the event's own fields.
        const std::string event = "event ClientEvent sender 'largest' type DtmfDetected data ['" +
                                  std::string(32, 'L') + "'...(";
        std::size_t length = 0;
        for (const std::string& line : lines)
        {
            if (line.compare(0, event.size(), event) == 0)
                length = std::stoul(line.substr(event.size()));
        }
        EXPECT_GT(length, MbProtocol::c_maxPayloadSize - 64);
        EXPECT_LT(length, MbProtocol::c_maxPayloadSize);
        RelayEndToEnd::CloseHost(*m_host);
        EXPECT_THAT(m_host->Lines(), Not(Contains(HasSubstr("send queue limit"))));

        const std::string log = PluginLogText(m_install, true);
        EXPECT_EQ(0u, Count(log, "send queue limit"));
        if (ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) == 0)
        {
            EXPECT_THAT(lines, Contains("requests 12 sent 12 resent 0 answered 12 unanswered 0 events 1"));
            EXPECT_THAT(lines, Contains("sessions 1: open"));
        }
    }

    // The project's own softphone with its largest ringtone among 64
    // requests and 32 in flight at once: several of the protocol's largest
    // packets wait at once in its session transport for the channel, within
    // the bound that every leg keeps, and every request is answered in the
    // one session.
    TEST_F(RelayCapacityTest, SoftphoneWithSeveralOfTheLargestInFlightIsAnsweredInOneSession)
    {
        // Each of its largest packets may hold a sanitized stand-in past the
        // plug-in's peer time-out on a loaded machine, more often than the
        // restart budget allows; the unsanitized run shows the case.
        if (c_sanitized)
            GTEST_SKIP() << "a 4 MiB packet may hold a sanitized stand-in past the peer time-out";
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        StartPhone({"--requests", "64", "--window", "32", "--largest-ringtone", "--timeout", "120"});
        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        RelayEndToEnd::CloseHost(*m_host);
        const std::string log = PluginLogText(m_install, true);
        EXPECT_THAT(lines, Contains(HasSubstr(" answered 64 unanswered 0 events 0")));
        EXPECT_EQ(0u, Count(log, "past the send bound")) << log;
        if (ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) != 0)
            return;
        EXPECT_THAT(lines, Contains("requests 64 sent 64 resent 0 answered 64 unanswered 0 events 0"));
        EXPECT_THAT(lines, Contains("sessions 1: open"));
        RelayEndToEnd::ExpectAnsweredInOrder(lines, 64);
    }

    // The softphone sends its first 100 requests as its session opens, and
    // the media bridge attaches only once the plug-in has had them all: the
    // shared-memory side keeps them, and all 200 are answered, in order. A
    // sanitized stand-in on a loaded machine may be held up past the plug-in's
    // peer time-out; that costs a restart, the phone sends the requests in
    // flight again, and all are still answered.
    TEST_F(RelayCapacityTest, RequestsBeforeTheMediaBridgeAttachesAreAllAnsweredInOrder)
    {
        constexpr std::size_t c_requests = 200;
        constexpr std::size_t c_window = 100;
        Behaviour("late-attach");
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        StartPhone({"--requests", std::to_string(c_requests), "--window", std::to_string(c_window), "--timeout",
                    "60"});
        ASSERT_TRUE(m_host->WaitFor("waiting to attach"));
        // The relay hands each payload on as the record of its arrival is written.
        ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() { return Count(PluginLogText(m_install), c_received) >= c_window; }))
            << PluginLogText(m_install);
        ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", "");

        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        RelayEndToEnd::CloseHost(*m_host);
        const std::string log = PluginLogText(m_install, true);
        EXPECT_THAT(lines, Contains(HasSubstr(" answered 200 unanswered 0 events 0")));
        if (ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) != 0)
            return;

        EXPECT_THAT(lines, Contains("requests 200 sent 200 resent 0 answered 200 unanswered 0 events 0"));
        EXPECT_THAT(lines, Contains("sessions 1: open"));
        RelayEndToEnd::ExpectAnsweredInOrder(lines, c_requests);
        EXPECT_THAT(log, Not(HasSubstr("dropped")));
        EXPECT_THAT(log, Not(HasSubstr(" bytes not taken: ")));
    }

    // The stand-in sends more at once than its side of the shared memory
    // holds for the plug-in: its link ends, and the plug-in takes that as a
    // drop of the media bridge side.
    TEST_F(RelayCapacityTest, BurstPastWhatTheSharedMemoryHoldsEndsTheLink)
    {
        if (c_threadSanitized)
            GTEST_SKIP() << "a burst of 130 MB holds the stand-in past its wait under ThreadSanitizer";
        // Past the bound by one more largest packet: what the plug-in reads
        // meanwhile (the burst is sent in one message) is far less.
        const std::size_t bound = MediaBridgeControl::c_mbcMaxInFlightBytes;
        Behaviour("burst " + std::to_string(bound + MbProtocol::c_maxPacketSize));
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        StartPhone({"--requests", "1", "--timeout", "60"});
        ASSERT_TRUE(
            m_host->WaitFor("state FatalError more than " + std::to_string(bound) + " bytes in flight to the peer"));
        ASSERT_TRUE(RelayEndToEnd::WaitUntil(
            [&]() { return Count(PluginLogText(m_install), std::string(c_dropRecord) + "true") >= 1; }));
        m_phone.reset();
        KillStandIns();
        RelayEndToEnd::CloseHost(*m_host);
    }

    // A session side that sends eight of the largest requests at once,
    // once its first request is answered (the media bridge has attached):
    // the client hands the plug-in every frame as fast as it reads it,
    // 24 000 of the channel's usual 1400 bytes or 66 000 of 512. The plug-in
    // takes them in and keeps ticking meanwhile: a frame's handling must not
    // cost more the more frames wait behind it (a message object's clean-up,
    // the session's fragmentation timer). The shared memory carries less
    // than 64 KiB a poll: its side holds what it cannot take yet, well
    // within the bound of requests in flight, and every request is answered
    // in order in the one session. The link never ends by either side's
    // peer time-out. The client's peak memory is recorded (host_peak_kib);
    // its goal is the relay benchmark's.
    class RelayPourTest : public RelayCapacityTest, public testing::WithParamInterface<std::size_t>
    {
    };

    INSTANTIATE_TEST_SUITE_P(Frames, RelayPourTest, testing::Values(1400, 512),
                             [](const testing::TestParamInfo<std::size_t>& param) {
                                 return "Of" + std::to_string(param.param) + "Bytes";
                             });

    TEST_P(RelayPourTest, EightLargestRequestsAtOnceAreAllAnsweredWithoutAPeerTimeOut)
    {
        constexpr std::size_t c_requests = 8;
        if (c_threadSanitized)
            GTEST_SKIP() << "a 4 MiB packet holds the stand-in past the peer time-out under ThreadSanitizer";
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        std::vector<RelayEndToEnd::RawRequest> requests{RelayEndToEnd::VolumeRequest()};
        for (const RelayEndToEnd::RawRequest& request : RelayEndToEnd::Burst(
                 std::vector<RelayEndToEnd::RawRequest>(c_requests, RelayEndToEnd::RingtoneRequest(0))))
            requests.push_back(request);
        RelayEndToEnd::RawRequesterThread phone(m_install.SocketPath(), requests, c_requests, GetParam(),
                                                std::chrono::minutes(8));
        const RelayEndToEnd::RawRun run = phone.Join();
        RelayEndToEnd::CloseHost(*m_host);
        RecordProperty("host_peak_kib", std::to_string(PluginTestSupport::HostPeakMemoryKb(m_host->Lines())));

        EXPECT_EQ(RelayEndToEnd::RawRequester::ExpectedAnswers(requests), run.answers);
        EXPECT_FALSE(run.broken);
        const std::string log = PluginLogText(m_install, true);
        EXPECT_EQ(0u, Count(log, " bytes not taken: ")) << log;
        EXPECT_EQ(0u, Count(log, "send queue limit")) << log;
        // The requests were well formed.
        EXPECT_THAT(m_host->Lines(), Not(Contains("protocol error")));
        // A sanitized stand-in held up past the peer time-out costs a
        // restart, and the requests it had are sent again.
        if (ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) != 0)
            return;
        EXPECT_EQ(0u, Count(log, c_discTimeout)) << log;
        EXPECT_THAT(m_host->Lines(), Not(Contains(HasSubstr("Disc timeout"))));
        EXPECT_EQ(1u, run.sessions);
        EXPECT_EQ(0u, run.resent);
    }
}
