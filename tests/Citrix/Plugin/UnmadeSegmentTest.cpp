// The plug-in where no segment can be made, end to end (sim-ica-host ->
// Sonshim -> Sonvale <-> sim-softphone --control): the client runs in user
// and IPC namespaces of its own whose segment limit is below the plug-in's
// segment. Each create of the media bridge side fails; a process started
// for that name could only meet another program's segment, so none is. The
// relay tries again on growing delays while the session stands, and a
// shortage that passes ends with a media bridge in the same client run.
// Steps follow the plug-in's log and the softphone's lines; every wait has a
// safety limit that only turns a hang into a failure.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RawRequesterThread.h"
#include "Citrix/Plugin/RelayEndToEnd.h"
#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "Support/ChildProgram.h"
#include "Support/InOrder.h"
#include "Support/Sanitized.h"
#include "Support/ScopedTempDir.h"

namespace UnmadeSegment
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_dropRecord;
    using RelayEndToEnd::c_received;
    using RelayEndToEnd::RelayInstall;
    using testing::Contains;

    namespace fs = boost::filesystem;

    const char c_segmentLimit[] = "/proc/sys/kernel/shmmax";
    const char c_smallSegments[] = "echo 1024 > /proc/sys/kernel/shmmax";
    const char c_noSegment[] = "StartRemoteModule: no segment, no MediaBridge is started";
    const char c_createFailed[] = "Segment create failed, next try in ";
    // More than the restart budget ever allowed a run of failures.
    constexpr std::size_t c_failures = 5;

    // The log's rows "time|thread|path|tag|text" whose text starts with
    // prefix, as "tag|text", the tag without its padding ("[Error]|...").
    std::vector<std::string> TaggedRows(const std::string& log, const std::string& prefix)
    {
        std::vector<std::string> rows;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t bar = line.find('|');
            for (int i = 0; i < 2 && bar != std::string::npos; ++i)
                bar = line.find('|', bar + 1);
            const std::size_t textBar = bar == std::string::npos ? bar : line.find('|', bar + 1);
            if (textBar == std::string::npos || line.compare(textBar + 1, prefix.size(), prefix) != 0)
                continue;
            std::string tag = line.substr(bar + 1, textBar - bar - 1);
            tag.erase(tag.find_last_not_of(' ') + 1);
            tag.erase(0, tag.find_first_not_of(' '));
            rows.push_back(tag + line.substr(textBar));
        }
        return rows;
    }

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

        // smallSegments: the namespace's limit is below the plug-in's
        // segment from the start; else the system's default, until set.
        void StartHost(bool smallSegments = true)
        {
            const std::string limit = smallSegments ? std::string(c_smallSegments) + " && " : std::string();
            m_host = RelayEndToEnd::StartRelayHost(
                m_install, m_install.SocketPath(), {}, {},
                {"/usr/bin/unshare", "-ri", "--", "/bin/sh", "-c", limit + "exec \"$@\"", "sh"});
            ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        }

        // Waits until c_failures creates have failed, or the old budget's
        // end was logged; true in the first case.
        bool WaitForFailures()
        {
            const std::string spent = std::string(c_dropRecord) + "false";
            EXPECT_TRUE(RelayEndToEnd::WaitUntil([&]() {
                const std::string log = Log();
                return Count(log, c_noSegment) >= c_failures || Count(log, spent) != 0;
            })) << Log();
            return Count(Log(), c_noSegment) >= c_failures;
        }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        // The limit is the namespace's, written from inside it.
        void SetLimit(const std::string& limit)
        {
            const std::vector<std::string> noEnv;
            ASSERT_EQ(0, ChildProgram("/usr/bin/nsenter",
                                      {"-t", std::to_string(m_host->Pid()), "-U", "-i", "--", "/bin/sh", "-c",
                                       "echo " + limit + " > " + c_segmentLimit},
                                      noEnv)
                             .Wait());
        }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    // A failed create is no drop: the budget is left whole ("Restart:" is
    // never logged), the session stands, and the side is tried again on
    // growing delays, the first failure said at Error level with the shared
    // memory's reason and the others at Info; no media bridge is ever
    // started. The client, which lived through it all, closes the plug-in
    // cleanly.
    TEST_F(UnmadeSegmentTest, FailedCreatesAreTriedAgainWithoutADropAndNoMediaBridgeIsStarted)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(), {"--requests", "4", "--timeout", "60"});
        ASSERT_TRUE(WaitForFailures()) << Log();
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        const std::string log = Log(true);
        EXPECT_EQ(0u, Count(log, "Restart: ")) << log;
        EXPECT_EQ(0u, Count(log, "OnStateChanged, TcpServer")) << log;
        EXPECT_EQ(1u, Count(log, "OnStateChanged, TcpClient: Connected")) << log;
        const std::vector<std::string> failures = TaggedRows(log, c_createFailed);
        ASSERT_GE(failures.size(), c_failures) << log;
        EXPECT_EQ(Count(log, c_noSegment), failures.size());
        const char* const delays[] = {"50", "100", "250", "500", "1000"};
        for (std::size_t i = 0; i < failures.size(); ++i)
        {
            SCOPED_TRACE(failures[i]);
            EXPECT_EQ(failures[i].rfind(i == 0 ? "[Error]|" : "[Info]|", 0), 0u);
            if (i < 5)
            {
                EXPECT_NE(failures[i].find(c_createFailed + std::string(delays[i]) +
                                           " ms: unable to create memory, name 'SpAppShMem"),
                          std::string::npos);
            }
            EXPECT_NE(failures[i].find("system-imposed size restrictions"), std::string::npos);
        }
        EXPECT_EQ(0u, Count(log, "LaunchMediaExe")) << log;
        EXPECT_FALSE(fs::exists(m_install.PluginDir() / "media-bridge.starts"));
    }

    // How a shortage that passes goes.
    struct ShortageCase
    {
        const char* name;
        // Creates that fail, at least, before the limit is back.
        std::size_t failures;
        // The first segment is made; its media bridge is killed before it
        // attaches, and the shortage begins before the kill.
        bool killDuringRefusals;
    };

    void PrintTo(const ShortageCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    const ShortageCase c_shortageCases[] = {
        // The limit is back as soon as the requests have met the first failure.
        {"OneRefusedCreate", 1, false},
        // Past 50, 100, 250, 500 and 1000 ms: the next try comes 3000 ms on.
        {"RefusalsForSomeSeconds", 6, false},
        {"KillDuringRefusals", 2, true},
    };

    class ShortageTest : public UnmadeSegmentTest, public testing::WithParamInterface<ShortageCase>
    {
    };

    INSTANTIATE_TEST_SUITE_P(Cases, ShortageTest, testing::ValuesIn(c_shortageCases),
                             [](const testing::TestParamInfo<ShortageCase>& param) { return param.param.name; });

    // Segments are too large for a while, then the limit is back, all in
    // one client run. The softphone sends as its session opens, and its
    // requests reach the relay while no segment can be made: the relay
    // keeps them through the failed creates and hands them to the segment
    // once the try after the shortage makes it, and one media bridge
    // answers every request, in order. A media bridge killed during the
    // shortage costs a restart: the softphone sends the requests it had in
    // flight again in the next session, which meets the shortage, and the
    // next media bridge answers them. The budget is left as the kill alone
    // leaves it.
    TEST_P(ShortageTest, RequestsSentDuringTheShortageAreAnsweredInOrderByOneMediaBridge)
    {
        constexpr std::size_t c_requests = 12;
        constexpr std::size_t c_window = 4;
        const ShortageCase& c = GetParam();
        std::ifstream limitFile(c_segmentLimit);
        std::string limit;
        ASSERT_TRUE(std::getline(limitFile, limit));
        if (c.killDuringRefusals)
            ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", "late-attach\n");
        ASSERT_NO_FATAL_FAILURE(StartHost(!c.killDuringRefusals));
        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(), {"--requests", std::to_string(c_requests),
                                                                     "--window", std::to_string(c_window),
                                                                     "--timeout", "60"});
        // The requests the relay has had when the shortage may end.
        std::size_t received = c_window;
        if (c.killDuringRefusals)
        {
            // The first segment keeps the first requests for its media
            // bridge, which is killed once the shortage has begun.
            ASSERT_TRUE(m_host->WaitFor("waiting to attach"));
            ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() { return Count(Log(), c_received) >= c_window; })) << Log();
            ASSERT_NO_FATAL_FAILURE(SetLimit("1024"));
            const std::vector<RelayEndToEnd::StandInStart> starts = RelayEndToEnd::StandInStarts(m_install.PluginDir());
            ASSERT_EQ(1u, starts.size());
            ASSERT_EQ(0, ::kill(starts.front().pid, SIGKILL));
            ASSERT_TRUE(RelayEndToEnd::EndsInTime(starts.front().pid));
            // Sent again in the next session.
            received += c_window;
        }
        // No segment can be made while the relay gets them.
        EXPECT_TRUE(RelayEndToEnd::WaitUntil([&]() {
            const std::string log = Log();
            return (Count(log, c_noSegment) >= c.failures && Count(log, c_received) >= received) ||
                   Count(log, std::string(c_dropRecord) + "false") != 0;
        })) << Log();
        ASSERT_EQ(0u, Count(Log(), "Segment made after ")) << Log();
        if (c.killDuringRefusals)
            ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", "");
        ASSERT_NO_FATAL_FAILURE(SetLimit(limit));
        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        RelayEndToEnd::ExpectAnsweredInOrder(lines, c_requests);
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        const std::string log = Log(true);
        const std::string attached =
            std::string("OnStateChanged, TcpServer: Connected RestartLimit: ") + (c.killDuringRefusals ? "2" : "3");
        EXPECT_TRUE(TestSupport::InOrder(log, {c_noSegment, "Segment made after ", attached})) << log;
        EXPECT_GE(Count(log, c_noSegment), c.failures) << log;
        RecordProperty("failed_creates", std::to_string(Count(log, c_noSegment)));
        EXPECT_EQ(1u, Count(log, "Segment made after ")) << log;
        const std::vector<std::string> failures = TaggedRows(log, c_createFailed);
        ASSERT_FALSE(failures.empty()) << log;
        EXPECT_EQ(failures.front().rfind("[Error]|", 0), 0u) << log;
        for (std::size_t i = 1; i < failures.size(); ++i)
            EXPECT_EQ(failures[i].rfind("[Info]|", 0), 0u) << failures[i];
        EXPECT_EQ(c.killDuringRefusals ? 1u : 0u, Count(log, std::string(RelayEndToEnd::c_graceOver) + "3")) << log;
        // One media bridge answers, in the session that met the shortage (a
        // sanitized stand-in held up past the peer time-out costs a restart
        // of its own).
        const std::size_t caused = c.killDuringRefusals ? 1 : 0;
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log, caused) != 0)
            return;
        EXPECT_EQ(0u, Count(log, "There is no TcpServer side")) << log;
        EXPECT_EQ(1 + caused, Count(log, "OnStateChanged, TcpClient: Connected")) << log;
        const std::string lastUp = "session " + std::to_string(1 + caused) + " up";
        const auto up = std::find(lines.begin(), lines.end(), lastUp);
        ASSERT_NE(lines.end(), up) << testing::PrintToString(lines);
        EXPECT_EQ(0, std::count_if(lines.begin(), up,
                                   [](const std::string& line) { return line.rfind("answer ", 0) == 0; }));
        const std::string sessions = "sessions " + std::to_string(1 + caused) + ": ";
        EXPECT_THAT(lines, Contains(testing::AllOf(testing::StartsWith(sessions), testing::EndsWith("open"))))
            << testing::PrintToString(lines);
    }

    // Requests that reach the plug-in before the media bridge attaches, as
    // a softphone that sets up its ringtones as its session opens sends
    // them: the session side pours each request in whole as soon as its
    // window lets it (RawRequester: it keeps to no bound of its own), while
    // the media bridge waits to attach or, during a refusal, while no
    // segment can be made. The plug-in keeps all of it, whatever it comes to
    // (up to 32 of the protocol's largest packets), and the one media bridge
    // answers every request, in order, none twice, in the one session. So
    // it does with a burst of the largest that comes once the first
    // requests are answered: right after the attach, or mid-session.
    enum class Burst
    {
        None,
        RightAfterTheAttach,
        MidSession, // the media bridge attaches at once
    };

    struct EarlyCase
    {
        const char* name;
        std::size_t largest;   // the protocol's largest ringtones among the first requests, or in the burst
        std::size_t megabytes; // or only ringtones of 1 MB, this many
        std::size_t window;
        bool refusal; // no segment can be made until the relay has had the window
        Burst burst;
    };

    void PrintTo(const EarlyCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    const EarlyCase c_earlyCases[] = {
        {"TwoLargestWindow4", 2, 0, 4, false, Burst::None},
        {"ThreeLargestWindow8", 3, 0, 8, false, Burst::None},
        {"ThreeLargestWindow100", 3, 0, 100, false, Burst::None},
        {"TwoLargestWindow4DuringRefusal", 2, 0, 4, true, Burst::None},
        {"ThreeLargestWindow8DuringRefusal", 3, 0, 8, true, Burst::None},
        {"ThreeLargestWindow100DuringRefusal", 3, 0, 100, true, Burst::None},
        {"MegabyteRequestsWindow200DuringRefusal", 0, 100, 200, true, Burst::None},
        {"ThreeLargestBurstRightAfterTheAttachWindow3", 3, 0, 3, false, Burst::RightAfterTheAttach},
        {"ThreeLargestBurstMidSessionWindow3", 3, 0, 3, false, Burst::MidSession},
    };

    // A volume and a largest ringtone, largest times, then volumes: 124
    // requests with two largest, 127 with three; or megabytes ringtones of
    // 1 MB. A burst comes after five volumes: the largest ringtones, then as
    // many volumes.
    std::vector<RelayEndToEnd::RawRequest> EarlyRequests(const EarlyCase& c)
    {
        if (c.megabytes != 0)
            return std::vector<RelayEndToEnd::RawRequest>(c.megabytes, RelayEndToEnd::RingtoneRequest(1000000));
        const RelayEndToEnd::RawRequest volume = RelayEndToEnd::VolumeRequest();
        const RelayEndToEnd::RawRequest largest = RelayEndToEnd::RingtoneRequest(0);
        if (c.burst != Burst::None)
        {
            std::vector<RelayEndToEnd::RawRequest> burst(c.largest, largest);
            burst.resize(2 * c.largest, volume);
            std::vector<RelayEndToEnd::RawRequest> requests(5, volume);
            for (const RelayEndToEnd::RawRequest& request : RelayEndToEnd::Burst(burst))
                requests.push_back(request);
            return requests;
        }
        std::vector<RelayEndToEnd::RawRequest> requests;
        for (std::size_t i = 0; i < c.largest; ++i)
        {
            requests.push_back(volume);
            requests.push_back(largest);
        }
        requests.resize(124 + 3 * (c.largest - 2), volume);
        return requests;
    }

    class EarlyRequestsTest : public UnmadeSegmentTest, public testing::WithParamInterface<EarlyCase>
    {
    protected:
        // Only a refusal needs the namespaces.
        void SetUp() override
        {
            if (GetParam().refusal)
                UnmadeSegmentTest::SetUp();
        }
    };

    INSTANTIATE_TEST_SUITE_P(Cases, EarlyRequestsTest, testing::ValuesIn(c_earlyCases),
                             [](const testing::TestParamInfo<EarlyCase>& param) { return param.param.name; });

    TEST_P(EarlyRequestsTest, AreAllAnsweredInOrderInOneSession)
    {
        const EarlyCase& c = GetParam();
        if (c_threadSanitized)
            GTEST_SKIP() << "megabytes of requests hold the stand-in past the peer time-out under ThreadSanitizer";
        const std::vector<RelayEndToEnd::RawRequest> requests = EarlyRequests(c);
        const bool attachHeld = c.burst != Burst::MidSession;
        std::string limit;
        if (c.refusal)
        {
            std::ifstream limitFile(c_segmentLimit);
            ASSERT_TRUE(std::getline(limitFile, limit));
            ASSERT_NO_FATAL_FAILURE(StartHost());
        }
        else
        {
            if (attachHeld)
                ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", "late-attach\n");
            m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), {});
            ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        }
        RelayEndToEnd::RawRequesterThread phone(m_install.SocketPath(), requests, c.window, 1400,
                                                std::chrono::minutes(8));
        if (attachHeld)
        {
            // The plug-in has had the whole window before the media bridge can attach.
            const std::size_t early = std::min(c.window, requests.size());
            ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() {
                const std::string log = Log();
                return Count(log, c_received) >= early && (!c.refusal || Count(log, c_noSegment) != 0);
            })) << Log();
            ASSERT_EQ(0u, Count(Log(), "OnStateChanged, TcpServer: Connected"));
            if (c.refusal)
                ASSERT_NO_FATAL_FAILURE(SetLimit(limit));
            else
                ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", "");
        }
        const RelayEndToEnd::RawRun run = phone.Join();
        RecordProperty("sessions", std::to_string(run.sessions));
        RelayEndToEnd::CloseHost(*m_host);

        EXPECT_EQ(RelayEndToEnd::RawRequester::ExpectedAnswers(requests), run.answers);
        EXPECT_FALSE(run.broken);
        const std::string log = Log(true);
        EXPECT_EQ(0u, Count(log, " bytes not taken: ")) << log;
        EXPECT_EQ(0u, Count(log, "There is no TcpServer side")) << log;
        EXPECT_EQ(c.refusal ? 1u : 0u, Count(log, "Segment made after ")) << log;
        // A sanitized stand-in held up past the peer time-out costs a
        // restart, and the requests it had are sent again.
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) != 0)
            return;
        EXPECT_EQ(1u, run.sessions);
        EXPECT_EQ(0u, run.resent);
        EXPECT_EQ(1u, Count(log, "OnStateChanged, TcpClient: Connected")) << log;
    }

    // More than the plug-in keeps before the media bridge attaches (33 of
    // the protocol's largest requests at once, the media bridge holding
    // back its attach): the payload past the bound is not dropped while the
    // session stays up; the media bridge side ends as a drop, at the cost
    // of a restart, and so does the session, whose sender sends again in
    // the next one all that went unanswered.
    TEST_F(UnmadeSegmentTest, SenderPastWhatIsKeptForTheAttachSeesItsSessionEnd)
    {
        if (c_threadSanitized)
            GTEST_SKIP() << "megabytes of requests hold the stand-in past the peer time-out under ThreadSanitizer";
        constexpr std::size_t c_requests = 33;
        ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", "late-attach\n");
        m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), {});
        ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        auto phone = std::make_unique<RelayEndToEnd::RawRequesterThread>(
            m_install.SocketPath(),
            std::vector<RelayEndToEnd::RawRequest>(c_requests, RelayEndToEnd::RingtoneRequest(0)), c_requests, 1400,
            std::chrono::minutes(8));
        const std::string notKept = "Payload of " + std::to_string(MbProtocol::c_maxPacketSize) +
                                    " bytes not taken: " + std::to_string(MediaBridgeControl::c_mbcMaxInFlightBytes) +
                                    " bytes are held for the peer already, " +
                                    std::to_string(MediaBridgeControl::c_mbcMaxInFlightBytes) +
                                    " at most in flight; the link ends, and the session that carried it";
        // The next session's media bridge is started (and waits to attach).
        ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() {
            return Count(Log(), "OnStateChanged, TcpClient: Connected") >= 2 &&
                   RelayEndToEnd::StandInStarts(m_install.PluginDir()).size() >= 2;
        })) << Log();
        const RelayEndToEnd::RawRun run = phone->Join(true);
        // It leaves the channel as a softphone that goes does; the media
        // bridges, which write to the client's output, still wait to attach.
        phone.reset();
        RelayEndToEnd::KillStarted(m_install.PluginDir() / "media-bridge.starts");
        RelayEndToEnd::CloseHost(*m_host);

        EXPECT_TRUE(run.answers.empty());
        EXPECT_GE(run.sessions, 2u);
        const std::string log = Log(true);
        EXPECT_TRUE(TestSupport::InOrder(
            log, {std::string(c_received) + std::to_string(MbProtocol::c_maxPacketSize), notKept,
                  "STATE state 'Disconnected': Disconnected by user >> FatalError more than " +
                      std::to_string(MediaBridgeControl::c_mbcMaxInFlightBytes) + " bytes in flight to the peer",
                  std::string(c_dropRecord) + "true", "OnStateChanged, TcpClient: Disconnected",
                  "OnStateChanged, TcpClient: Connected"}))
            << log;
        EXPECT_EQ(0u, Count(log, "OnStateChanged, TcpServer: Connected")) << log;
    }
}
