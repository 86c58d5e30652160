#include "MediaBridgeControl/ShMemTransp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QSharedMemory>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MbProtocol/PackHeader.h"
#include "QmLogV2/Log.h"
#include "QtSharedMemTransp/Segment.h"
#include "Support/DelayInitEnv.h"
#include "Support/NoteBoard.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/HoldMsgThread.h"
#include "Support/LogTestRoot.h"
#include "Support/ManualTimers.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// Server and client transports of this process, each on a message thread of
// its own, talk through a real segment.

namespace ShMemTranspTests
{
    namespace
    {
        using MediaBridgeControl::MbcTranspState;
        using MediaBridgeControl::ShMemArg;
        using MediaBridgeControl::ShMemTransp;
        using MediaBridgeControl::TranspState;
        using testing::AllOf;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::StartsWith;
        namespace Segment = QtSharedMemTransp::Segment;

        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        const int c_patientMs = 60000;

        std::string Narrow(const std::wstring& text)
        {
            return Utils::WstringToUtf8(text);
        }

        // Payload n of a run: its own length and fill, so a lost, repeated or
        // reordered one shows.
        std::string Payload(std::size_t n, std::size_t size)
        {
            std::string res(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                res[i] = static_cast<char>('A' + (n * 7 + i) % 53);
            return res;
        }

        Utils::ByteArray Bytes(const std::string& text)
        {
            return Utils::ByteArray(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
        }

        // What the listeners hear, in arrival order: "<tag> <state text>" per
        // state change, and the bytes each side received.
        using Board = TestSupport::NoteBoard;

        // One transport and its listener on a message thread of their own;
        // the transport's log is "R.<tag>.ShMemTransp".
        class Side : public MediaBridgeControl::IMbcTranspEvents
        {
        public:
            Side(const std::string& tag, Board& board, QmLogV2::Log& root)
                : m_tag(tag), m_board(board), m_log(root, tag, false, QmLogV2::ChildrenDetach::Forbidden),
                  m_thread(new iCore::MsgThread(tag, Platform::Thread::NormalPriority, true, 0))
            {
            }

            ~Side() override { Destroy(); }

            // peerTimeoutMs: the transport's own only where a test is about
            // it; elsewhere long enough for a held-up machine.
            bool Failed()
            {
                bool res = false;
                On([&]() { res = m_transp->Failed(); });
                return res;
            }

            // A client finds the key file in the folder of this process's
            // server. With hold, the thread is held from right after the
            // transport is made until the gate opens: it has not polled.
            void Create(ShMemArg arg, bool isServer, int peerTimeoutMs = c_patientMs,
                        const std::shared_ptr<Gate>& hold = nullptr)
            {
                if (!isServer)
                    arg.keyDir = QtSharedMemTransp::KeyFileDir();
                On([&]() {
                    m_transp = std::make_unique<ShMemTransp>(m_log, arg, *this, isServer, peerTimeoutMs);
                    // Ahead of the first poll's timer message.
                    if (hold)
                        iCore::MsgThreadFn(*m_thread, [hold]() { hold->WaitOpen(); });
                });
            }

            // All in one message: nothing polls in between.
            void Send(const std::vector<std::string>& payloads)
            {
                On([&]() {
                    for (const std::string& payload : payloads)
                        m_transp->SendData(Bytes(payload));
                });
            }

            // The same buffer times times, in one message, as a relay passes
            // on what it is handed: nothing is copied.
            void SendRepeated(const std::string& payload, std::size_t times)
            {
                const Utils::ByteArray bytes = Bytes(payload);
                On([&]() {
                    for (std::size_t i = 0; i < times; ++i)
                        m_transp->SendData(bytes);
                });
            }

            // Sends the payloads in the first message that finds the link up,
            // and returns at once. The poll that finds the peer puts the link
            // up and posts its event behind the messages already queued, so
            // these sends come before the event.
            void SendOnceUp(const std::vector<std::string>& payloads)
            {
                SendOnceUp(std::make_shared<const std::vector<std::string>>(payloads));
            }

            // Shared: each look is a message of its own, and megabytes of
            // payloads must not be copied into each.
            void SendOnceUp(const std::shared_ptr<const std::vector<std::string>>& payloads)
            {
                iCore::MsgThreadFn(*m_thread, [this, payloads]() {
                    // A case that failed may have let the transport go.
                    if (!m_transp)
                        return;
                    if (m_transp->GetState().state != TranspState::Connected)
                    {
                        SendOnceUp(payloads);
                        return;
                    }
                    for (const std::string& payload : *payloads)
                        m_transp->SendData(Bytes(payload));
                });
            }

            void Disconnect(bool restart)
            {
                On([&]() { m_transp->Disconnect(restart); });
            }

            MbcTranspState State()
            {
                MbcTranspState res;
                On([&]() { res = m_transp->GetState(); });
                return res;
            }

            void Destroy()
            {
                if (m_transp)
                    On([this]() { m_transp.reset(); });
            }

            // Holds the thread until release opens; returns once it is held.
            void Hold(const std::shared_ptr<Gate>& release)
            {
                ASSERT_TRUE(TestSupport::HoldMsgThread(*m_thread, release));
            }

            // Runs fn on the thread, then holds the thread right behind the
            // messages fn posted, ahead of anything those post in turn, until
            // release opens; returns once it is held.
            void RunThenHold(const std::function<void()>& fn, const std::shared_ptr<Gate>& release)
            {
                std::shared_ptr<Gate> held;
                On([&]() {
                    fn();
                    held = TestSupport::PostHold(*m_thread, release);
                });
                ASSERT_TRUE(held && held->WaitOpen());
            }

            // Returns once everything posted to the thread so far has run.
            void Flush()
            {
                On([]() {});
            }

            // Runs on the thread inside OnStateChanged, before the note.
            void OnStateHook(const std::function<void(const MbcTranspState&)>& fn)
            {
                On([&]() { m_stateHook = fn; });
            }

        private:
            void On(const std::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

            void OnStateChanged() override
            {
                const MbcTranspState state = m_transp->GetState();
                if (m_stateHook)
                    m_stateHook(state);
                m_board.Note(m_tag + " " + Narrow(state.ToString()));
            }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                m_board.Received(m_tag, std::string(reinterpret_cast<const char*>(data.Data()), data.Size()));
            }

            const std::string m_tag;
            Board& m_board;
            QmLogV2::Log m_log;
            std::unique_ptr<iCore::MsgThread> m_thread;
            std::unique_ptr<ShMemTransp> m_transp;                        // the thread only
            std::function<void(const MbcTranspState&)> m_stateHook;       // the thread only
        };

        // A look at the segment from outside: ring A's write offset (word 24)
        // says how many bytes the server has written so far.
        std::uint32_t RingAWriteOffset(const std::string& key)
        {
            QSharedMemory mem;
            mem.setNativeKey(QString::fromStdString(SharedMemKeyFile(key, QtSharedMemTransp::KeyFileDir())));
            if (!mem.attach(QSharedMemory::ReadOnly))
                return 0xFFFFFFFF;
            const auto* word = static_cast<const std::uint32_t*>(mem.constData()) + 6;
            const std::uint32_t res = __atomic_load_n(word, __ATOMIC_ACQUIRE);
            mem.detach();
            return res;
        }

        // The peer worked by the test: it joins a server's segment and reads
        // ring A only when told, so the server's queue fills and drains as
        // the test says.
        class RawClient
        {
        public:
            explicit RawClient(const std::string& key) : m_key(key) {}

            // Attached, the link marked up; the server's key folder is
            // there once the server is.
            bool Join()
            {
                m_mem.setNativeKey(QString::fromStdString(SharedMemKeyFile(m_key, QtSharedMemTransp::KeyFileDir())));
                if (!m_mem.attach(QSharedMemory::ReadWrite))
                    return false;
                std::uint8_t* base = Base();
                m_ringA = std::make_unique<QtSharedMemTransp::Buff>(
                    base + Segment::c_ringAOffset, Segment::LoadWord(base, Segment::c_sizeAOffset), L"A");
                Segment::StoreWord(base, Segment::c_linkStateOffset, Segment::c_linkAttached);
                return true;
            }

            // The server never gives up a peer that ticks before each of its
            // polls, however long the machine takes between them.
            void Tick() { Segment::StoreWord(Base(), Segment::c_clientTickOffset, ++m_tick); }

            // Whatever ring A holds now; it is empty afterwards.
            Utils::ByteArray Read()
            {
                if (const QtSharedMemTransp::Fault fault = m_ringA->Load())
                {
                    ADD_FAILURE() << Narrow(*fault);
                    return Utils::ByteArray();
                }
                return m_ringA->Read();
            }

        private:
            std::uint8_t* Base() { return static_cast<std::uint8_t*>(m_mem.data()); }

            const std::string m_key;
            QSharedMemory m_mem;
            std::unique_ptr<QtSharedMemTransp::Buff> m_ringA;
            std::uint32_t m_tick = 0;
        };

        class ShMemTranspTest : public testing::Test
        {
        protected:
            ~ShMemTranspTest() override
            {
                m_server.Destroy();
                m_client.Destroy();
                SweepSharedMemKey(m_key);
            }

            ShMemArg Arg(std::uint32_t buff = 65536, std::uint32_t chunks = 4) const
            {
                ShMemArg arg;
                arg.name = m_key;
                arg.buff = buff;
                arg.chunks = chunks;
                return arg;
            }

            void Connect(const ShMemArg& arg)
            {
                m_server.Create(arg, true);
                m_client.Create(arg, false);
                ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
                ASSERT_TRUE(m_board.WaitNotes("cli Connected", 1));
            }

            // "<tag>: <text>" of the transport records of one side, taken now.
            std::vector<std::string> Records(const std::string& side)
            {
                std::vector<std::string> res;
                for (const QmLogV2::LogRecord& record : m_records)
                {
                    if (record.Path() == "R." + side + ".ShMemTransp" && record.Tag() != "LogInfo")
                        res.push_back(record.Tag() + ": " + Narrow(record.Text()));
                }
                return res;
            }

            void TakeRecords()
            {
                for (QmLogV2::LogRecord& record : m_root.Take())
                    m_records.push_back(record);
            }

            const std::string m_key = SharedMemTestKey("ShmC");
            LogTestRoot m_root;
            std::vector<QmLogV2::LogRecord> m_records;
            Board m_board;
            Side m_server{"srv", m_board, m_root.R()};
            Side m_client{"cli", m_board, m_root.R()};
        };

        TEST(ShMemArgTest, TextNamesTheSegmentAndBothSizes)
        {
            ShMemArg arg;
            arg.name = "SpAppShMem12345";
            arg.buff = 65536;
            arg.chunks = 4;
            EXPECT_EQ(L"name 'SpAppShMem12345' buff '65536' chunks '4'", arg.ToString());
        }

        // Both are FatalError until an event says more; only the one whose
        // segment could not be made (here: the name is taken in this
        // process's key folder) has failed, at once.
        TEST_F(ShMemTranspTest, WaitingServerIsFatalErrorWithoutTextAndHasNotFailed)
        {
            m_server.Create(Arg(), true);
            const MbcTranspState waiting = m_server.State();
            EXPECT_EQ(TranspState::FatalError, waiting.state.CastToInt());
            EXPECT_EQ(L"", waiting.text);
            EXPECT_FALSE(m_server.Failed());

            Side second("two", m_board, m_root.R());
            second.Create(Arg(), true);
            EXPECT_TRUE(second.Failed());
            EXPECT_THAT(Narrow(second.State().text), StartsWith("unable to create memory, name '" + m_key + "': "));
        }

        // Either side ends the link; the other sees the segment say so. The
        // segment cannot be made again from here: a restart is refused.
        TEST_F(ShMemTranspTest, DisconnectEndsTheLinkForBothSidesAndRefusesARestart)
        {
            for (const bool serverLeaves : {false, true})
            {
                SCOPED_TRACE(serverLeaves ? "server leaves" : "client leaves");
                Side& leaving = serverLeaves ? m_server : m_client;
                const std::string leavingTag = serverLeaves ? "srv" : "cli";
                const std::string stayingTag = serverLeaves ? "cli" : "srv";
                // Each round adds one Connected and one Disconnected per side.
                const std::size_t round = serverLeaves ? 2 : 1;
                const std::size_t before = m_board.Notes(stayingTag).size();
                m_records.clear();
                m_root.Take();
                m_server.Create(Arg(), true);
                m_client.Create(Arg(), false);
                ASSERT_TRUE(m_board.WaitNotes("srv Connected", round));
                ASSERT_TRUE(m_board.WaitNotes("cli Connected", round));
                leaving.Disconnect(!serverLeaves);
                ASSERT_TRUE(m_board.WaitNotes(leavingTag + " Disconnected", round));
                ASSERT_TRUE(m_board.WaitNotes(stayingTag + " Disconnected", round));
                const MbcTranspState left = leaving.State();
                EXPECT_EQ(TranspState::Disconnected, left.state.CastToInt());
                EXPECT_EQ(L"Disconnected by user", left.text);
                const std::vector<std::string> staying = m_board.Notes(stayingTag);
                EXPECT_THAT(std::vector<std::string>(staying.begin() + static_cast<std::ptrdiff_t>(before), staying.end()),
                            ElementsAre(stayingTag + " Connected", stayingTag + " Disconnected Disc by header value"));

                TakeRecords();
                std::vector<std::string> expected = {
                    "Info: STATE state 'Connected' >> Connected",
                    "Info: STATE state 'Disconnected': Disconnected by user >> Disconnected Disconnected by user"};
                if (!serverLeaves)
                    expected.insert(expected.begin() + 1, "Warning: Restart isn`t supported");
                const std::vector<std::string> records = Records(leavingTag);
                ASSERT_FALSE(records.empty());
                EXPECT_EQ(expected, std::vector<std::string>(records.begin() + 1, records.end()));
                m_server.Destroy();
                m_client.Destroy();
            }
        }

        TEST_F(ShMemTranspTest, DisconnectOfAWaitingServerDropsWhatItKeeps)
        {
            m_server.Create(Arg(), true);
            m_server.Send({"kept"});
            m_server.Disconnect(false);
            ASSERT_TRUE(m_board.WaitNotes("srv", 1));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Disconnected Disconnected by user"));
            EXPECT_EQ(0u, RingAWriteOffset(m_key));
        }

        // Many more payloads than a request window, as a softphone sends them
        // the moment its session opens: all kept, none written before the
        // attach, then all in order before the listener hears of Connected.
        TEST_F(ShMemTranspTest, KeepsEarlyPayloadsAndWritesThemInOrderBeforeConnectedIsHeard)
        {
            m_server.Create(Arg(), true);
            std::vector<std::string> payloads;
            std::string expected;
            for (std::size_t n = 0; n < 200; ++n)
            {
                payloads.push_back(Payload(n, 100 + n));
                expected += payloads.back();
            }
            // Two calls: the queue is the transport's, not one call's.
            m_server.Send(std::vector<std::string>(payloads.begin(), payloads.begin() + 100));
            m_server.Send(std::vector<std::string>(payloads.begin() + 100, payloads.end()));
            EXPECT_EQ(0u, RingAWriteOffset(m_key));
            EXPECT_EQ(TranspState::FatalError, m_server.State().state.CastToInt());

            std::uint32_t writtenWhenHeard = 0;
            m_server.OnStateHook([&](const MbcTranspState&) { writtenWhenHeard = RingAWriteOffset(m_key); });
            m_client.Create(Arg(), false);
            ASSERT_TRUE(m_board.WaitReceived("cli", expected.size()));
            EXPECT_EQ(expected, m_board.ReceivedBy("cli"));
            ASSERT_TRUE(m_board.WaitNotes("srv", 1));
            // The ring holds what fitted by then; the rest follows it.
            EXPECT_EQ(std::min<std::size_t>(expected.size(), 65535), writtenWhenHeard);
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
            TakeRecords();
            EXPECT_THAT(Records("srv"),
                        ElementsAre(StartsWith("Info: Server "), "Info: STATE state 'Connected' >> Connected"));
        }

        // A payload sent while the link is up but its event not yet heard
        // goes after the kept ones.
        TEST_F(ShMemTranspTest, PayloadSentBeforeConnectedIsHeardFollowsTheKeptOnes)
        {
            m_server.Create(Arg(), true);
            m_server.Send({"early1", "early2"});
            m_server.SendOnceUp({"late"});
            m_client.Create(Arg(), false);
            ASSERT_TRUE(m_board.WaitReceived("cli", 16));
            EXPECT_EQ("early1early2late", m_board.ReceivedBy("cli"));
            ASSERT_TRUE(m_board.WaitNotes("srv", 1));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
        }

        // When a burst of the protocol's largest packets comes, with small
        // ones between them and one more after.
        enum class Burst
        {
            BeforeTheAttach,
            AsItHappens, // the link is up, its event not yet heard
            MidSession,
        };

        std::string BurstName(const testing::TestParamInfo<Burst>& info)
        {
            switch (info.param)
            {
            case Burst::BeforeTheAttach:
                return "BeforeTheAttach";
            case Burst::AsItHappens:
                return "AsItHappens";
            case Burst::MidSession:
                return "MidSession";
            }
            return "Unknown";
        }

        void PrintTo(Burst burst, std::ostream* os)
        {
            *os << BurstName(testing::TestParamInfo<Burst>(burst, 0));
        }

        class ShMemTranspBurstTest : public ShMemTranspTest, public testing::WithParamInterface<Burst>
        {
        };

        // Three of the protocol's largest packets at once, more than the
        // ring and the peer take for a while: all arrive whole and in order,
        // whenever they come, and the link stays up. Large rings: the case
        // moves them quickly.
        TEST_P(ShMemTranspBurstTest, BurstOfTheLargestPacketsArrivesWholeInOrder)
        {
            const ShMemArg arg = Arg(1024 * 1024);
            std::vector<std::string> payloads;
            std::string expected;
            for (std::size_t n = 0; n < 3; ++n)
            {
                payloads.push_back(Payload(2 * n, MbProtocol::c_maxPacketSize));
                payloads.push_back(Payload(2 * n + 1, 40));
                expected += payloads[2 * n] + payloads[2 * n + 1];
            }
            expected += "late";
            m_server.Create(arg, true);
            switch (GetParam())
            {
            case Burst::BeforeTheAttach:
                m_server.Send(payloads);
                m_server.SendOnceUp({"late"});
                m_client.Create(arg, false);
                break;
            case Burst::AsItHappens:
                payloads.push_back("late");
                m_server.SendOnceUp(payloads);
                m_client.Create(arg, false);
                break;
            case Burst::MidSession:
                m_client.Create(arg, false);
                ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
                payloads.push_back("late");
                m_server.Send(payloads);
                break;
            }
            ASSERT_TRUE(m_board.WaitReceived("cli", expected.size()));
            EXPECT_TRUE(expected == m_board.ReceivedBy("cli"));
            m_server.Send({"after"});
            ASSERT_TRUE(m_board.WaitReceived("cli", expected.size() + 5));
            EXPECT_EQ("after", m_board.ReceivedBy("cli").substr(expected.size()));
            EXPECT_EQ(TranspState::Connected, m_server.State().state.CastToInt());
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
            TakeRecords();
            EXPECT_THAT(Records("srv"),
                        ElementsAre(StartsWith("Info: Server "), "Info: STATE state 'Connected' >> Connected"));
        }

        INSTANTIATE_TEST_SUITE_P(Times, ShMemTranspBurstTest,
                                 testing::Values(Burst::BeforeTheAttach, Burst::AsItHappens, Burst::MidSession),
                                 BurstName);

        // Payloads sent in one message, the last of them more than the link's
        // queue has room for at first.
        struct RoomCase
        {
            const char* name;
            bool beforeTheAttach; // else mid-session
            std::vector<std::size_t> sizes;
            // Full rings the peer reads, each followed by polls, before the
            // last read ahead of the poll that ends what the queue holds in
            // front of the kept payload.
            int fillsAhead;
        };

        std::string RoomCaseName(const testing::TestParamInfo<RoomCase>& info)
        {
            return info.param.name;
        }

        void PrintTo(const RoomCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        // The server polls on a clock the test moves: only when the test says.
        class ShMemTranspClockTest : protected TestSupport::ManualClockFirst,
                                     public ShMemTranspTest,
                                     public testing::WithParamInterface<RoomCase>
        {
        protected:
            // More than the transport's poll period: a poll or two a step.
            static constexpr Platform::dword c_pollStepMs = 100;

            // A step of the server's polls, with the peer ticking before it;
            // returns once they have run and the events they raised are heard.
            void PollServer(RawClient& peer)
            {
                peer.Tick();
                m_clock.Advance(c_pollStepMs);
                m_server.Flush();
                m_server.Flush();
            }

            // A step of the server's polls, the server then held until
            // release opens, before it hears of anything they raised: the
            // clock moves on the server's own thread, in the message that
            // posts the hold, so the polls are queued ahead of the hold and
            // their events behind it, however many polls the step takes.
            void PollServerThenHold(RawClient& peer, const std::shared_ptr<Gate>& release)
            {
                peer.Tick();
                m_server.RunThenHold([this]() { m_clock.Advance(c_pollStepMs); }, release);
            }
        };

        // To a peer that reads only when the test says, through a ring of
        // more than half of a largest packet and less than one, the link's
        // queue takes the first payloads and the last is kept. Once the queue
        // has room for a largest packet again, the kept one joins it, though
        // the queue is not empty: the poll that ends what the queue held
        // carries it on at once, without the queue running empty first.
        TEST_P(ShMemTranspClockTest, KeptPacketJoinsTheQueueOnceItHasRoomBeforeItIsEmpty)
        {
            const RoomCase& c = GetParam();
            const ShMemArg arg = Arg(3 * 1024 * 1024, 1);
            // A ring holds its size less one byte.
            const std::size_t ring = arg.buff - 1;
            std::size_t total = 0;
            for (const std::size_t size : c.sizes)
                total += size;
            // The payloads back to back, as the peer is to read them: each
            // read is checked where it lies, nothing gathered (megabytes
            // copied are slow under a sanitizer).
            const std::string stream = Payload(0, total);
            std::vector<std::string> payloads;
            std::size_t from = 0;
            for (const std::size_t size : c.sizes)
            {
                payloads.push_back(stream.substr(from, size));
                from += size;
            }
            RawClient peer(m_key);
            std::size_t at = 0;
            // How many bytes the peer reads now; they are checked against
            // the stream where they lie.
            const auto peerReads = [&]() {
                const Utils::ByteArray bytes = peer.Read();
                if (bytes.IsEmpty())
                    return std::size_t{0};
                EXPECT_TRUE(
                    stream.compare(at, bytes.Size(), reinterpret_cast<const char*>(bytes.Data()), bytes.Size()) == 0)
                    << bytes.Size() << " bytes read from " << at << " on are not the payloads' own";
                at += bytes.Size();
                return bytes.Size();
            };
            m_server.Create(arg, true);
            if (c.beforeTheAttach)
                m_server.Send(payloads);
            ASSERT_TRUE(peer.Join());
            PollServer(peer);
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
            if (!c.beforeTheAttach)
                m_server.Send(payloads);
            for (int fill = 0; fill < c.fillsAhead; ++fill)
            {
                ASSERT_EQ(ring, peerReads());
                PollServer(peer);
            }
            ASSERT_EQ(ring, peerReads());

            const auto release = std::make_shared<Gate>();
            // Also on a failed assertion: the held thread must run to go.
            const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
            PollServerThenHold(peer, release);
            EXPECT_EQ(ring, peerReads())
                << "the poll wrote what the queue held and no more: the kept packet waited for it to run empty";
            release->Open();

            for (int step = 0; step < 8 && at < stream.size(); ++step)
            {
                PollServer(peer);
                peerReads();
            }
            EXPECT_EQ(stream.size(), at);
            EXPECT_EQ(TranspState::Connected, m_server.State().state.CastToInt());
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
        }

        // The queue takes two largest packets, the ring a fill of them at
        // once; two fills more leave the queue less than a largest packet,
        // and less than the ring: the link says it has room.
        const RoomCase c_midSession = {
            "MidSession",
            false,
            {MbProtocol::c_maxPacketSize, MbProtocol::c_maxPacketSize, MbProtocol::c_maxPacketSize},
            1};
        // The attach hands the first two over, and the ring takes its share
        // at once: the queue has room for the third right away, with no
        // SendRoom to come, and less than the ring left.
        const RoomCase c_beforeTheAttach = {
            "BeforeTheAttach", true, {MbProtocol::c_maxPacketSize, 1024 * 1024, MbProtocol::c_maxPacketSize}, 0};

        INSTANTIATE_TEST_SUITE_P(Times, ShMemTranspClockTest, testing::Values(c_midSession, c_beforeTheAttach),
                                 RoomCaseName);

        // Past the bound before the attach (32 of the protocol's largest
        // packets, to the byte), a payload is not dropped alone: the link
        // ends, so that the session that carried it ends too, and the state
        // says why. Nothing was written; what comes later is not taken.
        TEST_F(ShMemTranspTest, PayloadPastWhatIsKeptForTheAttachEndsTheLink)
        {
            const std::size_t limit = MediaBridgeControl::c_mbcMaxInFlightBytes;
            static_assert(MediaBridgeControl::c_mbcMaxInFlightBytes == 32 * MbProtocol::c_maxPacketSize, "");
            m_server.Create(Arg(), true);
            m_server.SendRepeated(Payload(0, MbProtocol::c_maxPacketSize), 32);
            EXPECT_EQ(L"", m_server.State().text);
            m_server.Send({"x", "y"});
            const std::string why = "more than " + std::to_string(limit) + " bytes in flight to the peer";
            ASSERT_TRUE(m_board.WaitNotes("srv", 1));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv FatalError " + why));
            const MbcTranspState state = m_server.State();
            EXPECT_EQ(TranspState::FatalError, state.state.CastToInt());
            EXPECT_EQ(why, Narrow(state.text));
            EXPECT_EQ(0u, RingAWriteOffset(m_key));
            TakeRecords();
            EXPECT_THAT(Records("srv"),
                        ElementsAre(StartsWith("Info: Server "),
                                    "Error: Payload of 1 bytes not taken: " + std::to_string(limit) +
                                        " bytes are held for the peer already, " + std::to_string(limit) +
                                        " at most in flight; the link ends, and the session that carried it",
                                    "Info: STATE state 'Disconnected': Disconnected by user >> FatalError " + why));
        }

        // The largest packet the protocol allows, from each side at once,
        // through the plug-in's rings, each followed by a small one: both
        // arrive whole and in order, and the link stays up.
        TEST_F(ShMemTranspTest, LargestPacketsCrossBothWaysAtThePluginsRingSize)
        {
            Connect(Arg());
            const std::string largest = Payload(0, MbProtocol::c_maxPacketSize);
            m_server.Send({largest, "srv-after"});
            m_client.Send({largest, "cli-after"});
            ASSERT_TRUE(m_board.WaitReceived("cli", largest.size() + 9));
            ASSERT_TRUE(m_board.WaitReceived("srv", largest.size() + 9));
            EXPECT_TRUE(largest + "srv-after" == m_board.ReceivedBy("cli"));
            EXPECT_TRUE(largest + "cli-after" == m_board.ReceivedBy("srv"));
            EXPECT_EQ(TranspState::Connected, m_server.State().state.CastToInt());
            EXPECT_EQ(TranspState::Connected, m_client.State().state.CastToInt());
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli Connected"));
        }

        // What a side holds for a peer that reads nothing counts against
        // one bound, whether kept before the attach and queued at it, or
        // queued mid-session, from either side: 32 of the protocol's largest
        // packets, of which the ring took its size less one byte at once.
        // That many bytes more still fit, to the byte; one more ends the
        // link, which says why.
        TEST_F(ShMemTranspTest, KeptAndQueuedBytesCountAgainstOneBound)
        {
            struct Case
            {
                const char* name;
                bool serverSends;
                bool keptBeforeTheAttach;
            };
            const Case cases[] = {
                {"kept, then queued at the attach", true, true},
                {"server, mid-session", true, false},
                {"client, mid-session", false, false},
            };
            const std::string why = "FatalError more than " +
                                    std::to_string(MediaBridgeControl::c_mbcMaxInFlightBytes) +
                                    " bytes in flight to the peer";
            // Pieces of a ring's size: few of them, quick to make even under
            // a sanitizer.
            const ShMemArg arg = Arg(1024 * 1024, 1);
            const std::string largest = Payload(0, MbProtocol::c_maxPacketSize);
            std::size_t round = 0;
            std::map<std::string, std::size_t> overflows;
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.name);
                ++round;
                Side& sender = c.serverSends ? m_server : m_client;
                Side& receiver = c.serverSends ? m_client : m_server;
                const std::string senderTag = c.serverSends ? "srv" : "cli";
                const auto release = std::make_shared<Gate>();
                // Also on a failed assertion: the held thread must run to go.
                const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
                m_server.Create(arg, true);
                if (c.keptBeforeTheAttach)
                {
                    m_server.SendRepeated(largest, 32);
                    m_client.Create(arg, false, c_patientMs, release);
                    ASSERT_TRUE(m_board.WaitNotes("srv Connected", round));
                }
                else
                {
                    m_client.Create(arg, false);
                    ASSERT_TRUE(m_board.WaitNotes("srv Connected", round));
                    ASSERT_TRUE(m_board.WaitNotes("cli Connected", round));
                    receiver.Hold(release);
                    sender.SendRepeated(largest, 32);
                }
                sender.Send({Payload(1, arg.buff - 1)});
                EXPECT_EQ(TranspState::Connected, sender.State().state.CastToInt());
                sender.Send({"x"});
                ASSERT_TRUE(m_board.WaitNotes(senderTag + " " + why, ++overflows[senderTag]));
                EXPECT_EQ(TranspState::FatalError, sender.State().state.CastToInt());
                release->Open();
                m_server.Destroy();
                m_client.Destroy();
            }
        }

        TEST_F(ShMemTranspTest, ClientWithoutSegmentIsFatalErrorWithTheAttachFailure)
        {
            m_client.Create(Arg(), false);
            ASSERT_TRUE(m_board.WaitNotes("cli", 1));
            const std::string failure = "unable to attach to memory, name '" + m_key + "': ";
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre(StartsWith("cli FatalError " + failure)));
            TakeRecords();
            EXPECT_THAT(Records("cli"), ElementsAre(StartsWith("Info: Client "),
                                                    AllOf(StartsWith("Info: STATE state 'Error': " + failure),
                                                          HasSubstr(" >> FatalError " + failure))));
        }

