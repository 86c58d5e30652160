// The session-transport adapter over test channels: alone (its channel goes
// nowhere) or as a client and a server whose channels carry each other's
// packets, all on one message thread. Every case runs with channels that
// answer each send at once, as the plug-in's channel does, and again with
// channels that answer from a later message, as the session side's channel
// does. The process-wide configuration comes from the "config.ini" of the
// case that makes it, once per process. The channel under the session is
// in MbcAdapterChannelTest.cpp.

#include <string>
#include <tuple>
#include <vector>

#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/DelayInitEnv.h"
#include "Support/OwnProcess.h"
#include "VdiCommon/MbcAdapterFixture.h"

namespace MbcAdapterTests
{
    namespace
    {
        // Registered while statics are initialized, so it is in place before the first case runs;
        // googletest takes ownership of the environment and deletes it. The pointer just gives the
        // call a declaration to stand in.
        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // The parameter reaches the channel through AnswerMode(), which SetUp() reads before a
        // case makes an adapter.
        INSTANTIATE_TEST_SUITE_P(Answers, MbcAdapterTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        // ---- The packet size of the session ----

        struct SizeCase
        {
            // Becomes part of the test's name, so it must be unique in the table and hold only
            // letters, digits and underscores.
            const char* name;
            const char* config;        // "config.ini"
            unsigned long channelSize; // what the channel reports
            // boost::none leaves the size uncapped. A cap of 0 is a real cap and ends in no
            // session, as the CapZero row shows.
            boost::optional<std::uint64_t> cap;
            // With 0 the connect event is still expected in the log, with size 0.
            std::uint64_t expected;    // 0: no session
            // The whole text of the single warning expected, not a part of it.
            const char* warning;       // nullptr: none
        };

        // Found by googletest through the namespace when it prints a parameter; without it a
        // failing case would show the struct's raw bytes.
        std::ostream& operator<<(std::ostream& out, const SizeCase& c)
        {
            return out << c.name;
        }

        // The smallest usable size wins: ConfiguredBelowCap takes 500 out of 1400, 600 and 500. A
        // configured value that is no positive number is dropped with a warning and the others
        // decide, whereas a 0 from the channel or the cap counts and prevents the session. The
        // ConfiguredTooBig number has twenty digits and exceeds the largest 64-bit value,
        // 18446744073709551615.
        const SizeCase c_sizeCases[] = {
            {"ChannelSize", "", 1400, boost::none, 1400, nullptr},
            {"ConfiguredBelow", "MbcAdapterMaxPacketSize = 1000\r\n", 1400, boost::none, 1000, nullptr},
            {"ConfiguredAbove", "MbcAdapterMaxPacketSize = 2000\r\n", 1400, boost::none, 1400, nullptr},
            {"CapBelow", "", 1400, std::uint64_t(600), 600, nullptr},
            {"CapBelowConfigured", "MbcAdapterMaxPacketSize = 1000\r\n", 1400, std::uint64_t(600), 600, nullptr},
            {"ConfiguredBelowCap", "MbcAdapterMaxPacketSize = 500\r\n", 1400, std::uint64_t(600), 500, nullptr},
            {"ConfiguredZero", "MbcAdapterMaxPacketSize = 0\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '0' ignored: not an unsigned number above 0"},
            {"ConfiguredText", "MbcAdapterMaxPacketSize = small\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize 'small' ignored: not an unsigned number above 0"},
            {"ConfiguredNegative", "MbcAdapterMaxPacketSize = -1\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '-1' ignored: not an unsigned number above 0"},
            {"ConfiguredTooBig", "MbcAdapterMaxPacketSize = 99999999999999999999\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '99999999999999999999' ignored: not an unsigned number above 0"},
            {"ConfiguredEmpty", "MbcAdapterMaxPacketSize =\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '' ignored: not an unsigned number above 0"},
            {"ChannelZero", "", 0, boost::none, 0,
             "LL transport connected with packet size 0: ignored, no session"},
            {"CapZero", "", 1400, std::uint64_t(0), 0,
             "LL transport connected with packet size 0: ignored, no session"},
        };

        // Built on AdapterFixture rather than MbcAdapterTest, whose parameter is the answer mode
        // alone; here it is a pair of table row and answer mode.
        class PacketSizeTest : public AdapterFixture, public testing::WithParamInterface<std::tuple<SizeCase, Answers>>
        {
        protected:
            std::string ConfigText() const override { return std::get<0>(GetParam()).config; }
            Answers AnswerMode() const override { return std::get<1>(GetParam()); }
        };
        // The rows bring different configuration texts. SetUp() makes the configuration from the
        // first text it meets in a process and asserts that later ones equal it, so rows sharing a
        // process would fail there.
        SONVALE_OWN_PROCESS_SUITE(PacketSizeTest);

        // Each of the 13 rows runs in both answer modes, which gives 26 cases.
        INSTANTIATE_TEST_SUITE_P(Cases, PacketSizeTest,
                                 testing::Combine(testing::ValuesIn(c_sizeCases),
                                                  testing::Values(Answers::AtOnce, Answers::Later)),
                                 [](const testing::TestParamInfo<std::tuple<SizeCase, Answers>>& param) {
                                     // Gives names such as "CapZeroLater". AnswersName cannot
                                     // serve here because it takes the info of a plain Answers
                                     // parameter.
                                     return std::string(std::get<0>(param.param).name) +
                                            (std::get<1>(param.param) == Answers::AtOnce ? "AtOnce" : "Later");
                                 });

        // Makes the client end alone: its packets find no peer link and go nowhere, so the case
        // sees how the session is set up but never a connected one. The size travels from the wire
        // through Link::Start() to the adapter, which reports its choice in the log.
        TEST_P(PacketSizeTest, SessionIsBuiltForTheSmallestOfChannelCapAndConfiguration)
        {
            const SizeCase& c = std::get<0>(GetParam());
            // Must precede Make(): Link::Start() copies the size into the message it posts, so a
            // later change would not reach the adapter.
            m_channel.wires[0].maxPacketSize = c.channelSize;
            EndOptions options;
            options.cap = c.cap;
            Make(0, options);
            // Make() returns before the posted OnConnected has necessarily run; the log is
            // complete enough to read only after the chained posts are through.
            Settle();

            // Reading takes the records out of the log root, but Texts() keeps them in m_records,
            // so the later query for warnings still covers this stretch.
            const std::vector<std::string> info = Texts("Info");
            // The mark depends on the result differing from the channel's size, not on a setting
            // being present: ConfiguredAbove stays at 1400 and has no mark, CapZero turns 1400
            // into 0 and has one, ChannelZero has none.
            const std::string tweak = c.expected != c.channelSize ? " (tweaked)" : "";
            EXPECT_THAT(info,
                        Contains("LL transport event EvTrConn, maxPackSz: " + std::to_string(c.expected) + tweak));
            if (c.expected != 0)
            {
                EXPECT_THAT(info, Contains("Init StlConnection on Client, maxPacketSize: " +
                                           std::to_string(c.expected) + ", respTimeout: 8000"));
                EXPECT_TRUE(m_notes.Wait("cli send")); // the client's connect goes out
            }
            else
            {
                for (const auto& text : info)
                    EXPECT_THAT(text, Not(HasSubstr("Init StlConnection")));
                // Settle() has already run what the connect event posted, so a send caused by it
                // would have been counted by now.
                EXPECT_EQ(m_notes.Count("cli send"), 0u);
                EXPECT_FALSE(IsConnected(0));
            }
            // ElementsAre compares the full list: a repeated or an additional warning fails the
            // case too, and the empty form demands that there is none.
            if (c.warning != nullptr)
                EXPECT_THAT(Texts("Warning"), ElementsAre(c.warning));
            else
                EXPECT_THAT(Texts("Warning"), ElementsAre());
        }

        // ---- A session between a client and a server ----

        TEST_P(MbcAdapterTest, ClientAndServerCarryPayloadsBothWaysWithTheFixedTimings)
        {
            EnablePerPacketRecords();
            MakeConnectedPair();
            // Both sends go out in one message, so the two payloads are under way together. At
            // 1400 bytes a packet, 3000 bytes do not fit into two packets (2800) and need a third.
            OnThread([this]() {
                m_adapters[0]->SendData(Utils::ByteArray(std::string("to the server")));
                m_adapters[1]->SendData(Utils::ByteArray(std::string(3000, 'x'))); // three slices
            });
            // The listener stores a payload before it adds the note, so Received() holds it once
            // the wait is over. One element per side also shows that the three slices arrive as
            // one payload.
            ASSERT_TRUE(m_notes.Wait("srv data"));
            ASSERT_TRUE(m_notes.Wait("cli data"));
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre("to the server"));
            EXPECT_THAT(m_listeners[0].Received(), ElementsAre(std::string(3000, 'x')));

            // The adapters are used on their own thread, so the state is fetched there; OnThread()
            // blocks, which makes the local reference and the read after it valid.
            MediaBridgeControl::MbcTranspState state;
            OnThread([&]() { state = m_adapters[0]->GetState(); });
            EXPECT_EQ(state.state, TranspState::Connected);
            EXPECT_EQ(state.text, L"Connected");
            // The match stops before the send count's value, which is left open.
            EXPECT_THAT(Utils::WstringToUtf8(state.details),
                        HasSubstr("max packet 1400 bytes; sessions 1; send count"));

            const std::vector<std::string> info = Texts("Info");
            EXPECT_THAT(info, Contains("Init StlConnection on Client, maxPacketSize: 1400, respTimeout: 8000"));
            EXPECT_THAT(info, Contains("Init StlConnection on Server, maxPacketSize: 1400, respTimeout: 8000"));
            EXPECT_THAT(info, Contains("State changed from: Disconnected, to: Connected"));
            EXPECT_THAT(Texts("FsmEv"), Contains("Start ping 12000ms"));
        }

