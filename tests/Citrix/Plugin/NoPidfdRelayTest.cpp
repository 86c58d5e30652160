// The relay where the system gives no pidfds (a kernel before 5.3, or a
// seccomp profile that answers ENOSYS): the client runs under such a filter,
// which its children inherit. The media bridge is started all the same and
// watched by its pid and start time, with one record that says why: its end
// before it attaches is noticed as with pidfds, and every request is
// answered. Every wait has a safety limit that only turns a hang into a
// failure.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"

namespace NoPidfdRelay
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_dropRecord;
    using RelayEndToEnd::c_graceBegins;
    using RelayEndToEnd::c_graceOver;
    using RelayEndToEnd::RelayInstall;
    using RelayEndToEnd::StandInStart;
    using testing::Contains;
    using testing::EndsWith;
    using testing::HasSubstr;

    // How the launcher watches a media bridge here, after "pid <pid>".
    const char c_watchedByStartTime[] = " is watched by its pid and start time (pidfd_open: Function not implemented)";

    std::string WatchedRecord(pid_t pid)
    {
        return "WatchMediaExe: MediaExe pid " + std::to_string(pid) + c_watchedByStartTime;
    }

    // The text of the log's first record that holds part, from part on; empty
    // when there is none.
    std::string FirstRecordFrom(const std::string& log, const std::string& part)
    {
        const std::size_t at = log.find(part);
        if (at == std::string::npos)
            return std::string();
        const std::size_t end = log.find_first_of("\r\n", at);
        return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    class NoPidfdRelayTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            const int probe = ChildProgram(NO_PIDFD_EXEC, {"/bin/true"}).Wait();
            if (probe != 0)
                GTEST_SKIP() << "no seccomp filter can be installed here (exit status " << probe << ")";
        }

        ~NoPidfdRelayTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        // The client under the filter.
        void StartHost()
        {
            m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), {}, {}, {NO_PIDFD_EXEC});
            ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        }

        void StartPhone(int requests, int window)
        {
            m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(),
                                                {"--requests", std::to_string(requests), "--window",
                                                 std::to_string(window), "--timeout", "60"});
        }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        // Waits, within the safety limit, for a record that holds part.
        bool WaitForLog(const std::string& part, std::string& log) const
        {
            return RelayEndToEnd::WaitUntil([&]() {
                log = Log();
                return Count(log, part) != 0;
            });
        }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    TEST_F(NoPidfdRelayTest, MediaBridgeIsWatchedByItsStartTimeAndTheRequestsAreAnswered)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        StartPhone(8, 4);
        EXPECT_EQ(0, m_phone->Wait());
        EXPECT_THAT(m_phone->Lines(), Contains("requests 8 sent 8 resent 0 answered 8 unanswered 0 events 0"));
        EXPECT_THAT(m_phone->Lines(), Contains("sessions 1: open"));
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        const std::vector<StandInStart> starts = RelayEndToEnd::StandInStarts(m_install.PluginDir());
        ASSERT_EQ(1u, starts.size());
        EXPECT_TRUE(RelayEndToEnd::EndsInTime(starts[0].pid));
        const std::string log = Log(true);
        EXPECT_EQ(1u, Count(log, "LaunchMediaExe: success")) << log;
        EXPECT_EQ(1u, Count(log, WatchedRecord(starts[0].pid))) << log;
        EXPECT_EQ(0u, Count(log, "cannot be watched")) << log;
        EXPECT_EQ(0u, Count(log, "cannot launch MediaExe")) << log;
    }

    // The first media bridge ends at once without attaching (the stand-in's
    // "never-attach 1"; later ones answer). Its end is noticed by its start
    // time: the relay waits the grace period for an attach, then takes the
    // end for a drop, which costs one restart, and the next media bridge
    // answers every request, which the relay kept for the attach.
    TEST_F(NoPidfdRelayTest, MediaBridgeThatEndsBeforeItAttachesIsNoticedAndReplaced)
    {
        constexpr int c_requests = 8;
        ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", "never-attach 1\n");
        ASSERT_NO_FATAL_FAILURE(StartHost());
        StartPhone(c_requests, c_requests);

        // The first launch's record of how its media bridge is watched: an
        // unwatched one's end would go unnoticed, and the relay would wait
        // for its attach for good.
        std::string log;
        ASSERT_TRUE(WaitForLog("WatchMediaExe: MediaExe pid ", log)) << log;
        ASSERT_THAT(FirstRecordFrom(log, "WatchMediaExe: MediaExe pid "), EndsWith(c_watchedByStartTime))
            << "the first media bridge is not watched: its end before it attaches would go unnoticed";
        ASSERT_TRUE(WaitForLog(c_graceBegins, log)) << "its end was not noticed\n" << log;
        ASSERT_TRUE(WaitForLog(std::string(c_graceOver) + "3", log)) << "no drop after the grace period\n" << log;

        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        EXPECT_THAT(lines, Contains(HasSubstr(" answered " + std::to_string(c_requests) + " unanswered 0 events 0")));
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        log = Log(true);
        const std::vector<StandInStart> starts = RelayEndToEnd::StandInStarts(m_install.PluginDir());
        ASSERT_GE(starts.size(), 2u);
        EXPECT_EQ(1u, Count(log, WatchedRecord(starts[0].pid))) << log;
        EXPECT_EQ(1u, Count(log, "WatchMediaExe: MediaExe pid " + std::to_string(starts[0].pid) + " has ended"))
            << log;
        EXPECT_EQ(1u, Count(log, WatchedRecord(starts[1].pid))) << log;
        EXPECT_EQ(0u, Count(log, "cannot be watched")) << log;
        EXPECT_EQ(1u, Count(log, c_graceBegins)) << log;
        EXPECT_EQ(1u, Count(log, c_graceOver)) << log;
        // The grace period, then the drop it ended in.
        EXPECT_LT(log.find(c_graceBegins), log.find(std::string(c_dropRecord) + "true")) << log;
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log, 1) != 0)
            return;
        EXPECT_EQ(1u, Count(log, std::string(c_dropRecord) + "true")) << log;
        EXPECT_THAT(lines, Contains(testing::StartsWith("sessions 2: ")));
    }
}
