// The relay in process, between real ends: its channel side is the plug-in's
// own (the driver core of this program behind the stand-in client), with the
// server end of the session transport on a thread of the test as the
// softphone; its media bridge side is a real shared-memory server, and the
// "process" that the launcher factory starts is a client-mode transport on
// another thread of the test, so a test can make it drop. The 300000 ms
// refill of the restart budget is held by the test's timer services until
// the test fires it.
//
// Each case runs in a process of its own (ctest): the configuration, the
// network thread's end and the trace-once set are per process.

#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigTestDir.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/Shared/Constants.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmNet/NetThread.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/NoteBoard.h"
#include "Support/OwnProcess.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgThreadRegistry.h"
#include "HeldRefills.h"
#include "RecordBoard.h"
#include "RelayEnds.h"
#include "Citrix/CoreDriverEntries.h"

// The glue linked into this program maps the stand-in client's calls onto
// these, as it does onto the plug-in's entry points; the start-up's marker
// follows a successful open.
extern "C" {
int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    const CitrixResult status = InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
    if (status == CLIENT_STATUS_SUCCESS)
        pVd->pPrivate = reinterpret_cast<void*>(Citrix::Shared::Constants::c_qmDriverMarker);
    return status;
}
int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}
}

namespace PluginBridgeExTests
{
    namespace
    {
        using MediaBridgeControl::IMbcTransp;
        using MediaBridgeControl::ShMemTransp;
        using RelayTestSupport::MediaBridges;
        using RelayTestSupport::Refills;
        using RelayTestSupport::Softphone;
        using TestSupport::NoteBoard;
        using VdiCommon::PluginBridge::PluginBridgeProf;
        using testing::ElementsAre;

        // Segments one case may make.
        constexpr int c_maxSegments = 8;

        const std::string c_bridge = "R.Bridge_to_prc Info: ";
        const std::string c_adapter = "R.Bridge_to_prc.MbcAdapter Info: ";

        // Payload n of a run: its own length and fill, so a lost, repeated or
        // reordered byte shows.
        std::string Pattern(std::size_t n, std::size_t size)
        {
            std::string res(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                res[i] = static_cast<char>((n * 31 + i * 7) % 256);
            return res;
        }

        // The services go in before the first message thread.
        class RelayEnv : public TestSupport::DelayInitEnv
        {
        public:
            RelayEnv() : TestSupport::DelayInitEnv(true) {}

            void SetUp() override
            {
                static bool s_done = false;
                if (s_done)
                    return;
                s_done = true;
                iCore::SetMsgThreadServices(&Refills());
                TestSupport::DelayInitEnv::SetUp();
                // All records but the per-packet ones: their dumps would keep
                // the bridge thread from ticking the segment in time.
                QmLogV2::RootNode().SetLevel(
                    ~(QmLogV2::LogLevelMask{1} << (static_cast<int>(QmLogV2::KnownLogLevel::User) - 1)), true);
            }
        };

        const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new RelayEnv());

        // The relay's server transport, noting when it goes.
        class NotedServer : public IMbcTransp
        {
        public:
            NotedServer(NoteBoard& board, int n, std::unique_ptr<IMbcTransp> transp)
                : m_board(board), m_n(n), m_transp(std::move(transp))
            {
            }
            ~NotedServer() override
            {
                m_transp.reset();
                m_board.Note("gone server " + std::to_string(m_n));
            }

            void SendData(const Utils::ByteArray& data) override { m_transp->SendData(data); }
            MediaBridgeControl::MbcTranspState GetState() const override { return m_transp->GetState(); }
            void Disconnect(bool restart) override { m_transp->Disconnect(restart); }

        private:
            NoteBoard& m_board;
            const int m_n;
            std::unique_ptr<IMbcTransp> m_transp;
        };

        // The launcher: the process outlives it.
        class NotedLauncher : public Utils::IVirtualDestroy
        {
        public:
            NotedLauncher(NoteBoard& board, int n) : m_board(board), m_n(n) {}
            ~NotedLauncher() override { m_board.Note("gone launcher " + std::to_string(m_n)); }

        private:
            NoteBoard& m_board;
            const int m_n;
        };

        class RelayTest : public AppConfigTestDir
        {
        protected:
            RelayTest() : m_records(m_board), m_softphone(m_board), m_mediaBridges(m_board)
            {
                for (int n = 0; n <= c_maxSegments; ++n)
                    m_keys.push_back(SharedMemTestKey("Relay", n));
            }

            void SetUp() override
            {
                if (!AppUtils::AppConfigInstanceInitialized())
                    AppUtils::AppConfigInstanceSet(DefaultParams());
                m_softphone.Open();
            }