        // An SDP text with its SRTP keys, three slices long, both ways with
        // the per-packet records on: the control packets' record dump hides
        // the keys, and no record here may show them.
        TEST_P(MbcAdapterTest, PerPacketRecordsShowNoPayloadBytes)
        {
            // Raised before the adapters exist, so the records of the session's setup are searched
            // as well.
            EnablePerPacketRecords();
            MakeConnectedPair();
            // The same text goes both ways, so one comparison per record covers both directions.
            const std::string offer = TestSupport::SdpWithKeys(3000);
            OnThread([&]() {
                m_adapters[0]->SendData(Utils::ByteArray(offer));
                m_adapters[1]->SendData(Utils::ByteArray(offer));
            });
            ASSERT_TRUE(m_notes.Wait("srv data"));
            ASSERT_TRUE(m_notes.Wait("cli data"));
            // The data notes can come before the last answers are handled; this lets the records
            // of those answers be written before the log is read.
            Settle();
            const std::vector<std::string> texts = Texts("");
            // Proves that per-packet records were really written; otherwise the search below could
            // pass for want of anything to look at.
            EXPECT_THAT(Texts("packet"), Contains(HasSubstr("Packet received [")));
            for (const std::string& text : texts)
                EXPECT_FALSE(TestSupport::ShowsPayload(text, offer)) << text.substr(0, 200);
        }

