// The relay's recovery end to end, through the same chain as the main job
// (sim-ica-host -> Sonshim -> Sonvale -> stand-in MediaBridge <->
// sim-softphone --control): a media bridge process that dies is replaced
// while the restart budget lasts, and a channel that damages or loses a frame
// costs a session, not a restart. Steps wait for what the softphone prints
// and what the plug-in logs; the log is checked whole once the client has
// closed the plug-in. Every wait has a safety limit that only turns a hang
// into a failure. No stand-in outlives a test: they are not our children,
// so they are watched, and killed when needed, by pid (media-bridge.starts).

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/Sanitized.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"

namespace RelayRestarts
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_discTimeout;
    using RelayEndToEnd::c_dropRecord;
    using RelayEndToEnd::EndsInTime;
    using RelayEndToEnd::RelayInstall;
    using RelayEndToEnd::StandInStart;
    using RelayEndToEnd::StandInStarts;
    using RelayEndToEnd::WaitUntil;
    using testing::Contains;
    using testing::HasSubstr;
    using testing::IsEmpty;

    namespace fs = boost::filesystem;

    // Texts of the plug-in's log.
    const char c_channelDown[] = "OnStateChanged, TcpClient: Disconnected";
    const char c_channelUp[] = "OnStateChanged, TcpClient: Connected";
    const char c_reconnect[] = "Trying to reconnect in ";
    const char c_startSide[] = "StartRemoteModule";
    const char c_keepAliveEnd[] = "cause: dcRspTimeout";

    struct LogRow
    {
        std::string text;
    };

    // The rows "time|thread|path|tag|text" of the log, in order.
    std::vector<LogRow> Rows(const std::string& log)
    {
        std::vector<LogRow> rows;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t bar = line.find('|');
            for (int i = 0; i < 3 && bar != std::string::npos; ++i)
                bar = line.find('|', bar + 1);
            if (bar != std::string::npos)
                rows.push_back({line.substr(bar + 1)});
        }
        return rows;
    }

    // The texts of the rows from the nth one that starts with from on; all of them when from is empty.
    std::vector<std::string> TextsFrom(const std::vector<LogRow>& rows, const std::string& from, size_t nth = 1)
    {
        std::vector<std::string> texts;
        size_t seen = 0;
        for (const LogRow& row : rows)
        {
            if (seen < nth && !from.empty() && row.text.rfind(from, 0) == 0)
                ++seen;
            if (from.empty() || seen == nth)
                texts.push_back(row.text);
        }
        return texts;
    }

    // One install with the loader and the stand-in beside the plug-in, the
    // client and the softphone as processes.
    class RelayProcessTest : public testing::Test
    {
    protected:
        ~RelayProcessTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        void StartHost(const std::vector<std::string>& extraArgs)
        {
            m_host = RelayEndToEnd::StartRelayHost(m_install, SocketPath(), extraArgs);
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        void StartPhone(size_t requests, size_t window, int timeoutS)
        {
            m_phone = RelayEndToEnd::StartPhone(SocketPath(), {"--requests", std::to_string(requests), "--window",
                                                               std::to_string(window), "--timeout",
                                                               std::to_string(timeoutS)});
        }

        std::vector<StandInStart> Starts() const { return StandInStarts(m_install.PluginDir()); }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        bool WaitForLog(const std::string& part, size_t count)
        {
            return WaitUntil([&]() { return Count(Log(), part) >= count; });
        }

        void KillStandIns()
        {
            RelayEndToEnd::KillStarted(m_install.PluginDir() / "media-bridge.starts");
        }

        void Behaviour(const std::string& line)
        {
            ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", line + "\n");
        }

        std::string SocketPath() const { return m_install.SocketPath(); }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    // The requester prints the answers in request order, one each: the first
    // answer after "session <n> up" came through that session, from the
    // stand-in started for it.
    bool AnsweredInSession(ChildProgram& phone, int session)
    {
        const std::string up = "session " + std::to_string(session) + " up";
        if (!phone.WaitFor(up))
            return false;
        const std::vector<std::string> lines = phone.Lines();
        const auto upAt = std::find(lines.begin(), lines.end(), up);
        const auto before =
            std::count_if(lines.begin(), upAt, [](const std::string& line) { return line.rfind("answer ", 0) == 0; });
        std::string line;
        return phone.WaitForPrefix("answer " + std::to_string(before + 1) + " ", line);
    }

    using RelayRestartTest = RelayProcessTest;

    // Each kill of the media bridge process shows as the peer time-out of
    // the segment; the first three take one restart each from the budget and
    // bring a new segment and a new process, which answers again; the fourth
    // finds the budget empty and leaves the channel side down.
    TEST_F(RelayRestartTest, KilledMediaBridgeIsReplacedUntilTheBudgetIsSpent)
    {
        // The budget's restarts, and one drop more.
        constexpr int c_budget = 3;
        constexpr int c_kills = c_budget + 1;
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        // More requests than the test lets through: they flow until the end.
        StartPhone(100000, 1, 300);

        std::set<std::string> segments;
        for (int kill = 1; kill <= c_kills; ++kill)
        {
            SCOPED_TRACE("kill " + std::to_string(kill));
            // Answered by the stand-in of this session, which wrote its start before.
            ASSERT_TRUE(AnsweredInSession(*m_phone, kill));
            const std::vector<StandInStart> starts = Starts();
            // A sanitized stand-in held up past the plug-in's peer time-out
            // on a loaded machine is replaced from the same budget: such a
            // run cannot show where the budget ends.
            if (c_sanitized && starts.size() > size_t(kill))
            {
                GTEST_SKIP() << starts.size() << " stand-ins started by kill " << kill << ", "
                             << Count(Log(), c_discTimeout) << " peer time-outs";
            }
            ASSERT_EQ(size_t(kill), starts.size());
            EXPECT_TRUE(segments.insert(starts.back().segment).second) << starts.back().segment;

            ASSERT_EQ(0, ::kill(starts.back().pid, SIGKILL));
            // The plug-in noticed, and disconnected the session.
            std::string line;
            ASSERT_TRUE(m_phone->WaitForPrefix("session " + std::to_string(kill) + " down ", line));
        }
        // The relay's record of the last disconnect, and nothing after it.
        ASSERT_TRUE(WaitForLog(c_channelDown, size_t(c_kills))) << Log();
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        EXPECT_EQ(size_t(c_kills), Starts().size());
        for (const StandInStart& start : Starts())
            EXPECT_TRUE(EndsInTime(start.pid)) << start.pid;
        const std::vector<LogRow> rows = Rows(Log(true));
        const std::vector<std::string> texts = TextsFrom(rows, "");
        // Each kill seen as the segment's peer time-out: the record names the
        // cause, the order of the records and the phone's lines the rest (the
        // two processes' clocks are not compared).
        ASSERT_EQ(c_kills, std::count(texts.begin(), texts.end(), c_discTimeout));
        // Each drop as the relay records it, with what was left of the budget.
        for (int kill = 1; kill <= c_kills; ++kill)
        {
            SCOPED_TRACE("drop " + std::to_string(kill));
            const int left = c_budget - (kill - 1);
            const bool restart = kill < c_kills;
            const std::vector<std::string> after = TextsFrom(rows, c_discTimeout, size_t(kill));
            const std::string budgetRecord =
                "OnStateChanged, TcpServer: Disconnected RestartLimit: " + std::to_string(left);
            const std::vector<std::string> expected = restart
                ? std::vector<std::string>{budgetRecord, std::string(c_dropRecord) + "true", "ShutdownRemoteModule",
                                           "Disconnect by command", c_channelDown, std::string(c_reconnect) + "50 ms",
                                           c_channelUp, c_startSide, "LaunchMediaExe: success"}
                : std::vector<std::string>{budgetRecord, std::string(c_dropRecord) + "false", "ShutdownRemoteModule",
                                           "Disconnect by command", c_channelDown};
            std::vector<std::string> seen;
            for (const std::string& text : after)
            {
                if (seen.size() < expected.size() && text == expected[seen.size()])
                    seen.push_back(text);
            }
            EXPECT_EQ(expected, seen);
        }
        // After the last drop the channel side stays down: no reconnect, no new side.
        const std::vector<std::string> afterLast = TextsFrom(rows, std::string(c_dropRecord) + "false");
        for (const std::string& text : afterLast)
        {
            EXPECT_EQ(std::string::npos, text.find(c_reconnect)) << text;
            EXPECT_NE(c_channelUp, text);
            EXPECT_NE(c_startSide, text);
        }
        EXPECT_EQ(c_budget, std::count_if(texts.begin(), texts.end(),
                                          [](const std::string& text) { return text.rfind(c_reconnect, 0) == 0; }));
        EXPECT_EQ(c_kills, std::count(texts.begin(), texts.end(), "LaunchMediaExe: success"));
    }

    // A media bridge process that dies before it attaches leaves a segment
    // that nobody will join: the plug-in takes its end for a drop, which
    // costs one restart, and starts another one. The requests the first one
    // was to get (the plug-in had them all, kept for the attach) are sent
    // again in the next session and all answered by the second one.
    TEST_F(RelayRestartTest, MediaBridgeDyingBeforeItAttachesIsReplaced)
    {
        constexpr size_t c_requests = 20;
        Behaviour("late-attach");
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        StartPhone(c_requests, c_requests, 60);
        ASSERT_TRUE(m_host->WaitFor("waiting to attach"));
        ASSERT_TRUE(WaitForLog("ReceiveData, size: ", c_requests)) << Log();
        ASSERT_EQ(1u, Starts().size());
        const pid_t first = Starts().front().pid;
        ASSERT_EQ(0, ::kill(first, SIGKILL));
        ASSERT_TRUE(EndsInTime(first));
        // The next stand-in attaches as soon as it starts.
        ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", "");

        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        EXPECT_THAT(lines, Contains(HasSubstr(" answered " + std::to_string(c_requests) + " unanswered 0 events 0")));
        RelayEndToEnd::CloseHost(*m_host);
        const std::string log = Log(true);
        EXPECT_EQ(1u, Count(log, "MediaBridge process ended before it attached, RestartLimit: 3")) << log;
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log, 1) != 0)
            return;

        // One restart, and every answer came in the second session.
        EXPECT_EQ(1u, Count(log, std::string(c_dropRecord) + "true"));
        EXPECT_EQ(1u, Count(log, c_reconnect));
        EXPECT_EQ(0u, Count(log, "OnStateChanged, TcpServer: Connected RestartLimit: 3")) << log;
        EXPECT_EQ(1u, Count(log, "OnStateChanged, TcpServer: Connected RestartLimit: 2")) << log;
        const auto up = std::find(lines.begin(), lines.end(), "session 2 up");
        ASSERT_NE(lines.end(), up);
        EXPECT_EQ(0, std::count_if(lines.begin(), up,
                                   [](const std::string& line) { return line.rfind("answer ", 0) == 0; }));
        EXPECT_EQ(long(c_requests), std::count_if(up, lines.end(), [](const std::string& line) {
                      return line.rfind("answer ", 0) == 0;
                  }));
        EXPECT_THAT(lines, Contains(testing::StartsWith("sessions 2: ")));
    }

    // A media bridge that stops is dropped at the segment's peer time-out and
    // replaced; killed later, it takes the segment it still held with it:
    // once every process has ended, no segment the plug-in made is left in
    // the system and no key file in its temporary folder.
    TEST_F(RelayRestartTest, SegmentOfAStoppedMediaBridgeGoesWithItsProcess)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        const pid_t host = m_host->Pid();
        StartPhone(100000, 1, 300);
        ASSERT_TRUE(AnsweredInSession(*m_phone, 1));
        const pid_t stopped = Starts().back().pid;
        ASSERT_EQ(0, ::kill(stopped, SIGSTOP));
        // Answered by its replacement: the plug-in has let its segment go.
        ASSERT_TRUE(AnsweredInSession(*m_phone, 2));
        ASSERT_EQ(0, ::kill(stopped, SIGKILL));
        EXPECT_TRUE(EndsInTime(stopped));
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);
        for (const StandInStart& start : Starts())
            EXPECT_TRUE(EndsInTime(start.pid)) << start.pid;

        for (const SysVSegment& segment : SysVSegments())
            EXPECT_NE(host, segment.creator) << "segment " << segment.id << ", processes attached " << segment.attached;
        std::vector<std::string> keyFiles;
        for (fs::directory_iterator it(m_install.TmpDir()), end; it != end; ++it)
        {
            if (it->path().filename().string().rfind("qipc_", 0) == 0)
                keyFiles.push_back(it->path().filename().string());
        }
        EXPECT_THAT(keyFiles, IsEmpty());
    }

    struct ChannelCut
    {
        const char* name;
        std::vector<std::string> hostArgs;
    };

    std::string CutName(const testing::TestParamInfo<ChannelCut>& param)
    {
        return param.param.name;
    }

    class ChannelCutTest : public RelayProcessTest, public testing::WithParamInterface<ChannelCut>
    {
    };

    // The client hurts one frame toward the plug-in: the softphone's
    // requests, after its connect answer. The first window of requests
    // follows that answer at once and may come in the same delivery, before
    // the session's posted Connected has run; the frames hurt here come later.
    INSTANTIATE_TEST_SUITE_P(Faults, ChannelCutTest,
                             testing::Values(ChannelCut{"Drop", {"--drop", "6", "--once"}},
                                             ChannelCut{"DropLater", {"--drop", "14", "--once"}},
                                             ChannelCut{"Corrupt", {"--corrupt", "9", "--once"}}),
                             &CutName);

    // A damaged or lost frame closes the plug-in's session, which opens a new
    // one by itself; the media bridge side goes with the old session and
    // comes back with the new one, and no restart is taken from the budget.
    TEST_P(ChannelCutTest, CutSessionRebuildsTheMediaBridgeSideWithoutTouchingTheBudget)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost(GetParam().hostArgs));
        StartPhone(24, 4, 60);
        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> phoneLines = m_phone->Lines();
        EXPECT_THAT(phoneLines, Contains(HasSubstr("answered 24 unanswered 0 events 0")));
        EXPECT_THAT(phoneLines, Contains("result pass"));
        EXPECT_THAT(phoneLines, Contains("session 2 up"));
        RelayEndToEnd::CloseHost(*m_host);

        const std::string log = Log(true);
        // A lost whole packet breaks the numbering; a lost or damaged slice
        // of one (the ringtone takes several frames) leaves bytes to skip.
        EXPECT_GE(Count(log, ", cause: dcWrongHeader") + Count(log, ", cause: dcBadPacket"), 1u);
        EXPECT_GE(Count(log, "Start new session with id="), 2u);
        // One media bridge side for each session the plug-in had, each with
        // a segment and a process of its own.
        const size_t sessions = Count(log, c_channelUp);
        EXPECT_GE(sessions, 2u);
        EXPECT_EQ(sessions, Count(log, c_startSide));
        const std::vector<StandInStart> starts = Starts();
        EXPECT_EQ(sessions, starts.size());
        std::set<std::string> segments;
        for (const StandInStart& start : starts)
        {
            EXPECT_TRUE(segments.insert(start.segment).second) << start.segment;
            // Each ends by itself once its segment says the plug-in left it.
            EXPECT_TRUE(EndsInTime(start.pid)) << start.pid;
        }
        // The budget is whole throughout.
        EXPECT_EQ(0u, Count(log, c_dropRecord)) << log;
        EXPECT_EQ(Count(log, "RestartLimit: "), Count(log, "RestartLimit: 3"));
    }

    // The plug-in's send backlog when the media bridge writes faster than
    // the client takes writes: a stand-in media bridge that sends 60 kB every
    // 50 ms, a client that takes about 13 frames a second (one write a 50 ms
    // poll, every third only at the next one). The backlog's bound (32 of the
    // protocol's largest packets) is more than the shared memory carries in
    // a minute and a half (at most a ring a poll), and the plug-in's
    // keep-alive ends a session whose channel is that slow within about
    // 20 s: the session ends that way first, and the next one floods again.
    // The adapter's own tests, with a channel of their own, show the give-up
    // at the bound and what follows it; so they do under ThreadSanitizer,
    // where the rates do not hold at all.
    class RelayBacklogTest : public RelayProcessTest
    {
    protected:
        void SetUp() override
        {
            if (c_threadSanitized)
                GTEST_SKIP() << "the flood's rates do not hold under ThreadSanitizer";
        }

        void StartFlooding(const std::vector<std::string>& extraHostArgs, const std::string& flood = "flood 60000 50")
        {
            ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", flood + "\n");
            std::vector<std::string> args{"--period", "50"};
            args.insert(args.end(), extraHostArgs.begin(), extraHostArgs.end());
            ASSERT_NO_FATAL_FAILURE(StartHost(args));
            StartPhone(100000, 4, 300);
        }

        // After the first of the records named by part: a session connected
        // again and a media bridge side started for it. Stand-ins that stop
        // ticking never end, and the client's output stays open while they
        // live: they are killed before the client closes.
        void ExpectTheRelayBackAfter(const std::string& part, bool standInsStopTicking = false)
        {
            ASSERT_TRUE(WaitUntil([&]() {
                const std::vector<std::string> after = TextsFrom(Rows(Log()), part);
                return std::count(after.begin(), after.end(), c_channelUp) != 0 &&
                       std::count(after.begin(), after.end(), c_startSide) != 0;
            })) << Log();
            ASSERT_TRUE(WaitUntil([this]() { return Starts().size() >= 2; }));
            m_phone.reset();
            if (standInsStopTicking)
                KillStandIns();
            RelayEndToEnd::CloseHost(*m_host);
            const std::string log = Log(true);
            EXPECT_EQ(Count(log, c_channelUp), Count(log, c_startSide));
            for (const StandInStart& start : Starts())
                EXPECT_TRUE(EndsInTime(start.pid)) << start.pid;
            // The channel side's drop costs no restart; a stand-in held up
            // past its peer time-out on a loaded machine may.
            EXPECT_EQ(Count(log, c_discTimeout), Count(log, c_dropRecord)) << log;
        }
    };

    // The session ends (by the keep-alive, long before the backlog reaches
    // its bound), the softphone's too, and the channel side comes back as
    // after any drop of its own; the backlog of the ended session goes.
    TEST_F(RelayBacklogTest, MediaBridgeWritingFasterThanTheClientTakesCostsOneSession)
    {
        ASSERT_NO_FATAL_FAILURE(StartFlooding({}));
        ASSERT_TRUE(WaitUntil([this]() { return Count(Log(), c_keepAliveEnd) != 0; })) << Log();
        ASSERT_NO_FATAL_FAILURE(ExpectTheRelayBackAfter(c_channelDown));
        const std::string log = Log(true);
        EXPECT_THAT(log, HasSubstr("payloads dropped: their session ended before they were sent"));
        EXPECT_EQ(0u, Count(log, "past the send bound")) << log;
    }

    // The media bridge stops once it has sent about 3 MB, which the channel
    // would take some 100 s to carry: the restart's disconnect waits behind
    // them until the session ends on its answer time-out, and then the
    // packets not begun go, so the new session and media bridge come at
    // once, not after the safety limit.
    TEST_F(RelayBacklogTest, MediaBridgeStoppingBehindAFullBacklogIsReplacedWithoutWaitingForIt)
    {
        ASSERT_NO_FATAL_FAILURE(StartFlooding({}, "flood 60000 50 50"));
        ASSERT_TRUE(WaitUntil([this]() { return Count(Log(), c_dropRecord) != 0; })) << Log();
        ASSERT_NO_FATAL_FAILURE(ExpectTheRelayBackAfter(c_dropRecord, true));
    }

    // The client stops taking writes while the media bridge floods, and
    // takes them again once the plug-in's session has ended (by its give-up,
    // or by the softphone giving up the packet cut short): a new session
    // starts.
    TEST_F(RelayBacklogTest, ClientTakingWritesAgainAfterRefusingThemGetsANewSession)
    {
        ASSERT_NO_FATAL_FAILURE(StartFlooding({"--refuse-after", "80", "--refuse-writes", "4000000000"}));
        ASSERT_TRUE(m_phone->WaitFor("session 1 up"));
        ASSERT_TRUE(WaitUntil([this]() { return Count(Log(), c_channelDown) != 0; })) << Log();
        ASSERT_TRUE(m_host->WriteInput("release\n"));
        ASSERT_NO_FATAL_FAILURE(ExpectTheRelayBackAfter(c_channelDown));
    }
}