            // Refills armed by this case: the count is the process's.
            int RefillsArmed() const { return Refills().Armed() - m_refillsBefore; }

            void TearDown() override
            {
                // What the relay and its ends went through, for a failure's reader.
                if (HasFailure())
                {
                    for (const std::string& note : m_board.Notes(""))
                    {
                        if (note.rfind(c_bridge, 0) == 0 || note.rfind("R.Bridge_to_prc.ShMemTransp", 0) == 0 ||
                            note.rfind("mb", 0) == 0 || note.rfind("peer", 0) == 0)
                            std::cout << note << "\n";
                    }
                }
                m_bridge.reset();
                m_softphone.Close();
                m_mediaBridges.DropAll();
                for (const std::string& key : m_keys)
                    SweepSharedMemKey(key);
            }

            // Server factory and launcher as the plug-in's, each segment under
            // a name of this case and with a patient peer time-out; both run on
            // the bridge thread.
            PluginBridgeProf Profile()
            {
                PluginBridgeProf prof;
                prof.m_createServer = [this](QmLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events) {
                    m_bridgeThread.store(&iCore::CurrentMsgThread(), std::memory_order_release);
                    const int n = m_segments.fetch_add(1, std::memory_order_relaxed) + 1;
                    MediaBridgeControl::ShMemArg arg;
                    arg.name = m_keys.at(n);
                    arg.buff = 65536;
                    arg.chunks = 4;
                    m_board.Note("made server " + std::to_string(n) + " " + arg.name);
                    PluginBridgeProf::ServerTransp res;
                    res.m_transp = std::make_unique<NotedServer>(
                        m_board, n,
                        std::make_unique<ShMemTransp>(log, arg, events, true, RelayTestSupport::c_patientMs));
                    res.m_name = arg.name;
                    return res;
                };
                prof.m_launchClient = [this](QmLogV2::Log&, const std::string& name,
                                             const PluginBridgeProf::ProcessEndedFn&) {
                    const int n = m_segments.load(std::memory_order_relaxed);
                    m_board.Note("launch " + std::to_string(n) + " " + name);
                    m_mediaBridges.Attach(n, name);
                    return std::unique_ptr<Utils::IVirtualDestroy>(new NotedLauncher(m_board, n));
                };
                return prof;
            }

            void StartBridge() { m_bridge = VdiCommon::PluginBridge::ExecPluginBridge(Profile()); }

            // The relay is up with media bridge n attached, the n-th time,
            // with that much left of the budget.
            void WaitUp(int n, int restartLimit)
            {
                const std::string up = c_bridge + "OnStateChanged, TcpServer: Connected";
                ASSERT_TRUE(m_board.WaitNotes("mb" + std::to_string(n) + " Connected", 1));
                ASSERT_TRUE(m_board.WaitNotes(up, n));
                EXPECT_EQ(m_board.Notes(up).back(), up + " RestartLimit: " + std::to_string(restartLimit));
                ASSERT_EQ(m_segments.load(std::memory_order_relaxed), n);
            }

            bool WaitBridge(const std::string& text, std::size_t count = 1)
            {
                return m_board.WaitNotes(c_bridge + text, count);
            }

            std::size_t CountBridge(const std::string& text) { return m_board.Notes(c_bridge + text).size(); }

            // Returns once everything the bridge thread has queued so far has run.
            void SettleBridge()
            {
                iCore::MsgThread* pThread = m_bridgeThread.load(std::memory_order_acquire);
                ASSERT_NE(pThread, nullptr);
                ASSERT_TRUE(iCore::MsgThreadFnBlocked(*pThread, []() {}));
            }


            NoteBoard m_board;
            RecordBoard m_records;
            Softphone m_softphone;
            MediaBridges m_mediaBridges;
            std::vector<std::string> m_keys;
            std::atomic<int> m_segments{0};                     // relaxed: read after a note that follows it
            std::atomic<iCore::MsgThread*> m_bridgeThread{nullptr}; // release by the factory, acquire by the test
            std::unique_ptr<Utils::IVirtualDestroy> m_bridge;
            const int m_refillsBefore = Refills().Armed();
        };

        using RelayDeathTest = RelayTest;
        // Its case ends the network thread for good.
        SONVALE_OWN_PROCESS_SUITE(RelayDeathTest);

        TEST_F(RelayTest, ChannelConnectMakesTheSegmentBeforeItStartsTheMediaBridge)
        {
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));