        // The client's second slice of a payload never arrives: the server
        // gives the unfinished packet up after the fragmentation time-out of
        // 1200 ms, before a timer one tick longer started once it has taken
        // the first slice.
        TEST_P(MbcAdapterTest, ServerDropsAnUnfinishedPacketAfterTheFragmentationTimeout)
        {
            MakeConnectedPair();
            size_t first = 0;
            OnThread([&]() {
                // Sends are numbered from 0, so the count so far is the number of the next one,
                // the payload's first slice. The connect has used up the lower numbers.
                first = m_channel.links[0]->Sent();
                // A lost send is still answered Ok, so the client learns nothing of it. The number
                // is captured by value because the wire keeps this function beyond the test body.
                m_channel.wires[0].lose = [first](size_t n) { return n == first + 1; };
                // Runs right after the server's OnDataRecv for the slice. NoteAfter() starts its
                // 1201 ms timer two posts later, so a 1200 ms timer started by that call falls due
                // first.
                m_channel.wires[0].delivered = [this, first](size_t n) {
                    if (n == first)
                        NoteAfter("deadline", 1200 + 1);
                };
                m_adapters[0]->SendData(Utils::ByteArray(std::string(2000, 'y')));
            });
            ASSERT_TRUE(m_notes.Wait("deadline"));
            // Compares the order of notes instead of elapsed time, so a slow machine cannot fail
            // it. Position() returns the number of notes for an absent one, so a missing
            // disconnect fails here as well.
            EXPECT_LT(Position("srv state Disconnected"), Position("deadline"));
            ASSERT_EQ(m_notes.Count("srv state Disconnected"), 1u);
            // The client has had a single link, so its send notes and its send numbers both count
            // from 0.
            const auto firstSlice = m_notes.Times("cli send").at(first);
            const auto closed = m_notes.Times("srv state Disconnected").at(0);
            // The lower bound alone is measured by the clock, with one tick of slack: 1199 ms
            // passes. The upper bound is the order checked above.
            EXPECT_GE(closed - firstSlice, std::chrono::milliseconds(1200) - c_tick);
            EXPECT_THAT(Texts("Info"), Contains("Close session: dcPacketRecvTimeout"));
        }

