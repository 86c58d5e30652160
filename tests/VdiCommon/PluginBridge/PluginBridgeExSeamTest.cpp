// The relay with a channel side of this program's own: the program defines
// MediaBridgeControl::CreateClientMbcTransport (the channel transport's
// factory, which the plug-in takes from the channel transport) and so can
// put the channel side in states and deliver data whenever the real one
// could not, e.g. while there is no media bridge side. The media bridge side
// is made of scripted transports too. The relay's timers run on a clock the
// test moves.

#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigTestDir.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/NoteBoard.h"
#include "Support/OwnProcess.h"
#include "Support/ManualTimers.h"
#include "Support/PayloadInRecords.h"
#include "RecordBoard.h"
#include "ScriptedChannel.h"

namespace PluginBridgeExSeamTests
{
    namespace
    {
        using MediaBridgeControl::TranspState;
        using ScriptedChannel::ChannelState;
        using ScriptedChannel::FromChannel;
        using ScriptedChannel::OnBridge;
        using ScriptedChannel::ScriptedTransp;
        using TestSupport::NoteBoard;
        using VdiCommon::PluginBridge::PluginBridgeProf;
        using testing::ElementsAre;
        using testing::IsEmpty;

        const std::string c_bridge = "R.Bridge_to_prc Info: ";
        const std::string c_bridgeWarning = "R.Bridge_to_prc Warning: ";
        const std::string c_bridgeError = "R.Bridge_to_prc Error: ";
        const std::string c_noSegment = "StartRemoteModule: no segment, no MediaBridge is started";
        const std::string c_createFailed = "Segment create failed, next try in ";
        const std::string c_endedRecord = "MediaBridge process ended before it attached";
        // How long a side whose process ended waits for an attach.
        constexpr Platform::dword c_graceMs = 5000;

        class SeamEnv : public TestSupport::DelayInitEnv
        {
        public:
            SeamEnv() : TestSupport::DelayInitEnv(true) {}

            void SetUp() override
            {
                TestSupport::DelayInitEnv::SetUp();
                RecordBoard::AllLevelsOn();
            }
        };

        const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new SeamEnv());

        class SeamTest : protected TestSupport::ManualClockFirst, public AppConfigTestDir
        {
        protected:
            SeamTest() : m_records(m_board) { ScriptedChannel::g_board = &m_board; }
            ~SeamTest() override
            {
                m_bridge.reset();
                ScriptedChannel::g_board = nullptr;
            }

            void SetUp() override
            {
                if (!AppUtils::AppConfigInstanceInitialized())
                    AppUtils::AppConfigInstanceSet(DefaultParams());
            }

            // Scripted media bridge sides "server<n>", each with a launcher
            // noted by that name. The sides whose n is in m_failingCreates
            // are segments that could not be made: as the real transport,
            // such a side tells its listener nothing by itself, and its
            // state's text gives the reason.
            PluginBridgeProf Profile()
            {
                PluginBridgeProf prof;
                prof.m_createServer = [this](QmLogV2::Log&, MediaBridgeControl::IMbcTranspEvents& events) {
                    const std::string name = "server" + std::to_string(++m_servers);
                    const bool failed = m_failingCreates.count(m_servers) != 0;
                    auto server =
                        std::make_unique<Server>(*this, name, events, failed ? FailureText(name) : std::wstring());
                    m_server = server.get();
                    return PluginBridgeProf::ServerTransp{std::move(server), name, failed};
                };
                prof.m_launchClient = [this](QmLogV2::Log&, const std::string& name,
                                             const PluginBridgeProf::ProcessEndedFn& onEnded) {
                    m_board.Note("launch for " + name);
                    return std::unique_ptr<Utils::IVirtualDestroy>(new Launcher(*this, name, onEnded));
                };
                return prof;
            }

            static std::wstring FailureText(const std::string& name)
            {
                return L"unable to create memory, name '" + std::wstring(name.begin(), name.end()) + L"': no room";
            }

            // A media bridge side, waiting for its process as the real one.
            class Server : public ScriptedTransp
            {
            public:
                Server(SeamTest& test, std::string name, MediaBridgeControl::IMbcTranspEvents& events,
                       std::wstring text)
                    : ScriptedTransp(std::move(name), test.m_board, events, TranspState::FatalError), m_test(test),
                      m_text(std::move(text))
                {
                }
                ~Server() override
                {
                    if (m_test.m_server == this)
                        m_test.m_server = nullptr;
                }

                MediaBridgeControl::MbcTranspState GetState() const override
                {
                    MediaBridgeControl::MbcTranspState state = ScriptedTransp::GetState();
                    state.text = m_text;
                    return state;
                }

            private:
                SeamTest& m_test;
                const std::wstring m_text;
            };