        TEST_F(ShMemTranspTest, PeerGoneIsDisconnectedByHeaderValue)
        {
            Connect(Arg());
            m_client.Destroy();
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            const MbcTranspState state = m_server.State();
            EXPECT_EQ(TranspState::Disconnected, state.state.CastToInt());
            EXPECT_EQ(L"Disc by header value", state.text);
            TakeRecords();
            EXPECT_THAT(Records("srv"),
                        ElementsAre(StartsWith("Info: Server "), "Info: STATE state 'Connected' >> Connected",
                                    "Info: STATE state 'Disconnected': Disc by header value >> Disconnected Disc by "
                                    "header value"));
        }

        TEST_F(ShMemTranspTest, SilentPeerIsDisconnectedByTimeout)
        {
            m_server.Create(Arg(), true, MediaBridgeControl::c_shMemPeerTimeoutMs);
            m_client.Create(Arg(), false);
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
            ASSERT_TRUE(m_board.WaitNotes("cli Connected", 1));
            const auto release = std::make_shared<Gate>();
            m_client.Hold(release);
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            release->Open();
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected Disc timeout"));
            TakeRecords();
            EXPECT_THAT(Records("srv"),
                        ElementsAre(StartsWith("Info: Server "), "Info: STATE state 'Connected' >> Connected",
                                    "Info: STATE state 'Disconnected': Disc timeout >> Disconnected Disc timeout"));
        }