        // Looks for the record that announces a reconnect, so it need not wait out a delay to show
        // that none is coming. The records are limited to the client's, the side that lost its
        // session to the peer.
        TEST_P(MbcAdapterTest, PeersDisconnectSchedulesNoReconnect)
        {
            MakeConnectedPair();
            OnThread([this]() { m_adapters[1]->Disconnect(false); });
            ASSERT_TRUE(m_notes.Wait("cli state Disconnected"));
            Settle();
            const std::vector<std::string> info = Texts("Info", 0);
            EXPECT_THAT(info, Contains(HasSubstr("cause: dcDiscRemote")));
            for (const auto& text : info)
                EXPECT_THAT(text, Not(HasSubstr("Trying to reconnect")));
        }

        // Every Connected starts the delays again: two restarts in a row
        // each wait 50 ms.
        TEST_P(MbcAdapterTest, RestartReconnectsAndConnectedResetsTheDelays)
        {
            MakeConnectedPair();
            // Notes add up over the whole case, and the pair's first Connected is already among
            // them: round 1 waits for Disconnected number 1 and Connected number 2, round 2 for
            // numbers 2 and 3.
            for (size_t round = 1; round <= 2; ++round)
            {
                OnThread([this]() { m_adapters[0]->Disconnect(true); });
                ASSERT_TRUE(m_notes.Wait("cli state Disconnected", round));
                ASSERT_TRUE(m_notes.Wait("cli state Connected", round + 1));
                // Indexes count from 0, so in round 2 this pairs Disconnected 1 with Connected 2,
                // the one that followed it.
                const auto down = m_notes.Times("cli state Disconnected").at(round - 1);
                const auto up = m_notes.Times("cli state Connected").at(round);
                EXPECT_GE(up - down, std::chrono::milliseconds(50) - c_tick);
            }
            // Keeps both kinds of record in the order written, each disconnect cut down to its
            // text from "cause" on, so that the list shows which cause led to which delay.
            std::vector<std::string> reconnects;
            for (const auto& text : Texts("Info", 0))
            {
                if (text.rfind("Trying to reconnect", 0) == 0 || text.rfind("Disconnected:", 0) == 0)
                    reconnects.push_back(text.substr(0, text.find(':')) == "Disconnected"
                                             ? text.substr(text.find("cause"))
                                             : text);
            }
            // The second 50 ms is what proves the reset: without a Connected in between, the next
            // delay would be 100 ms, as ReconnectDelaysGrowWithoutAConnect shows.
            EXPECT_THAT(reconnects, ElementsAre("cause: dcDiscByUser", "Trying to reconnect in 50 ms",
                                                "cause: dcDiscByUser", "Trying to reconnect in 50 ms"));
        }

