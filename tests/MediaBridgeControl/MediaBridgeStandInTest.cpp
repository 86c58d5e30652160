// The stand-in media bridge as the plug-in meets it: this process is the
// server side (the shared-memory control transport in server mode and the
// protocol object that sends requests), the stand-in a child started with the
// launcher's arguments in a directory of its own, sharing this process's
// temporary folder (the segment's key files lie there).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QSharedMemory>
#include <QString>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MbProtocol/MbProto.h"
#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/Log.h"
#include "QtSharedMemTransp/Segment.h"
#include "Support/BlockingCall.h"
#include "Support/ChildProgram.h"
#include "Support/DelayInitEnv.h"
#include "Support/NoteBoard.h"
#include "Support/Gate.h"
#include "Support/HoldMsgThread.h"
#include "Support/LogTestRoot.h"
#include "Support/ManualTimers.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace MediaBridgeStandInTests
{
    namespace
    {
        namespace fs = boost::filesystem;
        using MediaBridgeControl::MbcTranspState;
        using MediaBridgeControl::ShMemArg;
        using MediaBridgeControl::ShMemTransp;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::StartsWith;

        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // Peer time-outs of both ends where a test is not about them: a
        // machine that holds a process up must not end the link.
        const int c_patientMs = 60000;

        std::string ReadText(const fs::path& path)
        {
            std::ifstream in(path.string(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // What the server side hears, in arrival order: "srv <state text>"
        // and one note per response ("DevVolume ...", "Error ...", "burst ...").
        using Board = TestSupport::NoteBoard;

        // The plug-in's side on a message thread: the transport in server
        // mode and the requesting protocol object over it.
        class Server : private MediaBridgeControl::IMbcTranspEvents
        {
        public:
            using Proto = MbProtocol::MbProto<1, MediaBridgeControl::RequestList, MediaBridgeControl::RespList>;

            Server(Board& board, QmLogV2::Log& root)
                : m_board(board), m_log(root, "srv", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_thread(new iCore::MsgThread("srv", Platform::Thread::NormalPriority, true, 0))
            {
            }

            ~Server() override { Destroy(); }

            // peerTimeoutMs: the plug-in's own only where a test is about it.
            void Create(const std::string& key, int peerTimeoutMs = c_patientMs)
            {
                ShMemArg arg;
                arg.name = key;
                arg.buff = 65536;
                arg.chunks = 4;
                On([&]() {
                    m_proto = std::make_unique<Proto>(
                        false, m_log, [this](const Utils::ByteArray& bytes) { m_transp->SendData(bytes); },
                        [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
                    m_transp = std::make_unique<ShMemTransp>(
                        m_log, arg, static_cast<MediaBridgeControl::IMbcTranspEvents&>(*this), true, peerTimeoutMs);
                });
            }

            // Holds the thread (and so the transport's polls) until release
            // opens; returns once it is held.
            bool Hold(const std::shared_ptr<Gate>& release) { return TestSupport::HoldMsgThread(*m_thread, release); }

            // fn runs on the thread with the protocol object; all in one message.
            void Requests(const std::function<void(Proto&)>& fn)
            {
                On([&]() { fn(*m_proto); });
            }

            void SendRaw(const Utils::ByteArray& bytes)
            {
                On([&]() { m_transp->SendData(bytes); });
            }

            // Returns once everything queued on the thread so far has run.
            void Flush()
            {
                On([]() {});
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
                    On([this]() {
                        m_transp.reset();
                        m_proto.reset();
                    });
            }

        private:
            void On(const std::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

            void OnStateChanged() override
            {
                m_board.Note("srv " + Utils::WstringToUtf8(m_transp->GetState().ToString()));
            }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                try
                {
                    m_proto->PutData(data);
                }
                catch (const std::exception& e)
                {
                    m_board.Note(std::string("bad data ") + e.what());
                }
            }

            bool OnPacket(const MbProtocol::Packet& packet)
            {
                const MbProtocol::PackHeader& header = packet.Header();
                const std::string contexts = " [" + std::to_string(header.contextToDispatch) + "," +
                                             std::to_string(header.contextToReply) + "]";
                if (const auto volume = packet.As<MediaBridgeControl::DevVolume>())
                {
                    m_board.Note("DevVolume " + std::to_string(volume->m_deviceType) + " " +
                                 Utils::WstringToUtf8(volume->m_deviceName) + " " +
                                 std::to_string(volume->m_deviceVolume) + contexts);
                }
                else if (const auto error = packet.As<MediaBridgeControl::Error>())
                {
                    m_board.Note("Error " + Utils::WstringToUtf8(error->m_err) + contexts);
                }
                else if (const auto largest = packet.As<MediaBridgeControl::ClientEvent>();
                         largest && largest->m_sender == "largest")
                {
                    m_board.Note("largest payload " + std::to_string(packet.Payload().Size()));
                }
                else if (const auto event = packet.As<MediaBridgeControl::ClientEvent>())
                {
                    // Each piece whole: its index and one filler letter throughout.
                    const bool whole = event->m_data.size() == 2 && !event->m_data[1].empty() &&
                                       event->m_data[1].find_first_not_of(event->m_data[1][0]) == std::string::npos;
                    m_board.Note("burst " + event->m_sender + " " + (event->m_data.empty() ? "" : event->m_data[0]) +
                                 " " + (whole ? std::to_string(event->m_data[1].size()) : "broken") + " " +
                                 (whole ? std::string(1, event->m_data[1][0]) : ""));
                }
                else
                {
                    m_board.Note("other " + packet.CommandType());
                }
                return true;
            }

            Board& m_board;
            QmLogV2::Log m_log;
            std::unique_ptr<iCore::MsgThread> m_thread;
            std::unique_ptr<Proto> m_proto;        // the thread only
            std::unique_ptr<ShMemTransp> m_transp; // the thread only; dies before m_proto
        };

        // A DevVolume packet as the requesting side's header says (a response
        // or a command number a requester may not use, for bad ones).
        Utils::ByteArray VolumePacket(std::int8_t isRequest, std::int32_t cmd, MediaBridgeControl::DevVolume volume)
        {
            MbProtocol::PackHeader header;
            header.isRequest = isRequest;
            header.cmd = MbProtocol::CommandId(cmd);
            header.ver = 1;
            return MbProtocol::MakePacket(header, volume);
        }

        // Waits, within a safety limit, until the file has count lines that
        // begin with prefix (the stand-in flushes each one as it writes it).
        bool WaitFileLines(const fs::path& path, const std::string& prefix, std::size_t count)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;)
            {
                std::istringstream in(ReadText(path));
                std::size_t found = 0;
                for (std::string line; std::getline(in, line);)
                    found += line.rfind(prefix, 0) == 0 ? 1 : 0;
                if (found >= count)
                    return true;
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }

        MediaBridgeControl::DevVolume Volume(int type, const std::wstring& name, float volume)
        {
            MediaBridgeControl::DevVolume res;
            res.m_deviceType = type;
            res.m_deviceName = name;
            res.m_deviceVolume = volume;
            return res;
        }

        class MediaBridgeStandInTest : public testing::Test
        {
        protected:
            MediaBridgeStandInTest()
            {
                fs::create_directories(m_tmp);
                fs::create_directories(m_bridgeDir);
                if (const char* old = ::getenv("TMPDIR"))
                    m_oldTmp = std::string(old);
                ::setenv("TMPDIR", m_tmp.c_str(), 1);
            }

            ~MediaBridgeStandInTest() override
            {
                m_child.reset();
                m_server.Destroy();
                m_view.detach();
                SweepSharedMemKey(m_key);
                if (m_oldTmp)
                    ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
                else
                    ::unsetenv("TMPDIR");
            }

            void Behaviour(const std::string& line) { ScopedTempDir::WriteFile(m_bridgeDir / "media-bridge.behaviour", line); }

            // As the launcher does it: "Citrix", our process id, the segment,
            // in the bridge's directory, with the server's key folder as TMPDIR.
            void Start(const std::vector<std::string>& args)
            {
                const fs::path here = fs::current_path();
                fs::current_path(m_bridgeDir);
                std::vector<std::string> env{"LD_LIBRARY_PATH=/opt/example/lib",
                                             "SONVALE_MEDIA_BRIDGE_PEER_TIMEOUT_MS=" + std::to_string(c_patientMs)};
                const std::string keyDir = QtSharedMemTransp::KeyFileDir();
                if (!keyDir.empty())
                    env.push_back("TMPDIR=" + keyDir);
                m_child = std::make_unique<ChildProgram>(MEDIA_BRIDGE_PROGRAM, args, env, std::chrono::seconds(30));
                fs::current_path(here);
            }

            void StartAsLauncher(const std::string& segment)
            {
                Start({"Citrix", std::to_string(::getpid()), segment});
            }

            // The server first, then the stand-in; both connected.
            void Connect(int serverPeerTimeoutMs = c_patientMs)
            {
                m_server.Create(m_key, serverPeerTimeoutMs);
                ASSERT_TRUE(ViewSegment());
                StartAsLauncher(m_key);
                ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
                ASSERT_TRUE(m_child->WaitFor("state Connected"));
            }

            // Connected at the plug-in's own peer time-out, the stand-in
            // stops ticking (at once or after its flood) and the server
            // drops it.
            void ExpectItStopsTicking()
            {
                ASSERT_NO_FATAL_FAILURE(Connect(MediaBridgeControl::c_shMemPeerTimeoutMs));
                ASSERT_TRUE(m_child->WaitFor("stop ticking"));
                ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
                EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected Disc timeout"));
            }

            // The stand-in's log file: the name gets "_pid<pid>" added.
            std::string BridgeLog()
            {
                std::string res;
                for (const fs::directory_entry& entry : fs::directory_iterator(m_bridgeDir))
                {
                    if (entry.path().filename().string().rfind("media-bridge.log", 0) == 0)
                        res += ReadText(entry.path());
                }
                return res;
            }

            // The test's own mapping of the segment, made while the server
            // holds it: a segment that a side has let go cannot be attached
            // by key any more.
            bool ViewSegment()
            {
                if (m_view.isAttached())
                    return true;
                m_view.setNativeKey(QString::fromStdString(SharedMemKeyFile(m_key, QtSharedMemTransp::KeyFileDir())));
                return m_view.attach(QSharedMemory::ReadOnly);
            }

            std::uint32_t LinkState()
            {
                if (!ViewSegment())
                    return 0xFFFFFFFF;
                const auto* word = static_cast<const std::uint32_t*>(m_view.constData()) + 5;
                return __atomic_load_n(word, __ATOMIC_ACQUIRE);
            }

            ScopedTempDir m_dir;
            const fs::path m_tmp = m_dir.Path() / "tmp";
            const fs::path m_bridgeDir = m_dir.Path() / "plugin";
            boost::optional<std::string> m_oldTmp;
            const std::string m_key = SharedMemTestKey("SpAppShMem");
            LogTestRoot m_root;
            Board m_board;
            Server m_server{m_board, m_root.R()};
            std::unique_ptr<ChildProgram> m_child;
            QSharedMemory m_view; // keyed once the server has made its segment
        };

        TEST_F(MediaBridgeStandInTest, RefusesAnyOtherCommandLine)
        {
            const std::vector<std::vector<std::string>> cases = {
                {},
                {"Citrix", "12"},
                {"Citrix", "12", "SpAppShMem1", "extra"},
                {"VMware", "12", "SpAppShMem1"},
                {"Citrix", "12a", "SpAppShMem1"},
                {"Citrix", "-12", "SpAppShMem1"},
                {"Citrix", "", "SpAppShMem1"},
                {"Citrix", "12", ""},
            };
            for (const auto& args : cases)
            {
                SCOPED_TRACE(testing::PrintToString(args));
                Start(args);
                EXPECT_EQ(2, m_child->Wait());
                EXPECT_THAT(m_child->Lines(), ElementsAre("usage: MediaBridge Citrix <plug-in pid> <segment name>"));
            }
            EXPECT_FALSE(fs::exists(m_bridgeDir / "media-bridge.record"));
        }

        TEST_F(MediaBridgeStandInTest, EchoAnswersEachRequestAndEndsWithTheLink)
        {
            Connect();
            m_server.Requests([](Server::Proto& proto) {
                proto.Send(1, 2, Volume(3, L"Speakers", 0.5f));
                proto.Send(1, 4, MediaBridgeControl::StreamStopData());
                proto.Send(1, 5, MediaBridgeControl::GlobalState());
            });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            ASSERT_TRUE(m_board.WaitNotes("Error", 2));
            EXPECT_THAT(m_board.Notes(""),
                        ElementsAre("srv Connected", "DevVolume 3 Speakers 0.500000 [0,0]",
                                    "Error Unsupported request StreamStopData [0,0]",
                                    "Error Unsupported request GlobalState [0,0]"));

            const std::string record = ReadText(m_bridgeDir / "media-bridge.record");
            EXPECT_EQ("argv[0]=" + std::string(MEDIA_BRIDGE_PROGRAM) + "\nargv[1]=Citrix\nargv[2]=" +
                          std::to_string(::getpid()) + "\nargv[3]=" + m_key + "\ncwd=" +
                          fs::canonical(m_bridgeDir).string() + "\nLD_LIBRARY_PATH=/opt/example/lib\n",
                      record);

            m_server.Destroy();
            EXPECT_EQ(0, m_child->Wait());
            EXPECT_THAT(m_child->Lines(),
                        ElementsAre("state Connected", "state Disconnected Disc by header value", "exit 0"));
        }

        // The server's polls run on a clock the test moves: the server looks
        // at the segment only when the test says, so it cannot give up a
        // stand-in that a loaded machine holds up.
        class MediaBridgeStandInClockTest : protected TestSupport::ManualClockFirst, public MediaBridgeStandInTest
        {
        protected:
            // More than the transport's poll period: a poll or two a step.
            static constexpr Platform::dword c_pollStepMs = 100;

            // Polls the server, each poll run before the next, until cond holds
            // (false after a safety limit).
            bool PollServerUntil(const std::function<bool()>& cond)
            {
                return TestSupport::PollUntil([&]() {
                    if (cond())
                        return true;
                    m_clock.Advance(c_pollStepMs);
                    m_server.Flush();
                    return false;
                });
            }

            // The stand-in reads the server's ring only once it has seen the
            // server's tick move; the server, not polled, ticks no more: the
            // test moves the tick for it.
            bool TickForTheServer()
            {
                QSharedMemory segment;
                segment.setNativeKey(QString::fromStdString(SharedMemKeyFile(m_key, QtSharedMemTransp::KeyFileDir())));
                if (!segment.attach(QSharedMemory::ReadWrite))
                    return false;
                auto* base = static_cast<std::uint8_t*>(segment.data());
                QtSharedMemTransp::Segment::StoreWord(
                    base, QtSharedMemTransp::Segment::c_serverTickOffset,
                    QtSharedMemTransp::Segment::LoadWord(base, QtSharedMemTransp::Segment::c_serverTickOffset) + 1);
                return true;
            }
        };

        // The answers written before the exit arrive; nothing written to the
        // segment says the stand-in left, so the server gives it up at its
        // peer time-out.
        TEST_F(MediaBridgeStandInClockTest, ExitAfterTwoAnswersLeavesTheServerToItsTimeout)
        {
            Behaviour("exit-after 2\n");
            m_server.Create(m_key, MediaBridgeControl::c_shMemPeerTimeoutMs);
            ASSERT_TRUE(ViewSegment());
            StartAsLauncher(m_key);
            ASSERT_TRUE(PollServerUntil(
                [this]() { return m_server.State().state.CastToInt() == MediaBridgeControl::TranspState::Connected; }));
            ASSERT_TRUE(TickForTheServer());
            m_server.Requests([](Server::Proto& proto) {
                proto.Send(0, 1, Volume(1, L"a", 0.25f));
                proto.Send(0, 2, Volume(2, L"b", 0.75f));
                proto.Send(0, 3, Volume(3, L"c", 1.0f));
            });
            EXPECT_EQ(0, m_child->Wait());
            ASSERT_TRUE(PollServerUntil([this]() { return !m_board.Notes("srv Disconnected").empty(); }));
            EXPECT_THAT(m_board.Notes("DevVolume"),
                        ElementsAre("DevVolume 1 a 0.250000 [0,0]", "DevVolume 2 b 0.750000 [0,0]"));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected Disc timeout"));
        }

        TEST_F(MediaBridgeStandInTest, DisconnectBehaviourWritesTheLinkStateAndStaysAlive)
        {
            Behaviour("disconnect");
            Connect();
            m_server.Requests([](Server::Proto& proto) { proto.Send(0, 1, Volume(1, L"a", 0.25f)); });
            ASSERT_TRUE(m_child->WaitFor("staying"));
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            // The answer may be left unread: a poll that sees the link state
            // reads nothing more.
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected Disc by header value"));
            EXPECT_EQ(2u, LinkState());
            // Still running: nothing the destruction queued ended it before
            // the message after it.
            EXPECT_THAT(m_child->Lines(), ElementsAre("state Connected", "transport destroyed", "staying"));
        }

        TEST_F(MediaBridgeStandInTest, NeverAttachLeavesTheServerWaiting)
        {
            Behaviour("never-attach");
            m_server.Create(m_key);
            StartAsLauncher(m_key);
            EXPECT_EQ(0, m_child->Wait());
            EXPECT_THAT(m_child->Lines(), ElementsAre("not attaching", "exit 0"));
            EXPECT_EQ(0u, LinkState());
            const MbcTranspState state = m_server.State();
            EXPECT_EQ(MediaBridgeControl::TranspState::FatalError, state.state.CastToInt());
            EXPECT_EQ(L"", state.text);
            EXPECT_THAT(m_board.Notes(""), ElementsAre());
        }

        // With a count, only the folder's first starts keep away: the first
        // media bridge ends before it attaches, the next one answers.
        TEST_F(MediaBridgeStandInTest, NeverAttachWithACountKeepsAwayOnlyInTheFirstStarts)
        {
            Behaviour("never-attach 1");
            m_server.Create(m_key);
            ASSERT_TRUE(ViewSegment());
            StartAsLauncher(m_key);
            EXPECT_EQ(0, m_child->Wait());
            EXPECT_THAT(m_child->Lines(), ElementsAre("not attaching", "exit 0"));
            EXPECT_EQ(0u, LinkState());

            StartAsLauncher(m_key);
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
            m_server.Requests([](Server::Proto& proto) { proto.Send(0, 1, Volume(1, L"a", 0.25f)); });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            EXPECT_THAT(m_child->Lines(), ElementsAre("state Connected"));
        }

        TEST_F(MediaBridgeStandInTest, StopTickingGivesTheServerItsTimeout)
        {
            Behaviour("stop-ticking");
            ASSERT_NO_FATAL_FAILURE(ExpectItStopsTicking());
        }

        // The whole burst is sent, most of it queued in the stand-in, before
        // the server's first poll even sees the attach: nothing of it may
        // depend on the server's poll keeping up.
        TEST_F(MediaBridgeStandInTest, BurstArrivesWholeAndInOrderFromAServerThatPollsLate)
        {
            const std::size_t c_bytes = 300001;
            const std::size_t pieces = (c_bytes + 7999) / 8000;
            Behaviour("burst " + std::to_string(c_bytes));
            m_server.Create(m_key);
            const auto release = std::make_shared<Gate>();
            // Also on a failed assertion: the server's thread must run to go.
            const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
            ASSERT_TRUE(m_server.Hold(release));
            StartAsLauncher(m_key);
            ASSERT_TRUE(m_child->WaitFor("state Connected"));
            ASSERT_TRUE(WaitFileLines(m_bridgeDir / "media-bridge.payloads", "out ", pieces));
            release->Open();

            ASSERT_TRUE(m_board.WaitNotes("burst", pieces));
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < pieces; ++i)
            {
                const std::size_t size = i + 1 < pieces ? 8000 : c_bytes - 8000 * (pieces - 1);
                expected.push_back("burst burst " + std::to_string(i) + " " + std::to_string(size) + " " +
                                   std::string(1, static_cast<char>('a' + i % 26)));
            }
            EXPECT_EQ(expected, m_board.Notes("burst"));
            // Then it answers as ever.
            m_server.Requests([](Server::Proto& proto) { proto.Send(0, 7, Volume(0, L"x", 0.0f)); });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected"));
        }

        // A media side that writes on and on: numbered events of the given
        // size, one a period, while it still answers requests.
        TEST_F(MediaBridgeStandInTest, FloodSendsNumberedEventsOnAndOnAndStillAnswers)
        {
            Behaviour("flood 3000 5");
            Connect();
            ASSERT_TRUE(m_board.WaitNotes("burst", 5));
            m_server.Requests([](Server::Proto& proto) { proto.Send(0, 7, Volume(0, L"x", 0.0f)); });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            const std::vector<std::string> events = m_board.Notes("burst");
            ASSERT_GE(events.size(), 5u);
            for (std::size_t i = 0; i < events.size(); ++i)
                EXPECT_EQ("burst burst " + std::to_string(i) + " 3000 " + std::string(1, char('a' + i % 26)),
                          events[i]);
        }

        // With a count it floods that many events, then stops ticking.
        TEST_F(MediaBridgeStandInTest, FloodWithACountStopsTickingAfterIt)
        {
            Behaviour("flood 3000 5 4");
            ASSERT_NO_FATAL_FAILURE(ExpectItStopsTicking());
            EXPECT_EQ(4u, m_board.Notes("burst").size());
        }

        // The largest event goes before the answer of the request that asked
        // for it, and the stand-in answers on as ever.
        TEST_F(MediaBridgeStandInTest, LargestAnswerSendsTheLargestPacketBeforeTheAnswer)
        {
            Behaviour("largest-answer");
            Connect();
            m_server.Requests([](Server::Proto& proto) {
                MediaBridgeControl::SpkMp3Binary ring;
                ring.m_data = Utils::ByteArray(std::string(1000, 'r'));
                proto.Send(0, 1, ring);
                proto.Send(0, 2, Volume(1, L"a", 0.25f));
            });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            EXPECT_THAT(m_board.Notes(""),
                        ElementsAre("srv Connected",
                                    "largest payload " + std::to_string(MbProtocol::c_maxPayloadSize),
                                    "Error Unsupported request SpkMp3Binary [0,0]", "DevVolume 1 a 0.250000 [0,0]"));
        }

        // The stand-in attaches only once the file is made; nothing it writes
        // before then reaches the segment.
        TEST_F(MediaBridgeStandInTest, LateAttachWaitsForTheFile)
        {
            Behaviour("late-attach");
            m_server.Create(m_key);
            StartAsLauncher(m_key);
            ASSERT_TRUE(m_child->WaitFor("waiting to attach"));
            EXPECT_EQ(0u, LinkState());
            ScopedTempDir::WriteFile(m_bridgeDir / "media-bridge.attach", "");
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
            m_server.Requests([](Server::Proto& proto) { proto.Send(0, 1, Volume(1, L"a", 0.25f)); });
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            EXPECT_THAT(m_child->Lines(), ElementsAre("waiting to attach", "state Connected"));
        }

        struct BadPacketCase
        {
            const char* name;
            std::function<Utils::ByteArray()> bytes;
            const char* error;
        };

        void PrintTo(const BadPacketCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        class MediaBridgeBadPacketTest : public MediaBridgeStandInTest, public testing::WithParamInterface<BadPacketCase>
        {
        };

        // The stand-in goes on after the bad bytes as a media engine would:
        // it ends because its client's transport ends the link, and the
        // request right behind the bad bytes is never answered.
        TEST_P(MediaBridgeBadPacketTest, ProtocolErrorEndsTheLinkWithAnErrorExit)
        {
            Connect();
            Utils::ByteArray bytes = GetParam().bytes();
            const Utils::ByteArray request = VolumePacket(1, 9, Volume(1, L"behind", 0.5f));
            bytes.Append(request.Data(), request.Size(), true);
            m_server.SendRaw(bytes);
            EXPECT_EQ(3, m_child->Wait());
            EXPECT_THAT(m_child->Lines(), ElementsAre("state Connected", "protocol error",
                                                      "state Disconnected Disconnected by user", "exit 3"));
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected Disc by header value"));
            EXPECT_THAT(m_board.Notes("DevVolume"), ElementsAre());
            EXPECT_THAT(BridgeLog(), HasSubstr(GetParam().error));
        }

        INSTANTIATE_TEST_SUITE_P(
            Packets, MediaBridgeBadPacketTest,
            testing::Values(
                BadPacketCase{"HeaderCrc", []() { return Utils::ByteArray(25, 0, 25); }, "CRC code mismatch"},
                BadPacketCase{"ResponseAsRequest", []() { return VolumePacket(0, 9, Volume(0, L"", 0)); },
                              "Bad incoming packet"}),
            [](const testing::TestParamInfo<BadPacketCase>& param) { return std::string(param.param.name); });

        // A newer requester's command: dropped, and the link goes on.
        TEST_F(MediaBridgeStandInTest, UnknownCommandIsDroppedAndTheRequestBehindItAnswered)
        {
            Connect();
            Utils::ByteArray bytes = VolumePacket(1, 14, Volume(0, L"new", 0));
            const Utils::ByteArray request = VolumePacket(1, 9, Volume(1, L"behind", 0.5f));
            bytes.Append(request.Data(), request.Size(), true);
            m_server.SendRaw(bytes);
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            EXPECT_THAT(m_board.Notes("DevVolume"), ElementsAre("DevVolume 1 behind 0.500000 [0,0]"));

            m_server.Destroy();
            EXPECT_EQ(0, m_child->Wait());
            EXPECT_THAT(m_child->Lines(),
                        ElementsAre("state Connected", "state Disconnected Disc by header value", "exit 0"));
            EXPECT_THAT(BridgeLog(), HasSubstr("Unhandled packet: PACKET req cmd = 14 contextToDispatch = 0 "));
        }

        TEST_F(MediaBridgeStandInTest, MissingSegmentEndsWithAttachFailure)
        {
            StartAsLauncher(m_key);
            EXPECT_EQ(1, m_child->Wait());
            const std::vector<std::string> lines = m_child->Lines();
            ASSERT_EQ(2u, lines.size());
            EXPECT_THAT(lines[0], StartsWith("state FatalError unable to attach to memory, name '" + m_key + "'"));
            EXPECT_EQ("exit 1", lines[1]);
        }
    }
}