            const std::string name = m_keys.at(1);
            EXPECT_THAT(m_board.NotesAmong({c_bridge + "StartClient", c_bridge + "OnStateChanged, TcpClient: Connected",
                                 c_bridge + "StartRemoteModule", "made server 1 " + name, "launch 1 " + name}),
                        ElementsAre(c_bridge + "StartClient", c_bridge + "OnStateChanged, TcpClient: Connected",
                                    c_bridge + "StartRemoteModule", "made server 1 " + name, "launch 1 " + name));
            EXPECT_EQ(m_board.Notes("peer Connected").size(), 1u);
        }

        // Nothing on the way looks into the bytes: control-protocol
        // look-alikes with absurd lengths pass like any others, and a
        // payload beyond a ring's chunk and the channel's packet arrives whole.
        TEST_F(RelayTest, PayloadsCrossUnchangedInBothDirections)
        {
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));
            const std::vector<std::string> payloads = {
                "hello",
                std::string("\x00\x01\xff\x80\x00", 5),
                std::string("\xff\xff\xff\xff\x7f\xff\xff\xff\x00\x00", 10), // lengths no parser may trust
                std::string("\x45\x00\x6f\xa9\xff\xff", 6),                   // a session packet's magic
                "{}{:x}}",                                                        // no format either
                Pattern(1, 40000),
                "",
                std::string(1, '\0'),
            };

            std::string toMediaBridge;
            for (const std::string& payload : payloads)
            {
                m_softphone.Send(payload);
                toMediaBridge += payload;
            }
            ASSERT_TRUE(m_board.WaitReceived("mb1", toMediaBridge.size()));
            EXPECT_EQ(m_board.ReceivedBy("mb1"), toMediaBridge);

            std::string toSoftphone;
            for (const std::string& payload : payloads)
            {
                m_mediaBridges.Send(1, payload);
                toSoftphone += payload;
            }
            ASSERT_TRUE(m_board.WaitReceived("peer", toSoftphone.size()));
            EXPECT_EQ(m_board.ReceivedBy("peer"), toSoftphone);

            EXPECT_EQ(CountBridge("On Disc"), 0u);
        }

        // Three drops use up the budget, each followed by a reconnect and a
        // new segment and process; the fourth leaves the channel side down.
        // The refill, 300 s after the first drop, brings it back: the
        // channel side reconnects, and a fifth segment and process start
        // with the whole budget.
        TEST_F(RelayTest, RestartBudgetRunsOutOnTheFourthDropAndTheRefillRestartsTheSide)
        {
            struct Drop
            {
                int budgetBefore;
                bool restart;
            };
            const Drop drops[] = {{3, true}, {2, true}, {1, true}, {0, false}};
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));

            int n = 1;
            for (const Drop& drop : drops)
            {
                SCOPED_TRACE(n);
                m_mediaBridges.Drop(n);
                ASSERT_TRUE(WaitBridge(std::string("On Disc from client (MediaBrige) side. Restart: ") +
                                       (drop.restart ? "true" : "false")));
                // The channel side's disconnect belongs to the same teardown.
                ASSERT_TRUE(WaitBridge("OnStateChanged, TcpClient: Disconnected", n));
                EXPECT_EQ(CountBridge("OnStateChanged, TcpServer: Disconnected RestartLimit: " +
                                      std::to_string(drop.budgetBefore)),
                          1u);
                EXPECT_EQ(m_board.Notes("gone server " + std::to_string(n)).size(), 1u);
                EXPECT_EQ(m_board.Notes("gone launcher " + std::to_string(n)).size(), 1u);
                if (drop.restart)
                {
                    ++n;
                    ASSERT_NO_FATAL_FAILURE(WaitUp(n, drop.budgetBefore - 1));
                }
                // Only the first restart of the full budget arms a refill.
                EXPECT_EQ(RefillsArmed(), 1);
            }

            // No reconnect was asked for: the adapter's disconnect, which
            // would schedule it, has run and said nothing.
            SettleBridge();
            EXPECT_EQ(m_board.Notes(c_adapter + "Trying to reconnect in 50 ms").size(), 3u);
            EXPECT_EQ(CountBridge("StartRemoteModule"), 4u);

            ASSERT_TRUE(Refills().FireOne());
            ASSERT_TRUE(WaitBridge("Restore restart limit by timeout: 0->3"));
            ASSERT_NO_FATAL_FAILURE(WaitUp(5, 3));
            EXPECT_EQ(m_board.Notes(c_adapter + "Trying to reconnect in 50 ms").size(), 4u);
            EXPECT_EQ(m_board.Notes("peer Connected").size(), 5u);
            // The side works: a payload crosses both ways.
            m_softphone.Send("after the refill");
            ASSERT_TRUE(m_board.WaitReceived("mb5", 16));
            m_mediaBridges.Send(5, "back");
            ASSERT_TRUE(m_board.WaitReceived("peer", 4));
            EXPECT_EQ(m_board.ReceivedBy("peer"), "back");
            EXPECT_EQ(RefillsArmed(), 1);
        }

        TEST_F(RelayTest, AfterTheRefillTheNextDropTakesTheFullBudgetAndArmsANewRefill)
        {
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));
            m_mediaBridges.Drop(1);
            ASSERT_NO_FATAL_FAILURE(WaitUp(2, 2));
            ASSERT_EQ(RefillsArmed(), 1);

            // The refill sets the budget back whatever is left of it.
            ASSERT_TRUE(Refills().FireOne());
            ASSERT_TRUE(WaitBridge("Restore restart limit by timeout: 2->3"));

            m_mediaBridges.Drop(2);
            ASSERT_TRUE(WaitBridge("On Disc from client (MediaBrige) side. Restart: true", 2));
            EXPECT_EQ(CountBridge("OnStateChanged, TcpServer: Disconnected RestartLimit: 3"), 2u);
            ASSERT_NO_FATAL_FAILURE(WaitUp(3, 2));
            EXPECT_EQ(RefillsArmed(), 2);
        }

        // The softphone's own disconnect: the segment goes (its process sees
        // that), and since no drop of the media bridge side is reported,
        // the budget is not touched.
        TEST_F(RelayTest, ChannelLeavingConnectedTearsTheMediaBridgeSideDownAndLeavesTheBudget)
        {
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));

            m_softphone.Disconnect();
            ASSERT_TRUE(WaitBridge("OnStateChanged, TcpClient: Disconnected"));
            ASSERT_TRUE(m_board.WaitNotes("gone server 1", 1));
            EXPECT_THAT(m_board.NotesAmong({c_bridge + "ShutdownRemoteModule", "gone launcher 1", "gone server 1"}),
                        ElementsAre(c_bridge + "ShutdownRemoteModule", "gone launcher 1", "gone server 1"));
            ASSERT_TRUE(m_board.WaitNotes("mb1 Disconnected", 1));

            SettleBridge();
            EXPECT_EQ(CountBridge("On Disc"), 0u);
            EXPECT_EQ(CountBridge("OnStateChanged, TcpServer: "), 1u);
            EXPECT_EQ(RefillsArmed(), 0);
            EXPECT_EQ(m_board.Notes(c_adapter + "Trying to reconnect").size(), 0u);
        }

        // Noted by the network thread's shutdown, which calls it only while
        // the thread runs.
        class NetShutdownNote : public QmNet::INetShutdownClient
        {
        public:
            explicit NetShutdownNote(NoteBoard& board) : m_board(board) { QmNet::NetThread::AddShutdownClient(this); }
            ~NetShutdownNote() override { QmNet::NetThread::RemoveShutdownClient(this); }
            void ReleaseSockets() override { m_board.Note("network thread stops"); }

        private:
            NoteBoard& m_board;
        };

        // The segment goes first, so the media bridge hears of the end before
        // anything else stops; then the network thread, for good; then the
        // launcher, the rest and the channel side.
        TEST_F(RelayDeathTest, DestroyingTheRelayClosesTheSegmentThenEndsTheNetworkThreadForGood)
        {
            QmNet::NetThread::Instance();
            NetShutdownNote netNote(m_board);
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));

            m_bridge.reset();

            EXPECT_THAT(m_board.NotesAmong({"gone server 1", "network thread stops", "gone launcher 1"}),
                        ElementsAre("gone server 1", "network thread stops", "gone launcher 1"));
            // The child dies with nothing attached to a segment.
            m_mediaBridges.DropAll();
            EXPECT_DEATH(QmNet::NetThread::Instance(), FatalText("g_service && \"Get NetThread instance after destroy\""));
        }

        // Without a network thread the shutdown has nothing to stop.
        TEST_F(RelayTest, DestroyingTheRelayWithoutANetworkThreadEndsNothingElse)
        {
            NetShutdownNote netNote(m_board);
            StartBridge();
            ASSERT_NO_FATAL_FAILURE(WaitUp(1, 3));

            m_bridge.reset();

            EXPECT_THAT(m_board.NotesAmong({"gone server 1", "network thread stops", "gone launcher 1"}),
                        ElementsAre("gone server 1", "gone launcher 1"));
            // The channel side went with the relay: the driver still closes cleanly.
            m_softphone.Close();
        }
    }
}