        // How a session went down before Disconnect(true) is asked of a link
        // that is down.
        struct DownLinkCase
        {
            const char* name;
            int endedBy;   // the side whose Disconnect(false) ended the session
            int restarted; // the side asked for the restart
            // Whether a second Connected is expected on both sides, along with the records of the
            // schedule.
            bool reconnects;
        };

        std::ostream& operator<<(std::ostream& out, const DownLinkCase& c)
        {
            return out << c.name;
        }

        const DownLinkCase c_downLinkCases[] = {
            {"ClientsOwnDisconnect", 0, 0, true},
            {"ServersDisconnect", 1, 0, true},
            // A server opens no session: there is nothing for it to build.
            {"ServerAsked", 1, 1, false},
        };

        // Keeps the default configuration text, so its cases can share a process with those of
        // MbcAdapterTest.
        class DownLinkRestartTest : public AdapterFixture,
                                    public testing::WithParamInterface<std::tuple<DownLinkCase, Answers>>
        {
        protected:
            Answers AnswerMode() const override { return std::get<1>(GetParam()); }
        };

        INSTANTIATE_TEST_SUITE_P(Cases, DownLinkRestartTest,
                                 testing::Combine(testing::ValuesIn(c_downLinkCases),
                                                  testing::Values(Answers::AtOnce, Answers::Later)),
                                 [](const testing::TestParamInfo<std::tuple<DownLinkCase, Answers>>& param) {
                                     return std::string(std::get<0>(param.param).name) +
                                            (std::get<1>(param.param) == Answers::AtOnce ? "AtOnce" : "Later");
                                 });

        // No session is open or closing, so no Disconnected would ever take
        // the request: a client's restart schedules the reconnect itself,
        // once however often it is asked, and the session comes back.
        TEST_P(DownLinkRestartTest, RestartOfALinkThatIsDownBuildsItAgain)
        {
            const DownLinkCase& c = std::get<0>(GetParam());
            // The client is made without autoReconnect, so a reconnect in this case stems from the
            // restart request.
            MakeConnectedPair();
            OnThread([this, &c]() { m_adapters[c.endedBy]->Disconnect(false); });
            ASSERT_TRUE(m_notes.Wait("cli state Disconnected"));
            ASSERT_TRUE(m_notes.Wait("srv state Disconnected"));
            // Both ends have reported Disconnected; running the remaining posts too makes sure
            // that the request below meets a link that is down, not one still closing.
            Settle();
            // Both requests sit in one message, so the reconnect timer cannot fire between them
            // and the second request finds the first one's reconnect still pending.
            OnThread([this, &c]() {
                m_adapters[c.restarted]->Disconnect(true);
                m_adapters[c.restarted]->Disconnect(true);
            });
            if (c.reconnects)
            {
                // The first Connected came from MakeConnectedPair(), hence the count of 2.
                ASSERT_TRUE(m_notes.Wait("cli state Connected", 2));
                ASSERT_TRUE(m_notes.Wait("srv state Connected", 2));
            }
            Settle();
            std::vector<std::string> reconnects;
            // Reads both ends' records, so a reconnect scheduled by the server would show up as
            // well.
            for (const auto& text : Texts("Info"))
            {
                if (text.rfind("Trying to reconnect", 0) == 0 || text.rfind("Restart of a link", 0) == 0)
                    reconnects.push_back(text);
            }
            if (c.reconnects)
                EXPECT_THAT(reconnects, ElementsAre("Trying to reconnect in 50 ms",
                                                    "Restart of a link that is down: a reconnect is scheduled "
                                                    "already"));
            else
                EXPECT_THAT(reconnects, ElementsAre());
            EXPECT_EQ(m_notes.Count("cli state Connected"), c.reconnects ? 2u : 1u);
        }

