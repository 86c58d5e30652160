// The plug-in where no segment can be made, end to end (sim-ica-host ->
// Sonshim -> Sonvale <-> sim-softphone --control): the client runs in user
// and IPC namespaces of its own whose segment limit is below the plug-in's
// segment. Each create of the media bridge side fails; a process started
// for that name could only meet another program's segment, so none is. The
// relay tries again on growing delays while the session stands, and a
// shortage that passes ends with a media bridge in the same client run.
// Steps follow the plug-in's log and the softphone's lines; every wait has a
// safety limit that only turns a hang into a failure.

#include <fstream>
#include <memory>
#include <sstream>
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

        void StartHost()
        {
            m_host = RelayEndToEnd::StartRelayHost(
                m_install, m_install.SocketPath(), {}, {},
                {"/usr/bin/unshare", "-ri", "--", "/bin/sh", "-c", std::string(c_smallSegments) + " && exec \"$@\"",
                 "sh"});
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

    // Segments are too large for a while, then the limit is back, all in
    // one client run: the try after the shortage makes the segment and
    // starts one media bridge in the same session, with the budget whole,
    // and every request of the softphone's run is answered. The softphone
    // asks nothing until the media bridge is there (what the channel side
    // carries in while there is none is dropped).
    TEST_F(UnmadeSegmentTest, ShortageThatPassesEndsWithEveryRequestAnsweredByOneMediaBridge)
    {
        std::ifstream limitFile(c_segmentLimit);
        std::string limit;
        ASSERT_TRUE(std::getline(limitFile, limit));
        ASSERT_NO_FATAL_FAILURE(StartHost());
        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(),
                                            {"--requests", "12", "--hold-requests", "--timeout", "60"});
        EXPECT_TRUE(WaitForFailures()) << Log();

        // The limit is the namespace's, written from inside it.
        const std::vector<std::string> noEnv;
        ASSERT_EQ(0, ChildProgram("/usr/bin/nsenter",
                                  {"-t", std::to_string(m_host->Pid()), "-U", "-i", "--", "/bin/sh", "-c",
                                   "echo " + limit + " > " + c_segmentLimit},
                                  noEnv)
                         .Wait());
        const std::string spent = std::string(c_dropRecord) + "false";
        EXPECT_TRUE(RelayEndToEnd::WaitUntil([&]() {
            const std::string log = Log();
            return Count(log, "OnStateChanged, TcpServer: Connected") != 0 || Count(log, spent) != 0;
        })) << Log();
        ASSERT_TRUE(m_phone->WriteInput("send\n"));
        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        EXPECT_THAT(lines, Contains(testing::HasSubstr("answered 12 unanswered 0"))) << testing::PrintToString(lines);
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        const std::string log = Log(true);
        EXPECT_TRUE(TestSupport::InOrder(log, {c_noSegment, "Segment made after ",
                                               "OnStateChanged, TcpServer: Connected RestartLimit: 3"}))
            << log;
        EXPECT_GE(Count(log, c_noSegment), c_failures) << log;
        EXPECT_EQ(1u, Count(log, "Segment made after ")) << log;
        const std::vector<std::string> failures = TaggedRows(log, c_createFailed);
        ASSERT_FALSE(failures.empty()) << log;
        EXPECT_EQ(failures.front().rfind("[Error]|", 0), 0u) << log;
        for (std::size_t i = 1; i < failures.size(); ++i)
            EXPECT_EQ(failures[i].rfind("[Info]|", 0), 0u) << failures[i];
        // One media bridge for the run, in the first session (a sanitized
        // stand-in held up past the peer time-out costs a restart of its own).
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log) == 0)
        {
            EXPECT_EQ(1u, Count(log, "OnStateChanged, TcpClient: Connected")) << log;
            EXPECT_THAT(lines, Contains("sessions 1: open")) << testing::PrintToString(lines);
        }
    }
}