        // Both modes' sizes: the plug-in's and the other desktop application's.
        struct ChunkCase
        {
            std::uint32_t buff;
            std::uint32_t chunks;
            // Over the send-queue limit (buff * 8) on its own, under it once
            // the first chunks have filled the ring.
            std::size_t beyondQueueLimit;
        };

        void PrintTo(const ChunkCase& c, std::ostream* os)
        {
            *os << c.buff << "/" << c.chunks;
        }

        class ShMemTranspChunkTest : public ShMemTranspTest, public testing::WithParamInterface<ChunkCase>
        {
        };

        TEST_P(ShMemTranspChunkTest, PayloadsArriveWholeAndInOrderAcrossChunkBoundaries)
        {
            const ChunkCase& c = GetParam();
            Connect(Arg(c.buff, c.chunks));

            const std::string big = Payload(99, c.beyondQueueLimit);
            m_server.Send({big});
            ASSERT_TRUE(m_board.WaitReceived("cli", big.size()));
            EXPECT_TRUE(m_board.ReceivedBy("cli") == big);

            const std::size_t chunk = c.buff / c.chunks;
            std::string expected = big;
            std::vector<std::string> payloads;
            const std::size_t sizes[] = {1, chunk - 1, chunk, chunk + 1, 40000};
            for (std::size_t n = 0; n < std::size(sizes); ++n)
            {
                payloads.push_back(Payload(n, sizes[n]));
                expected += payloads.back();
            }
            m_server.Send(payloads);
            m_client.Send(payloads);
            ASSERT_TRUE(m_board.WaitReceived("cli", expected.size()));
            EXPECT_TRUE(m_board.ReceivedBy("cli") == expected);
            ASSERT_TRUE(m_board.WaitReceived("srv", expected.size() - big.size()));
            EXPECT_TRUE(m_board.ReceivedBy("srv") == expected.substr(big.size()));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
        }

        INSTANTIATE_TEST_SUITE_P(Modes, ShMemTranspChunkTest,
                                 testing::Values(ChunkCase{65536, 4, 560000}, ChunkCase{16384, 1, 140000}));

        TEST(ShMemTranspDeathTest, NoChunksIsFatal)
        {
            const std::string key = SharedMemTestKey("ShmD");
            ShMemArg arg;
            arg.name = key;
            arg.buff = 65536;
            arg.chunks = 0;
            EXPECT_DEATH(
                {
                    LogTestRoot root;
                    struct : MediaBridgeControl::IMbcTranspEvents
                    {
                        void OnStateChanged() override {}
                        void OnRecvData(const Utils::ByteArray&) override {}
                    } events;
                    ShMemTransp transp(root.R(), arg, events, true);
                },
                FatalText("m_arg.chunks > 0"));
        }
    }
}