        // A channel that fails every send: each connect attempt ends in a
        // disconnect, and the waits before the next attempt grow. Each of the
        // first four attempts comes before a timer one tick longer than its
        // wait, started from the record that schedules the attempt.
        TEST_P(MbcAdapterTest, ReconnectDelaysGrowWithoutAConnect)
        {
            static const int c_delays[] = {50, 100, 250, 500};
            // Set before Make(), so the very first connect fails. Link::Answer() hands a packet on
            // for Ok alone, so nothing leaves this end.
            m_channel.wires[0].answer = [](size_t) { return SendDataRes::Failed; };
            // Shared because the hook keeps its copy in the log root, which outlives the test
            // body; the adapters may still write records while the fixture tears them down.
            const auto scheduled = std::make_shared<size_t>(0); // the adapters' thread only
            // The hook runs on the thread that writes the record. For the scheduling record that
            // is the adapters' thread, where NoteAfter() has to be called.
            OnRecord([this, scheduled](const QmLogV2::LogRecord& record) {
                if (record.Text().rfind(L"Trying to reconnect in ", 0) == 0 && *scheduled < 4)
                {
                    // For the first record this is "deadline 0" after 51 ms. It starts two posts
                    // on, so the adapter's own 50 ms timer, if started in the running message,
                    // fires first.
                    NoteAfter("deadline " + std::to_string(*scheduled), c_delays[*scheduled] + 1);
                    ++*scheduled;
                }
            });
            EndOptions options;
            // Nothing in this case asks for a restart, so the retries depend on this option.
            options.autoReconnect = true;
            Make(0, options);
            // Seven sends are the first attempt and six retries, whose waits add up to 50 + 100 +
            // 250 + 500 + 1000 + 3000 = 4900 ms. The seventh failure schedules the 12000 ms wait,
            // which the case reads from the log without sitting it out.
            ASSERT_TRUE(m_notes.Wait("cli send", 7));
            ASSERT_TRUE(m_notes.Wait("deadline 3"));
            // In the Later mode the send is noted when its answer is posted, before the failure is
            // handled; the seventh schedule is written once that answer has run.
            Settle();

            const std::vector<Clock::time_point> sends = m_notes.Times("cli send");
            for (size_t i = 0; i < 4; ++i)
            {
                SCOPED_TRACE(c_delays[i]);
                // Send 0 is the first attempt, so send i + 1 is the one that ends wait i.
                EXPECT_LT(Position("cli send", i + 1), Position("deadline " + std::to_string(i)));
                EXPECT_GE(sends.at(i + 1) - sends.at(i), std::chrono::milliseconds(c_delays[i]) - c_tick);
            }
            std::vector<std::string> schedules;
            for (const auto& text : Texts("Info"))
            {
                if (text.rfind("Trying to reconnect", 0) == 0)
                    schedules.push_back(text);
            }
            EXPECT_THAT(schedules,
                        ElementsAre("Trying to reconnect in 50 ms", "Trying to reconnect in 100 ms",
                                    "Trying to reconnect in 250 ms", "Trying to reconnect in 500 ms",
                                    "Trying to reconnect in 1000 ms", "Trying to reconnect in 3000 ms",
                                    "Trying to reconnect in 12000 ms"));
            EXPECT_EQ(m_notes.Count("cli state Connected"), 0u);
        }

        // Inherits the answer-mode parameter, but needs a process of its own because its
        // configuration text differs from the default empty one.
        class LossConfigTest : public MbcAdapterTest
        {
        protected:
            std::string ConfigText() const override { return "MbcAdapterLoss = dropAfterSec=0; dropWholePack=0\r\n"; }
        };
        SONVALE_OWN_PROCESS_SUITE(LossConfigTest);

        INSTANTIATE_TEST_SUITE_P(Answers, LossConfigTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        // Needs no peer, since the record is expected from making the adapter and its channel, not
        // from traffic.
        TEST_P(LossConfigTest, EmulatorReadsItsKeyUnderTheAdaptersLog)
        {
            Make(0);
            Settle();
            std::vector<std::string> dropper;
            // Takes the records directly because the check is on their paths, and Texts() returns
            // the texts alone.
            for (const auto& record : m_logRoot.Take())
            {
                // The path runs from the root through the side's log "cli" down to the adapter's,
                // so a record written under another log would be missed and fail the case.
                if (record.Path() == "R.cli.MbcAdapter.Dropper" && record.Tag() != "LogInfo")
                    dropper.push_back(Utils::WstringToUtf8(record.Text()));
            }
            EXPECT_THAT(dropper, ElementsAre("enabled"));
        }
    }
}