            // Tells the relay, as the launcher does, that the process it started has ended.
            class Launcher : public Utils::IVirtualDestroy
            {
            public:
                Launcher(SeamTest& test, std::string name, PluginBridgeProf::ProcessEndedFn onEnded)
                    : m_test(test), m_name(std::move(name)), m_onEnded(std::move(onEnded))
                {
                    m_test.m_launcher = this;
                }
                ~Launcher() override
                {
                    if (m_test.m_launcher == this)
                        m_test.m_launcher = nullptr;
                    m_test.m_board.Note("gone launcher for " + m_name);
                }

                void ProcessEnded() const { m_onEnded(); }

            private:
                SeamTest& m_test;
                const std::string m_name;
                const PluginBridgeProf::ProcessEndedFn m_onEnded;
            };

            // On the bridge thread: the newest launcher, if it still exists, sees its process end.
            void ProcessEnded()
            {
                if (m_launcher != nullptr)
                    m_launcher->ProcessEnded();
            }

            void StartBridge() { m_bridge = VdiCommon::PluginBridge::ExecPluginBridge(Profile()); }

            void ServerState(TranspState::EnumType state)
            {
                OnBridge([this, state]() {
                    ASSERT_NE(m_server, nullptr) << "no media bridge side";
                    m_server->SetState(state);
                });
            }

            void FromServer(const std::string& bytes)
            {
                OnBridge([this, &bytes]() {
                    ASSERT_NE(m_server, nullptr) << "no media bridge side";
                    m_server->Deliver(bytes);
                });
            }

            // Moves the relay's clock on; returns once what fell due and the
            // teardown a drop then posts have run.
            void Pass(Platform::dword ms)
            {
                m_clock.Advance(ms);
                OnBridge([]() {}); // the firings
                OnBridge([]() {}); // what they posted
            }

            // Media bridge sides made so far, failed ones included.
            int Creates()
            {
                int res = 0;
                OnBridge([this, &res]() { res = m_servers; });
                return res;
            }

            std::size_t CountContaining(const std::string& part)
            {
                const std::vector<std::string> notes = m_board.Notes("");
                return std::count_if(notes.begin(), notes.end(),
                                     [&](const std::string& note) { return note.find(part) != std::string::npos; });
            }

            NoteBoard m_board;
            RecordBoard m_records;
            int m_servers = 0;                  // the bridge thread only
            std::set<int> m_failingCreates;     // set before the relay starts
            ScriptedTransp* m_server = nullptr; // the bridge thread only; the newest while it exists
            Launcher* m_launcher = nullptr;     // the bridge thread only; the newest while it exists
            std::unique_ptr<Utils::IVirtualDestroy> m_bridge;
        };

        // Some records are said once in the life of the process: each case
        // counts on a process of its own.
        SONVALE_OWN_PROCESS_SUITE(SeamTest);

        using SeamDeathTest = SeamTest;

        // Channel data before the media bridge side exists and after it is
        // gone is dropped; one record says so in the life of the process,
        // however many relays come and go.
        TEST_F(SeamTest, ChannelDataWithoutAMediaBridgeSideIsDroppedWithOneRecordPerProcess)
        {
            StartBridge();
            FromChannel("a");
            FromChannel("b");
            ChannelState(TranspState::Connected);
            FromChannel("c");
            ChannelState(TranspState::Disconnected);
            FromChannel("d");
            m_bridge.reset();
            StartBridge();
            FromChannel("e");
            ChannelState(TranspState::Connected);
            FromChannel("f");

            EXPECT_EQ(m_board.ReceivedBy("server1"), "c");
            EXPECT_EQ(m_board.ReceivedBy("server2"), "f");
            EXPECT_EQ(CountContaining("There is no TcpServer side"), 1u);
            EXPECT_EQ(m_board.Notes("R.Bridge_to_prc LogTraceOnce: ").size(), 1u);
        }

        TEST_F(SeamTest, MediaBridgeDataGoesToTheChannelSideAsItIs)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            const std::string bytes("\x00\xff\x10", 3);
            FromServer(bytes);
            FromServer("");

            EXPECT_EQ(m_board.ReceivedBy("channel"), bytes);
            EXPECT_EQ(m_board.NotesAmong({"R.Bridge_to_prc packet: OnRecvData TcpServer [3]"}).size(), 1u);
        }

        // An SDP text with its SRTP keys each way: the per-packet records
        // (all on here) give sizes, no payload bytes.
        TEST_F(SeamTest, PerPacketRecordsShowNoPayloadBytes)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            const std::string offer = TestSupport::SdpWithKeys(3000);
            FromServer(offer);
            FromChannel(offer);

            EXPECT_EQ(m_board.ReceivedBy("channel"), offer);
            EXPECT_EQ(m_board.ReceivedBy("server1"), offer);
            const std::string size = " [" + std::to_string(offer.size()) + "]";
            EXPECT_EQ(m_board.NotesAmong({"R.Bridge_to_prc packet: OnRecvData TcpServer" + size}).size(), 1u);
            EXPECT_EQ(m_board.NotesAmong({"R.Bridge_to_prc packet: OnRecvData TcpClient" + size}).size(), 1u);
            for (const std::string& note : m_board.Notes(""))
                EXPECT_FALSE(TestSupport::ShowsPayload(note, offer)) << note.substr(0, 200);
        }

        // The teardown after a drop runs after the event that reported it,
        // in the order launcher, segment, channel side; a Connected media
        // bridge side only shows in the log.
        TEST_F(SeamTest, DropTearsDownLauncherThenSegmentThenDisconnectsTheChannelSide)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            ServerState(TranspState::Connected);
            OnBridge([]() {}); // anything posted by now has run
            EXPECT_THAT(m_board.NotesAmong({"launch for server1", "gone launcher for server1", "gone server1"}),
                        ElementsAre("launch for server1"));

            ServerState(TranspState::Disconnected);
            OnBridge([]() {});
            EXPECT_THAT(m_board.NotesAmong({c_bridge + "On Disc from client (MediaBrige) side. Restart: true",
                                 c_bridge + "ShutdownRemoteModule", "gone launcher for server1", "gone server1",
                                 "channel disconnect restart"}),
                        ElementsAre(c_bridge + "On Disc from client (MediaBrige) side. Restart: true",
                                    c_bridge + "ShutdownRemoteModule", "gone launcher for server1", "gone server1",
                                    "channel disconnect restart"));
        }

        // Every state but Connected is a drop, FatalError included (a
        // refused send, a made segment that broke).
        TEST_F(SeamTest, FatalErrorOfTheMediaBridgeSideIsADrop)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            ServerState(TranspState::FatalError);
            OnBridge([]() {});

            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: FatalError RestartLimit: 3").size(), 1u);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), 1u);
        }

        // A channel side that leaves Connected (here FatalError) takes the
        // media bridge side with it, but that is no drop: the next drop
        // still finds the whole budget.
        TEST_F(SeamTest, ChannelLeavingConnectedTearsDownWithoutTouchingTheBudget)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            ServerState(TranspState::Connected);
            ChannelState(TranspState::FatalError);
            EXPECT_THAT(m_board.NotesAmong({c_bridge + "ShutdownRemoteModule", "gone launcher for server1", "gone server1"}),
                        ElementsAre(c_bridge + "ShutdownRemoteModule", "gone launcher for server1", "gone server1"));

            ChannelState(TranspState::Connected);
            ServerState(TranspState::Disconnected);
            OnBridge([]() {});

            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), 1u);
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 3").size(), 1u);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), 1u);
        }

        // A side that is down may report again before its teardown runs:
        // the shared-memory transport turns from Disconnected to FatalError
        // when channel data meets it. That is still one drop: one restart
        // taken from the budget, one disconnect of the channel side.
        TEST_F(SeamTest, SecondReportOfADroppedSideBeforeItsTeardownIsNoSecondDrop)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            ServerState(TranspState::Connected);
            OnBridge([this]() {
                m_server->SetState(TranspState::Disconnected);
                m_server->SetState(TranspState::FatalError);
            });
            OnBridge([]() {});

            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), 1u);
            EXPECT_EQ(m_board.Notes("channel disconnect").size(), 1u);
            // The next side finds what one drop left of the budget.
            ChannelState(TranspState::Connected);
            ServerState(TranspState::Disconnected);
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 2").size(), 1u);
        }

        // The teardown of a drop is posted. When the channel side goes down
        // and comes back before it runs, the dropped side is gone already and
        // a new one stands: the teardown must leave that one, and the channel
        // side, alone.
        TEST_F(SeamTest, TeardownOfADropSparesTheSideStartedBeforeItRuns)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            ServerState(TranspState::Connected);
            OnBridge([this]() {
                m_server->SetState(TranspState::Disconnected);
                ScriptedChannel::g_channel.load(std::memory_order_acquire)->SetState(TranspState::Disconnected);
                ScriptedChannel::g_channel.load(std::memory_order_acquire)->SetState(TranspState::Connected);
            });
            OnBridge([]() {}); // the teardown has run
            ASSERT_THAT(m_board.NotesAmong({"gone launcher for server2", "gone server2", "channel disconnect restart",
                                            "channel disconnect no restart"}),
                        IsEmpty());

            FromChannel("x");
            EXPECT_EQ(m_board.ReceivedBy("server2"), "x");
            // The new side's drop is a drop of its own, from what the first left.
            ServerState(TranspState::Disconnected);
            OnBridge([]() {});
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 2").size(), 1u);
            EXPECT_THAT(m_board.NotesAmong({"gone launcher for server2", "gone server2", "channel disconnect restart"}),
                        ElementsAre("gone launcher for server2", "gone server2", "channel disconnect restart"));
        }

        // A segment that could not be made gets no process (one started for
        // its name could attach to whatever another program holds under it),
        // and it is no drop: the budget and the channel side are left alone,
        // and the side is made again after 50, 100, 250, 500, 1000, 3000,
        // then 12000 ms, each delay counted from the failure (a timer falls
        // due the tick after its delay has passed). The first failure says
        // its reason at Error level, the others at Info. The session stays
        // up meanwhile: what the channel side carries in is kept, through
        // every failed try, and the made side gets it first, in order. A
        // made segment ends the run: its side is the usual one, and the next
        // failure starts the delays and the Error over.
        TEST_F(SeamTest, FailedCreatesAreTriedAgainOnGrowingDelaysWithoutALaunchOrADrop)
        {
            const int c_delays[] = {50, 100, 250, 500, 1000, 3000, 12000, 12000};
            m_failingCreates = {1, 2, 3, 4, 5, 6, 7, 8, 10};
            StartBridge();
            ChannelState(TranspState::Connected);
            OnBridge([]() {}); // anything posted by now has run
            EXPECT_THAT(m_board.Notes("gone server1"), ElementsAre("gone server1"));
            FromChannel("w");
            int creates = 1;
            for (const int delay : c_delays)
            {
                SCOPED_TRACE(delay);
                Pass(Platform::dword(delay));
                EXPECT_EQ(Creates(), creates);
                Pass(1);
                EXPECT_EQ(Creates(), ++creates);
                if (creates == 4)
                    FromChannel("v");
            }
            EXPECT_THAT(m_board.Notes("launch for"), ElementsAre("launch for server9"));
            EXPECT_EQ(m_board.Notes(c_bridge + c_noSegment).size(), 8u);
            EXPECT_THAT(m_board.Notes(c_bridgeError),
                        ElementsAre(c_bridgeError + c_createFailed +
                                    "50 ms: unable to create memory, name 'server1': no room"));
            std::vector<std::string> infos;
            for (int n = 2; n <= 8; ++n)
                infos.push_back(c_bridge + c_createFailed + std::to_string(c_delays[n - 1]) +
                                " ms: unable to create memory, name 'server" + std::to_string(n) + "': no room");
            EXPECT_EQ(m_board.Notes(c_bridge + c_createFailed), infos);
            EXPECT_EQ(m_board.Notes(c_bridge + "Segment made after 8 failed creates").size(), 1u);
            EXPECT_THAT(m_board.Notes(c_bridge + "On Disc"), IsEmpty());
            EXPECT_THAT(m_board.Notes("channel disconnect"), IsEmpty());
            // What came during the tries goes first, then what comes now.
            EXPECT_EQ(m_board.ReceivedBy("server9"), "wv");
            FromChannel("x");
            EXPECT_EQ(m_board.ReceivedBy("server9"), "wvx");
            EXPECT_EQ(CountContaining("There is no TcpServer side"), 0u);
            for (int n = 1; n <= 8; ++n)
                EXPECT_EQ(m_board.ReceivedBy("server" + std::to_string(n)), "");

            // The made side's drop finds the whole budget.
            ServerState(TranspState::Disconnected);
            OnBridge([]() {});
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 3").size(), 1u);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), 1u);

            // The reconnect's create fails: a new run.
            ChannelState(TranspState::Disconnected);
            ChannelState(TranspState::Connected);
            EXPECT_THAT(m_board.Notes(c_bridgeError),
                        ElementsAre(c_bridgeError + c_createFailed +
                                        "50 ms: unable to create memory, name 'server1': no room",
                                    c_bridgeError + c_createFailed +
                                        "50 ms: unable to create memory, name 'server10': no room"));
            Pass(50);
            EXPECT_EQ(Creates(), 10);
            Pass(1);
            EXPECT_THAT(m_board.Notes("launch for"), ElementsAre("launch for server9", "launch for server11"));
        }

        // What is kept while the side is made again is bounded in bytes
        // alone, as what a segment keeps for a media bridge that has not
        // attached: c_mbcMaxInFlightBytes, however many payloads (32 of the
        // protocol's largest, or hundreds of small ones). All of it, to the
        // byte, reaches the made side, in order, ahead of what comes later.
        TEST_F(SeamTest, WhatIsKeptForTheNextTryReachesTheMadeSideWholeUpToItsBound)
        {
            const std::size_t limit = MediaBridgeControl::c_mbcMaxInFlightBytes;
            constexpr std::size_t c_small = 300;
            m_failingCreates = {1, 2};
            StartBridge();
            ChannelState(TranspState::Connected);
            const std::string first(limit - c_small - 10, 'a');
            FromChannel(first);
            Pass(51);
            ASSERT_EQ(Creates(), 2);
            std::string small;
            for (std::size_t n = 0; n < c_small; ++n)
            {
                small.push_back(static_cast<char>('A' + n % 26));
                FromChannel(small.substr(n));
            }
            FromChannel(std::string(10, 'z'));

            Pass(101);
            ASSERT_EQ(Creates(), 3);
            FromChannel("e");
            EXPECT_TRUE(m_board.ReceivedBy("server3") == first + small + std::string(10, 'z') + "e");
            EXPECT_THAT(m_board.Notes(c_bridgeError + "Payload of "), IsEmpty());
            EXPECT_THAT(m_board.Notes(c_bridge + "On Disc"), IsEmpty());
            EXPECT_THAT(m_board.Notes("channel disconnect"), IsEmpty());
        }

        // A payload past that bound is not dropped alone: the side being
        // made goes as a dropped side does, at the cost of a restart, so
        // that the session that carried it ends (its sender sends again
        // what it lost in the next one); no try follows until the channel
        // side is back, and nothing of the ended session is kept for it.
        TEST_F(SeamTest, PayloadPastWhatIsKeptForTheNextTryEndsTheSessionAsADrop)
        {
            const std::size_t limit = MediaBridgeControl::c_mbcMaxInFlightBytes;
            m_failingCreates = {1, 2};
            StartBridge();
            ChannelState(TranspState::Connected);
            FromChannel(std::string(limit - 10, 'a'));
            FromChannel(std::string(10, 'b'));
            FromChannel("c");
            FromChannel("d");
            EXPECT_THAT(m_board.Notes(c_bridgeError + "Payload of "),
                        ElementsAre(c_bridgeError + "Payload of 1 bytes not taken: " + std::to_string(limit) +
                                    " bytes are held for the peer already, " + std::to_string(limit) +
                                    " at most in flight; the link ends, and the session that carried it"));
            OnBridge([]() {}); // the teardown
            const std::string drop = c_bridge + "On Disc from client (MediaBrige) side. Restart: true";
            EXPECT_THAT(m_board.NotesAmong({drop, "channel disconnect restart", "channel disconnect no restart"}),
                        ElementsAre(drop, "channel disconnect restart"));
            Pass(60000);
            EXPECT_EQ(Creates(), 1);

            ChannelState(TranspState::Disconnected);
            ChannelState(TranspState::Connected);
            FromChannel("e");
            ASSERT_EQ(Creates(), 2);
            // The delays go on from the run before: no segment was made since.
            Pass(101);
            ASSERT_EQ(Creates(), 3);
            EXPECT_EQ(m_board.ReceivedBy("server3"), "e");
            // The budget went by one.
            ServerState(TranspState::Disconnected);
            OnBridge([]() {});
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 2").size(), 1u);
        }

        // What ends a run of tries before a segment is made.
        enum class StopsTries
        {
            ChannelDisconnected,
            ChannelFatalError,
            RelayEnd,
        };

        struct StopCase
        {
            const char* name;
            StopsTries event;
        };

        void PrintTo(const StopCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        const StopCase c_stopCases[] = {
            {"channel side Disconnected", StopsTries::ChannelDisconnected},
            {"channel side FatalError", StopsTries::ChannelFatalError},
            {"relay's end", StopsTries::RelayEnd},
        };

        class StopTriesTest : public SeamTest, public testing::WithParamInterface<StopCase>
        {
        };

        SONVALE_OWN_PROCESS_SUITE(StopTriesTest);

        // Tries are made only for a Connected channel side: its leaving
        // Connected, or the relay's end, ends them. A channel side that comes
        // back tries at once, and the run goes on where it was: no new Error,
        // the next delay as the sequence has it. What was kept for the
        // session that ended goes with it: its sender sends again what that
        // session lost, and the next side gets only what the new session
        // carries.
        TEST_P(StopTriesTest, LeavingConnectedOrTheRelaysEndStopsTheTries)
        {
            m_failingCreates = {1, 2, 3};
            StartBridge();
            ChannelState(TranspState::Connected);
            Pass(51);
            ASSERT_EQ(Creates(), 2);
            FromChannel("old");
            switch (GetParam().event)
            {
            case StopsTries::ChannelDisconnected:
                ChannelState(TranspState::Disconnected);
                break;
            case StopsTries::ChannelFatalError:
                ChannelState(TranspState::FatalError);
                break;
            case StopsTries::RelayEnd:
                m_bridge.reset();
                // Its timers are gone with it: nothing fires for it.
                m_clock.Advance(20000);
                EXPECT_EQ(m_servers, 2);
                return;
            }
            Pass(20000);
            EXPECT_EQ(Creates(), 2);

            ChannelState(TranspState::Connected);
            EXPECT_EQ(Creates(), 3);
            EXPECT_EQ(m_board.Notes(c_bridgeError).size(), 1u);
            EXPECT_EQ(m_board.Notes(c_bridge + c_createFailed + "250 ms: ").size(), 1u);
            FromChannel("new");
            Pass(251);
            EXPECT_THAT(m_board.Notes("launch for"), ElementsAre("launch for server4"));
            EXPECT_THAT(m_board.Notes("channel disconnect"), IsEmpty());
            EXPECT_EQ(m_board.ReceivedBy("server4"), "new");
        }

        INSTANTIATE_TEST_SUITE_P(Cases, StopTriesTest, testing::ValuesIn(c_stopCases));

        // The budget's refill, 300000 ms after the first drop of a full
        // budget, and what it finds.
        enum class AtRefill
        {
            // The last drop found the budget spent; the channel side is down.
            SpentAndDown,
            // Its teardown is queued behind the refill.
            SpentTeardownBehindTheRefill,
            // The channel side came back by itself since.
            SpentAndBackByItself,
            // One drop, and its restart's side stands.
            SideUp,
        };

        struct RefillCase
        {
            const char* name;
            AtRefill state;
            // Asked of the channel side after the refill.
            bool reconnect;
        };

        void PrintTo(const RefillCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        const RefillCase c_refillCases[] = {
            {"budget spent, channel side down", AtRefill::SpentAndDown, true},
            {"budget spent, its teardown behind the refill", AtRefill::SpentTeardownBehindTheRefill, true},
            {"budget spent, channel side back by itself", AtRefill::SpentAndBackByItself, false},
            {"side up", AtRefill::SideUp, false},
        };

        constexpr Platform::dword c_refillMs = 300000;

        class RefillTest : public SeamTest, public testing::WithParamInterface<RefillCase>
        {
        };

        SONVALE_OWN_PROCESS_SUITE(RefillTest);

        // A refill that finds the channel side down for want of the budget
        // asks it to reconnect, and its Connected starts a new side with the
        // whole budget. Anywhere else it only refills: the side standing, or
        // the one a channel side that came back started, is left alone.
        TEST_P(RefillTest, ReconnectsOnlyAChannelSideDownForWantOfTheBudget)
        {
            const RefillCase& c = GetParam();
            const bool spent = c.state != AtRefill::SideUp;
            StartBridge();
            ChannelState(TranspState::Connected);
            // Drops, each followed by the reconnect it asks for; the first
            // arms the refill. The clock stands still until the refill.
            const std::size_t restarts = spent ? 3 : 1;
            for (std::size_t drop = 0; drop < restarts; ++drop)
            {
                ServerState(TranspState::Disconnected);
                OnBridge([]() {}); // the teardown has run
                ChannelState(TranspState::Disconnected);
                ChannelState(TranspState::Connected);
            }
            if (c.state == AtRefill::SpentTeardownBehindTheRefill)
            {
                OnBridge([this]() {
                    m_clock.Advance(c_refillMs + 1);
                    m_server->SetState(TranspState::Disconnected);
                });
                OnBridge([]() {});
                ChannelState(TranspState::Disconnected);
            }
            else
            {
                if (spent)
                {
                    ServerState(TranspState::Disconnected);
                    OnBridge([]() {});
                    ChannelState(TranspState::Disconnected);
                }
                if (c.state == AtRefill::SpentAndBackByItself)
                    ChannelState(TranspState::Connected);
                Pass(c_refillMs);
                ASSERT_THAT(m_board.Notes(c_bridge + "Restore restart limit by timeout: "), IsEmpty());
                Pass(1);
            }
            EXPECT_EQ(m_board.Notes(c_bridge + "Restore restart limit by timeout: ").size(), 1u);
            EXPECT_EQ(m_board.Notes("channel disconnect no restart").size(), spent ? 1u : 0u);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), restarts + (c.reconnect ? 1 : 0));
            EXPECT_EQ(m_board.Notes(c_bridge + "Restart budget is back").size(), c.reconnect ? 1u : 0u);
            if (c.reconnect)
            {
                EXPECT_EQ(m_board.Notes("channel disconnect").back(), "channel disconnect restart");
                ChannelState(TranspState::Connected);
            }
            // One side for each Connected of the channel side.
            EXPECT_EQ(m_board.Notes("launch for").size(), restarts + (spent ? 2 : 1));
            // The side standing now finds the whole budget, as the first did.
            ServerState(TranspState::Disconnected);
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 3").size(), 2u);
        }

        INSTANTIATE_TEST_SUITE_P(Cases, RefillTest, testing::ValuesIn(c_refillCases));

        // A process that ends before it attaches may have started the real
        // media bridge and exited (a launcher script): the side waits for an
        // attach a while. With none, the segment would wait for good: once
        // the whole period has passed (the end's tick may lie up to 1 ms
        // after the end), that is a drop, with the drop's teardown, and it
        // takes a restart from the budget.
        TEST_F(SeamTest, ProcessEndingBeforeItAttachesIsADropOnceTheGracePeriodHasPassed)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            OnBridge([this]() { ProcessEnded(); });
            EXPECT_EQ(m_board.Notes(c_bridge + c_endedRecord + ", an attach is waited for 5000 ms").size(), 1u);
            Pass(c_graceMs);
            EXPECT_EQ(CountContaining(c_endedRecord + ", RestartLimit"), 0u);
            EXPECT_THAT(m_board.Notes(c_bridge + "On Disc"), IsEmpty());
            EXPECT_THAT(m_board.NotesAmong({"gone launcher for server1", "gone server1", "channel disconnect restart"}),
                        IsEmpty());

            Pass(1);
            EXPECT_THAT(m_board.NotesAmong({c_bridgeWarning + c_endedRecord + ", RestartLimit: 3",
                                            c_bridge + "On Disc from client (MediaBrige) side. Restart: true",
                                            c_bridge + "ShutdownRemoteModule", "gone launcher for server1",
                                            "gone server1", "channel disconnect restart"}),
                        ElementsAre(c_bridgeWarning + c_endedRecord + ", RestartLimit: 3",
                                    c_bridge + "On Disc from client (MediaBrige) side. Restart: true",
                                    c_bridge + "ShutdownRemoteModule", "gone launcher for server1", "gone server1",
                                    "channel disconnect restart"));

            // The next side finds what the drop left of the budget.
            ChannelState(TranspState::Disconnected);
            ChannelState(TranspState::Connected);
            OnBridge([this]() { ProcessEnded(); });
            Pass(c_graceMs + 1);
            EXPECT_EQ(m_board.Notes(c_bridgeWarning + c_endedRecord + ", RestartLimit: 2").size(), 1u);
            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), 2u);
        }

        // What happens to a side in the last tick of its grace period.
        enum class InGrace
        {
            Attach,
            AttachNotYetTold,
            AttachThenDropBehindTheFiring,
            ChannelDown,
            ChannelDownAndUp,
            ChannelConnectedAgain,
            SegmentDropThenReconnect,
            SegmentDropBehindTheFiring,
            EndToldAgain,
        };

        struct GraceCase
        {
            const char* name;
            InGrace event;
            std::size_t drops;      // counted once the period is over
            std::size_t graceDrops; // of those, by the period
            const char* standing;   // the side that stands then, if any
        };

        void PrintTo(const GraceCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        const GraceCase c_graceCases[] = {
            {"attach", InGrace::Attach, 0, 0, "server1"},
            // The transport's event is still on its way when the period ends.
            {"attach, not yet told", InGrace::AttachNotYetTold, 0, 0, "server1"},
            // The side attached, then its segment dropped: that drop's event
            // is still on its way when the period would end.
            {"attach, then the segment's drop behind the period's end", InGrace::AttachThenDropBehindTheFiring, 1, 0,
             nullptr},
            {"channel side down", InGrace::ChannelDown, 0, 0, nullptr},
            {"channel side down and up", InGrace::ChannelDownAndUp, 0, 0, "server2"},
            // A new side without a teardown of the old one.
            {"channel side Connected again", InGrace::ChannelConnectedAgain, 0, 0, "server2"},
            {"segment's own drop, then a new side", InGrace::SegmentDropThenReconnect, 1, 0, "server2"},
            // The period's end is queued already when the drop is reported,
            // and the drop's teardown comes after it.
            {"segment's own drop behind the period's end", InGrace::SegmentDropBehindTheFiring, 1, 0, nullptr},
            // One period per side: the second end does not start it again.
            {"end told again", InGrace::EndToldAgain, 1, 1, nullptr},
        };

        class GraceTest : public SeamTest, public testing::WithParamInterface<GraceCase>
        {
        protected:
            void Event(InGrace event)
            {
                switch (event)
                {
                case InGrace::Attach:
                    ServerState(TranspState::Connected);
                    break;
                case InGrace::AttachNotYetTold:
                    OnBridge([this]() { m_server->SetStateUntold(TranspState::Connected); });
                    break;
                case InGrace::AttachThenDropBehindTheFiring:
                    ServerState(TranspState::Connected);
                    OnBridge([this]() {
                        m_clock.Advance(1);
                        m_server->SetStateUntold(TranspState::Disconnected);
                    });
                    ServerState(TranspState::Disconnected);
                    break;
                case InGrace::ChannelDown:
                    ChannelState(TranspState::Disconnected);
                    break;
                case InGrace::ChannelDownAndUp:
                    ChannelState(TranspState::Disconnected);
                    ChannelState(TranspState::Connected);
                    break;
                case InGrace::ChannelConnectedAgain:
                    ChannelState(TranspState::Connected);
                    break;
                case InGrace::SegmentDropThenReconnect:
                    ServerState(TranspState::Disconnected);
                    OnBridge([]() {}); // the teardown has run
                    ChannelState(TranspState::Disconnected);
                    ChannelState(TranspState::Connected);
                    break;
                case InGrace::SegmentDropBehindTheFiring:
                    OnBridge([this]() {
                        m_clock.Advance(1);
                        m_server->SetState(TranspState::Disconnected);
                    });
                    break;
                case InGrace::EndToldAgain:
                    OnBridge([this]() { ProcessEnded(); });
                    break;
                }
            }
        };

        SONVALE_OWN_PROCESS_SUITE(GraceTest);

        // The attach, a teardown of the side or a new side ends the period,
        // and a second end starts none: the period drops no side it was not
        // started for, and a drop is counted once.
        TEST_P(GraceTest, EndsWithTheSideItWasStartedFor)
        {
            const GraceCase& c = GetParam();
            StartBridge();
            ChannelState(TranspState::Connected);
            OnBridge([this]() { ProcessEnded(); });
            Pass(c_graceMs);
            Event(c.event);
            Pass(1);
            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), c.drops);
            EXPECT_EQ(m_board.Notes(c_bridgeWarning + c_endedRecord).size(), c.graceDrops);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), c.drops);
            EXPECT_EQ(m_board.Notes(c_bridge + c_endedRecord).size(), 1u);

            Pass(3 * c_graceMs);
            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), c.drops);
            if (c.standing == nullptr)
                return;
            EXPECT_THAT(m_board.Notes("gone " + std::string(c.standing)), IsEmpty());
            // Its own drop finds what the case left of the budget.
            ServerState(TranspState::Disconnected);
            EXPECT_EQ(m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: " +
                                    std::to_string(3 - c.drops))
                          .size(),
                      1u);
        }

        INSTANTIATE_TEST_SUITE_P(Cases, GraceTest, testing::ValuesIn(c_graceCases));

        struct EndAfterCase
        {
            const char* name;
            // On the bridge thread, before the process ends.
            void (*before)(ScriptedTransp& server);
            // Drops counted once the process has ended and all posted has run.
            std::size_t drops;
        };

        void PrintTo(const EndAfterCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        const EndAfterCase c_endAfterCases[] = {
            {"attached", [](ScriptedTransp& server) { server.SetState(TranspState::Connected); }, 0},
            // The transport's event is still on its way.
            {"attached, not yet told", [](ScriptedTransp& server) { server.SetStateUntold(TranspState::Connected); }, 0},
            // Never attached, but dropped already (a refused send): its
            // teardown is posted and has not run yet.
            {"already dropped", [](ScriptedTransp& server) { server.SetState(TranspState::FatalError); }, 1},
        };

        class ProcessEndAfterTest : public SeamTest, public testing::WithParamInterface<EndAfterCase>
        {
        };

        SONVALE_OWN_PROCESS_SUITE(ProcessEndAfterTest);

        // A process that ends after it attached is the segment's to notice,
        // and one that ends after its side dropped is that drop's: its end
        // costs no drop of its own, and the segment's drop, when it comes,
        // is the only one.
        TEST_P(ProcessEndAfterTest, IsNoDropOfItsOwn)
        {
            StartBridge();
            ChannelState(TranspState::Connected);
            OnBridge([this]() {
                GetParam().before(*m_server);
                ProcessEnded();
            });
            Pass(c_graceMs + 1);
            EXPECT_EQ(CountContaining(c_endedRecord), 0u);
            EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), GetParam().drops);
            EXPECT_EQ(m_board.Notes("channel disconnect restart").size(), GetParam().drops);

            if (GetParam().drops == 0)
            {
                ServerState(TranspState::Disconnected);
                OnBridge([]() {});
                EXPECT_EQ(
                    m_board.Notes(c_bridge + "OnStateChanged, TcpServer: Disconnected RestartLimit: 3").size(), 1u);
                EXPECT_EQ(m_board.Notes(c_bridge + "On Disc").size(), 1u);
            }
        }

        INSTANTIATE_TEST_SUITE_P(Cases, ProcessEndAfterTest, testing::ValuesIn(c_endAfterCases));

        TEST_F(SeamDeathTest, ProfileWithoutAFactoryIsFatal)
        {
            struct Case
            {
                const char* name;
                bool withServer;
                bool withLauncher;
            };
            const Case cases[] = {{"none", false, false}, {"no server", false, true}, {"no launcher", true, false}};
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.name);
                PluginBridgeProf prof = Profile();
                if (!c.withServer)
                    prof.m_createServer = nullptr;
                if (!c.withLauncher)
                    prof.m_launchClient = nullptr;
                EXPECT_DEATH(VdiCommon::PluginBridge::ExecPluginBridge(prof),
                             FatalText("m_createServer && m_launchClient"));
            }
        }

        TEST_F(SeamDeathTest, ServerFactoryWithoutATransportIsFatal)
        {
            PluginBridgeProf prof = Profile();
            prof.m_createServer = [](QmLogV2::Log&, MediaBridgeControl::IMbcTranspEvents&) {
                return PluginBridgeProf::ServerTransp{nullptr, "nothing"};
            };
            m_bridge = VdiCommon::PluginBridge::ExecPluginBridge(prof);
            EXPECT_DEATH(ChannelState(TranspState::Connected), FatalText("m_transpServer"));
        }
    }
}
