/*
 * Drives an IMbcClient on its owner thread and judges it by three traces: the notes its user
 * leaves on a NoteBoard, the records in a test log, and the bytes or packets that reach the peer.
 * A fixture creates the client from a transport factory; a test then connects a peer, lets it send
 * requests and waits for notes, because the callbacks run on the owner thread and not on the
 * test's own. Creating, calling and destroying the client all go through OwnerThread::Run, which
 * returns when the work is done. The parameterized suites run one scenario over TCP and shared
 * memory, where a far end with a thread of its own plays the requesting side.
 */
#include "MediaBridgeControl/MbcClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "MbProtocol/MbProto.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/MbcTcpTransp.h"
#include "MediaBridgeControl/NetHandOver.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogDirections.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmNet/NetTestSupport.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Support/NoteBoard.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// The client on an owner thread over real transports: a TCP server transport
// with a plain socket as the peer (bytes checked with the tests' own header
// encoder), and the TCP and shared-memory transport pairs with a requesting
// protocol object at the far end. A small double stands in for the
// transport only where a test must script its events.

namespace MbcClientTests
{
    namespace
    {
        using namespace MediaBridgeControl;
        using MbProtoTest::Bytes;
        using MbProtoTest::WireHeader;
        using QmNet::HostAddr;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::StartsWith;

        // The test framework takes ownership of the environment, so nothing here deletes it.
        // Initialising a constant at namespace scope registers it before the tests are run.
        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // Log texts, state texts and device names are wide while notes and expectations are
        // narrow, so they are brought to UTF-8 before they are joined or compared.
        std::string Narrow(const std::wstring& text)
        {
            return Utils::WstringToUtf8(text);
        }

        // Copies by range and not up to a terminator, so zero bytes inside a packet survive the
        // comparison with what a socket read.
        std::string AsText(const Bytes& bytes)
        {
            return std::string(bytes.begin(), bytes.end());
        }

        DevVolume Volume(int type, const std::wstring& name, float volume)
        {
            DevVolume res;
            res.m_deviceType = type;
            res.m_deviceName = name;
            res.m_deviceVolume = volume;
            return res;
        }

        // A request as the far end writes it: isRequest 1, the command's
        // place in RequestList, contexts 0, version 1.
        template <class T>
        Bytes Request(std::int32_t cmd, const T& record)
        {
            // Nothing here checks that the number fits the record type, so the caller has to pair
            // them: 1 goes with StreamStopData, 3 with DtmfData and 9 with DevVolume.
            return MbProtoTest::EncodeRecord(WireHeader{1, cmd, 0, 0, 1}, record);
        }

        StreamStopData StopData(const std::string& name)
        {
            StreamStopData res;
            res.m_name = name;
            return res;
        }

        // The user: notes "state <GetState text>" and one note per request.
        class User : public IMbcClientEvents
        {
        public:
            // The board is held by reference and has to outlive the user; the fixture declares it
            // first for that reason.
            explicit User(TestSupport::NoteBoard& board) : m_board(board) {}

            // Set when CreateClient has returned. A state callback from inside CreateClient would
            // find null here, so the client's first report has to come later, as a task of its own
            // on the owner thread.
            IMbcClient* client = nullptr;                     // owner thread
            // Optional hook that lets a test answer or throw from inside the callback; while it is
            // empty a DevVolume is just noted.
            std::function<void(const DevVolume&)> onVolume;  // owner thread

        private:
            // The event carries no state, so the note shows what the client reports at the moment
            // of the call.
            void OnStateChanged() override { m_board.Note("state " + Narrow(client->GetState().ToString())); }
            void OnStreamStartData(const StreamStartData&) override { m_board.Note("StreamStartData"); }
            void OnStreamStopData(const StreamStopData& d) override { m_board.Note("StreamStopData " + d.m_name); }
            void OnGlobalState(const GlobalState&) override { m_board.Note("GlobalState"); }
            void OnDtmfData(const DtmfData&) override { m_board.Note("DtmfData"); }
            void OnDtmfPlayer(const DtmfPlayer&) override { m_board.Note("DtmfPlayer"); }
            void OnDtmfDetector(const DtmfDetector&) override { m_board.Note("DtmfDetector"); }
            void OnSetAudioDeviceRequest(const SetAudioDeviceRequest&) override { m_board.Note("SetAudioDeviceRequest"); }
            void OnSetSpkDigitalLevel(const SetSpkDigitalLevel&) override { m_board.Note("SetSpkDigitalLevel"); }
            void OnSetMicDigitalLevel(const SetMicDigitalLevel&) override { m_board.Note("SetMicDigitalLevel"); }

            void OnDevVolume(const DevVolume& d) override
            {
                // Noted before the hook runs, so the note is there even when the hook throws.
                m_board.Note("DevVolume " + Narrow(d.m_deviceName));
                if (onVolume)
                    onVolume(d);
            }

            void OnMicLevelTrackingEnable(const MicLevelTrackingEnable&) override { m_board.Note("MicLevelTrackingEnable"); }
            void OnAgcCtrl(const AgcCtrl&) override { m_board.Note("AgcCtrl"); }
            void OnTestAudioDev(const TestAudioDev&) override { m_board.Note("TestAudioDev"); }
            void OnSpkMp3Binary(const SpkMp3Binary&) override { m_board.Note("SpkMp3Binary"); }

            TestSupport::NoteBoard& m_board;
        };

        // Stands in for a transport where a test scripts the events itself.
        class ScriptedTransp : public IMbcTransp
        {
        public:
            // Keeps a reference to the client's event sink, so a test may raise events only while
            // the client is alive, and only on the owner thread.
            explicit ScriptedTransp(const MbcTranspCtorParams& params) : events(params.events) {}

            void SendData(const Utils::ByteArray& data) override { sent.push_back(data); }
            // A test has to set the field before it calls events.OnStateChanged(), because the
            // client learns the new state by asking for it here.
            MbcTranspState GetState() const override { return state; }
            // Records the request and leaves the state alone. That keeps the client's wish to stop
            // apart from the transport's report that the link is down, so a test can act between
            // the two.
            void Disconnect(bool restart) override { disconnects.push_back(restart); }

            IMbcTranspEvents& events;
            MbcTranspState state;
            std::vector<Utils::ByteArray> sent;
            std::vector<bool> disconnects;
        };

        // Holds one client with its user, log and owner thread. The Make functions differ in the
        // transport the client gets; the other helpers let the test thread wait for notes or look
        // at records without touching the client itself.
        class MbcClientTest : public testing::Test
        {
        protected:
            ~MbcClientTest() override
            {
                // The client has to die on the thread it lives on. A derived fixture may already
                // have reset it, and then this resets an empty pointer.
                m_owner.Run([this]() { m_client.reset(); });
            }

            // The creation and the setting of m_user.client are one task, so nothing the client
            // has posted to the owner thread can run in between and meet a null client.
            void Make(const MbcTranspFactory& factory)
            {
                m_owner.Run([&]() {
                    m_client = CreateClient(m_root.R(), m_user, nullptr, factory);
                    m_user.client = m_client.get();
                });
            }

            // The client over a TCP server transport on the loopback; a
            // plain socket connects as the peer.
            void MakeOverTcpServer()
            {
                // Port 0 lets the system choose a free port, which keeps parallel test runs apart.
                // The address really bound is written to m_bound, and as Make waits for the
                // factory, it is filled in when this returns.
                Make([this](const MbcTranspCtorParams& params) {
                    return CreateTcpServerTransp(params.log, 0, params.events, &m_bound);
                });
            }

            // Returns when the client has reported the new connection, so a test can use the
            // client or the socket at once. The checks are EXPECT because ASSERT cannot be used in
            // a function that returns a value.
            RawNet::Fd ConnectPeer()
            {
                // Counted before connecting, so that an earlier connection's note is not taken for
                // this one: with one note already there, the wait is for the second. Counting
                // afterwards could include the new note and wait for one that does not come.
                const std::size_t before = m_board.Notes("state Connected").size();
                RawNet::Fd peer = RawNet::TcpConnect("127.0.0.1", m_bound.Port());
                EXPECT_TRUE(peer.Valid());
                EXPECT_TRUE(m_board.WaitNotes("state Connected", before + 1));
                return peer;
            }

            // The client owns the transport; the returned pointer is for scripting it and is good
            // until the client is reset.
            ScriptedTransp* MakeScripted()
            {
                ScriptedTransp* transp = nullptr;
                Make([&transp](const MbcTranspCtorParams& params) {
                    auto res = std::make_unique<ScriptedTransp>(params);
                    transp = res.get();
                    return res;
                });
                return transp;
            }

            // Waits until fn has run, so fn may capture locals by reference. An empty fn serves as
            // a barrier that gives tasks already posted their turn.
            void On(const std::function<void()>& fn) { m_owner.Run(fn); }

            // "<tag>: <text>" of the records taken so far of the log node at
            // path ("R.Client" is the client's own), or of every node under
            // it with subtree.
            std::vector<std::string> Records(const std::string& path = "R.Client", bool subtree = false)
            {
                // Taken records are kept in m_records, so a later call with another path or text
                // still finds what an earlier call has taken from the log.
                for (QmLogV2::LogRecord& record : m_root.Take())
                    m_records.push_back(record);
                std::vector<std::string> res;
                for (const QmLogV2::LogRecord& record : m_records)
                {
                    // The subtree match is a plain text prefix: "R.Client.proto" takes that node
                    // and "R.Client.proto.x", and would take "R.Client.protocol" too, since no dot
                    // is asked for.
                    const bool match = subtree ? record.Path().rfind(path, 0) == 0 : record.Path() == path;
                    // LogInfo records are left out, so that the exact lists in the tests hold just
                    // the records about the client's behaviour.
                    if (match && record.Tag() != "LogInfo")
                        res.push_back(record.Tag() + ": " + Narrow(record.Text()));
                }
                return res;
            }

            // Searches the joined "<tag>: <text>", so a text such as "Error: " picks records by
            // their tag, and "MbcCmd: DoSend " by tag and beginning of text together.
            std::vector<std::string> RecordsWith(const std::string& text, const std::string& path = "R.Client",
                                                 bool subtree = false)
            {
                std::vector<std::string> res;
                for (const std::string& record : Records(path, subtree))
                {
                    if (record.find(text) != std::string::npos)
                        res.push_back(record);
                }
                return res;
            }

            LogTestRoot m_root;
            std::vector<QmLogV2::LogRecord> m_records;
            TestSupport::NoteBoard m_board;
            User m_user{m_board};
            // Declared after the log, board and user: members go in reverse order, so the thread
            // object is destroyed while the things its callbacks write to still exist.
            OwnerThread m_owner;
            std::unique_ptr<IMbcClient> m_client; // owner thread
            // Filled in when a TCP server transport is created, here or at a far end; has no
            // meaning for shared memory.
            HostAddr m_bound;
        };

        TEST_F(MbcClientTest, WithoutTransportTheUserHearsOnceAfterTheReturnAndSendsAreRefused)
        {
            // A count the empty board cannot give, so the check below also fails if the task never
            // reached its last line.
            std::size_t notesAtReturn = 99;
            On([&]() {
                m_client = CreateClient(m_root.R(), m_user, nullptr,
                                        [](const MbcTranspCtorParams&) { return std::unique_ptr<IMbcTransp>(); });
                m_user.client = m_client.get();
                // Read inside the task that creates the client. A report made directly from
                // CreateClient would already be counted here, while a posted one has to wait until
                // this task ends.
                notesAtReturn = m_board.Notes("").size();
            });
            // Gives the posted report its turn before the board is read.
            On([]() {});
            EXPECT_EQ(0u, notesAtReturn);
            EXPECT_THAT(m_board.Notes(""), ElementsAre("state FatalError Transport is null"));

            // Both calls have to be harmless without a transport. The list below is exact, so it
            // also shows that StopTransport adds no warning or error of its own.
            On([this]() {
                m_client->SendError(Error());
                m_client->StopTransport();
            });
            EXPECT_THAT(Records(), ElementsAre("Warning: Transport is null",
                                               "Error: 'SendError' is ignored due to empty protocol"));
        }

        // Holds the thread that writes a record with the given text until
        // release opens (once); held opens when it is held. A formatter of a
        // direction of its own: it runs inside the record's write.
        class HoldAtRecord : public QmLogV2::IFormatter
        {
        public:
            HoldAtRecord(const std::wstring& text, const std::shared_ptr<Gate>& held,
                         const std::shared_ptr<Gate>& release)
                : m_text(text), m_held(held), m_release(release)
            {
            }

            // The empty result goes to a DevNull output; the formatter is there for its place
            // inside the write, not for its text.
            std::wstring Format(const QmLogV2::LogRecord& record) const override
            {
                if (!m_done && record.Text() == m_text)
                {
                    m_done = true;
                    // Has to open before the wait: the test opens release only after it has seen
                    // held, so in the other order both threads would wait for each other.
                    m_held->Open();
                    m_release->WaitOpen();
                }
                return std::wstring();
            }

            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }

        private:
            const std::wstring m_text;
            const std::shared_ptr<Gate> m_held;
            const std::shared_ptr<Gate> m_release;
            // Mutable because Format is const. Set before the wait, so a later record with the
            // same text passes through.
            mutable bool m_done = false; // under the log root's mutex
        };

        // The worst order the network thread can give: the peer writes its
        // requests right after connecting, and they are read and handed to
        // the owner thread while it is still taking the connection (held
        // where the server takes it, the accepted socket already reading).
        // They reach the client behind its Connected all the same, none
        // dropped: the owner runs its own posts (the connection's Connected
        // and the server's relay of it) before what other threads handed it,
        // and the server posts the data behind them.
        TEST_F(MbcClientTest, RequestsReachTheirHandlersInOrderAndAreLoggedUnderTheCommandTag)
        {
            // Sets each bit of the mask, so that no record the test looks for is held back by its
            // level.
            m_root.R().SetLevel(~QmLogV2::LogLevelMask(0), true);
            MakeOverTcpServer();
            // Looked up while the listener is the one socket on this port. The accepted socket
            // will have the same local port, and this descriptor is what tells them apart further
            // down.
            const int listenerFd = RawNet::FindOwnSocket(m_bound.Port());
            ASSERT_GE(listenerFd, 0);
            // Shared ownership, because the formatter that holds the gates stays in the fixture's
            // log root after the test body and its locals are gone.
            const auto held = std::make_shared<Gate>();
            const auto release = std::make_shared<Gate>();
            // Also on a failed assertion: the fixture needs the thread.
            const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
            // Has to be in place before the peer connects, or the record that stops the owner
            // thread could already have been written.
            m_root.Root().ChangeDirections([&](QmLogV2::LogDirections& dirs) {
                dirs.Add(QmLogV2::LogDirections::Direction(
                    "hold", boost::make_shared<HoldAtRecord>(L"incoming connected!", held, release),
                    boost::make_shared<QmLogV2::DevNull>()));
            });

            // ConnectPeer cannot be used here: it waits for "state Connected", which the held
            // owner thread cannot report until release opens.
            RawNet::Fd peer = RawNet::TcpConnect("127.0.0.1", m_bound.Port());
            ASSERT_TRUE(peer.Valid());
            // The three requests leave in one write. Their numbers, 1, 9 and 3, are not in
            // ascending order, so the notes below can match only if the client keeps the order of
            // the stream.
            ASSERT_TRUE(RawNet::WriteAll(
                peer.Get(), AsText(MbProtoTest::Concat({Request(1, StopData("call-1")),
                                                        Request(9, Volume(1, L"Mic", 0.5f)),
                                                        Request(3, DtmfData())}))));
            // From here on the owner thread stands inside the write of the record and cannot take
            // the connection any further.
            ASSERT_TRUE(held->WaitOpen());
            // Passing the listener's descriptor excludes it from the search, which leaves the
            // accepted socket.
            const int acceptedFd = RawNet::FindOwnSocket(m_bound.Port(), listenerFd);
            ASSERT_GE(acceptedFd, 0);
            // These two waits make the awkward order certain and not a matter of luck: the
            // requests are read and handed over while the owner thread is still held. Opening
            // release earlier would let Connected be reported before any data was there.
            ASSERT_TRUE(NetHandOver::WaitRead(peer.Get(), acceptedFd));
            ASSERT_TRUE(NetHandOver::WaitHandedOver());
            release->Open();

            // DtmfData is the last request written, so its note means that the two before it have
            // been dispatched or lost, and the full list can be compared.
            ASSERT_TRUE(m_board.WaitNotes("DtmfData", 1));
            EXPECT_THAT(m_board.Notes(""), ElementsAre("state Connected", "StreamStopData call-1", "DevVolume Mic",
                                                       "DtmfData"));
            // The client warns with this text when data comes while it has no protocol object,
            // which is what would happen if the data overtook Connected.
            EXPECT_THAT(RecordsWith("ignore data"), ElementsAre());
            const std::vector<std::string> got = RecordsWith("MbcCmd: got cmd ");
            // The size is asserted first because the lines below index the list. The first two
            // records are told apart by their contents; the default DtmfData has no text to look
            // for and is just counted.
            ASSERT_EQ(3u, got.size());
            EXPECT_THAT(got[0], HasSubstr("call-1"));
            EXPECT_THAT(got[1], HasSubstr("Mic"));
        }

        TEST_F(MbcClientTest, ResponsesGoOutAsTheirHeaderAndPayloadSay)
        {
            m_root.R().SetLevel(~QmLogV2::LogLevelMask(0), true);
            MakeOverTcpServer();
            RawNet::Fd peer = ConnectPeer();

            // The expected packet is a response, so isRequest is 0 and 5 is the command's place in
            // the response list. Its two payload bytes are written out by hand, which checks the
            // payload without the record encoder; the second is the argument 7.
            On([this]() { m_client->SendMicTracking(7); });
            Bytes tracking = MbProtoTest::EncodeHeader(WireHeader{0, 5, 0, 0, 1}, 2);
            tracking.push_back(0x03);
            tracking.push_back(0x07);
            // Reads exactly the packet's length, so the next read starts at the first byte of the
            // error packet.
            EXPECT_EQ(AsText(tracking), RawNet::ReadBytes(peer.Get(), tracking.size()));

            Error error;
            error.m_err = L"no device";
            On([&]() { m_client->SendError(error); });
            // The same header with 0 as the command's place, which belongs to Error.
            const Bytes errorPacket = MbProtoTest::EncodeRecord(WireHeader{0, 0, 0, 0, 1}, error);
            EXPECT_EQ(AsText(errorPacket), RawNet::ReadBytes(peer.Get(), errorPacket.size()));

            const std::vector<std::string> doSend = RecordsWith("MbcCmd: DoSend ");
            ASSERT_EQ(2u, doSend.size());
            EXPECT_THAT(doSend[0], StartsWith("MbcCmd: DoSend SendMicTracking Body: "));
            EXPECT_THAT(doSend[1], StartsWith("MbcCmd: DoSend SendError Body: "));
            // The non-traceable tracking has no per-packet record of the protocol object.
            const std::vector<std::string> sending = RecordsWith("Sending ", "R.Client.proto", true);
            ASSERT_EQ(1u, sending.size()) << testing::PrintToString(sending);
            // Command 0 is the place of Error, so the one record belongs to SendError; a record
            // for the tracking would show 5.
            EXPECT_THAT(sending[0], HasSubstr("cmd = 0"));
        }

        TEST_F(MbcClientTest, HalfAPacketDiesWithItsConnectionAndTheNextOneStartsClean)
        {
            MakeOverTcpServer();
            const Bytes request = Request(1, StopData("whole"));
            {
                // The inner block closes this socket at its end, which is what makes the client
                // report Disconnected.
                RawNet::Fd first = ConnectPeer();
                // The first 30 bytes of the request, with the rest never sent. If they were kept,
                // the next connection's bytes would be joined to them and the whole request below
                // could not be read as a packet.
                ASSERT_TRUE(RawNet::WriteAll(first.Get(), AsText(Bytes(request.begin(), request.begin() + 30))));
            }
            // Without this wait SendEvent could still find the old connection's protocol object
            // and be sent instead of refused.
            ASSERT_TRUE(m_board.WaitNotes("state Disconnected", 1));
            // A send between two connections is refused with an error record and not queued for
            // the next peer; the record is checked at the end.
            On([this]() { m_client->SendEvent(ClientEvent()); });

            RawNet::Fd second = ConnectPeer();
            ASSERT_TRUE(RawNet::WriteAll(second.Get(), AsText(request)));
            ASSERT_TRUE(m_board.WaitNotes("StreamStopData", 1));
            // Gives an unwanted further dispatch its turn before the exact lists are compared.
            On([]() {});
            EXPECT_THAT(m_board.Notes("StreamStopData"), ElementsAre("StreamStopData whole"));
            EXPECT_THAT(RecordsWith("Error: "), ElementsAre("Error: 'SendEvent' is ignored due to empty protocol"));
        }

        TEST_F(MbcClientTest, ProtocolObjectFollowsTheReportedStates)
        {
            ScriptedTransp* transp = MakeScripted();
            const Bytes request = Request(1, StopData("s"));
            // The whole script runs as one task on the owner thread, so nothing posted can come
            // between its steps and the order of the notes is fixed.
            On([&]() {
                // Data before the first Connected is dropped.
                transp->events.OnRecvData(Utils::ByteArray(request.data(), request.size(), 0));
                transp->state = MbcTranspState(TranspState::Connected);
                transp->events.OnStateChanged();
                // Half a packet, then a repeated Connected: the same protocol object keeps it.
                transp->events.OnRecvData(Utils::ByteArray(request.data(), 10, 0));
                // The state has not changed, yet the event is raised again while 10 bytes of the
                // request are pending. A client that made a new protocol object at each Connected
                // would lose them.
                transp->events.OnStateChanged();
                // The rest from byte 10 on. The request is complete only together with the part
                // that came before the repeated Connected.
                transp->events.OnRecvData(Utils::ByteArray(request.data() + 10, request.size() - 10, 0));
                m_client->StopTransport();
                // Stop only asks; sends still go out until the transport reports.
                m_client->SendMicTracking(1);
                // The report of Disconnected, not the call of StopTransport, is what takes the
                // protocol object away; hence the first tracking is sent and the second is
                // refused.
                transp->state = MbcTranspState(TranspState::Disconnected);
                transp->events.OnStateChanged();
                m_client->SendMicTracking(2);
            });
            // Two Connected notes: a repeated report is passed on to the user even though the
            // client keeps its protocol object.
            EXPECT_THAT(m_board.Notes(""), ElementsAre("state Connected", "state Connected", "StreamStopData s",
                                                       "state Disconnected"));
            On([&]() {
                // Read on the owner thread, where the transport lives. The one packet is
                // SendMicTracking(1), and the false is the restart argument that StopTransport
                // passes.
                EXPECT_EQ(1u, transp->sent.size());
                EXPECT_THAT(transp->disconnects, ElementsAre(false));
            });
            // The log tells the same story in order: the early data, both Connected reports, the
            // joined request, the send that went out, and the one refused after Disconnected.
            EXPECT_THAT(Records(), ElementsAre("Warning: ignore data with empty protocol!",
                                               "Info: transp state changed: Connected",
                                               "Info: transp state changed: Connected",
                                               StartsWith("MbcCmd: got cmd type = MediaBridgeControl::StreamStopData"),
                                               StartsWith("MbcCmd: DoSend SendMicTracking Body: "),
                                               "Info: transp state changed: Disconnected",
                                               "Error: 'SendMicTracking' is ignored due to empty protocol"));
        }

        TEST_F(MbcClientTest, TheUsersExceptionsPassThroughToTheTransport)
        {
            ScriptedTransp* transp = MakeScripted();
            // The exception comes out of the user's callback, which the client calls while it is
            // still inside OnRecvData.
            m_user.onVolume = [](const DevVolume&) { ESS_THROW(ESS::Exception, L"user failure"); };
            const Bytes request = Request(9, Volume(1, L"Mic", 0.5f));
            On([&]() {
                transp->state = MbcTranspState(TranspState::Connected);
                transp->events.OnStateChanged();
                EXPECT_THROW(transp->events.OnRecvData(Utils::ByteArray(request.data(), request.size(), 0)),
                             ESS::Exception);
                // Bad bytes from the peer make the client end the link; this shows that a failure
                // of the user is not mistaken for them.
                EXPECT_TRUE(transp->disconnects.empty());
                // The link is as it was: the next request is served.
                m_user.onVolume = nullptr;
                transp->events.OnRecvData(Utils::ByteArray(request.data(), request.size(), 0));
            });
            // One note for each delivery, the first written before its hook threw. Had the first
            // request stayed in the buffer, the second delivery would dispatch it again and leave
            // a third note.
            EXPECT_THAT(m_board.Notes("DevVolume"), ElementsAre("DevVolume Mic", "DevVolume Mic"));
        }

        TEST(MbcClientDeathTest, TransportEventsOnAnotherThreadAreFatal)
        {
            // Each entry raises one event. They are called from the thread that runs the death
            // test's statement, which is not the client's owner thread.
            const std::vector<std::function<void(IMbcTranspEvents&)>> events = {
                [](IMbcTranspEvents& e) { e.OnStateChanged(); },
                [](IMbcTranspEvents& e) { e.OnRecvData(Utils::ByteArray(std::string("x"))); },
            };
            for (std::size_t i = 0; i < events.size(); ++i)
            {
                SCOPED_TRACE(i);
                // Everything is built inside the statement because it runs in a child process, and
                // a thread started outside would not be there after a fork. Each event needs a
                // child of its own, as the first death ends the process.
                EXPECT_DEATH(
                    {
                        LogTestRoot root;
                        TestSupport::NoteBoard board;
                        User user(board);
                        OwnerThread owner;
                        IMbcTranspEvents* clientEvents = nullptr;
                        std::unique_ptr<IMbcClient> client;
                        owner.Run([&]() {
                            // The factory is the one place where the client hands out its event
                            // sink, so its address is taken here; it stays good until the client
                            // is reset.
                            client = CreateClient(root.R(), user, nullptr, [&](const MbcTranspCtorParams& params) {
                                clientEvents = &params.events;
                                return std::make_unique<ScriptedTransp>(params);
                            });
                        });
                        events[i](*clientEvents);
                        owner.Run([&]() { client.reset(); });
                    },
                    FatalText("false && \"Not in thread context\""));
            }
        }

        // The far end: a transport and a requesting protocol object on a
        // thread of its own; notes "far <state>" and "far got <response>".
        class FarEnd : public IMbcTranspEvents
        {
        public:
            using Proto = MbProtocol::MbProto<1, RequestList, RespList>;
            using MakeFn = std::function<std::unique_ptr<IMbcTransp>(QmLogV2::Log&, IMbcTranspEvents&)>;

            FarEnd(TestSupport::NoteBoard& board, QmLogV2::Log& root)
                : m_board(board), m_log(root, "far", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_thread("far", Platform::Thread::NormalPriority, true, 0)
            {
            }

            // Both objects have to go on the far thread. The protocol object goes first because
            // its send function uses the transport.
            ~FarEnd() override
            {
                On([this]() {
                    m_proto.reset();
                    m_transp.reset();
                });
            }

            // Separate from the constructor because the transport gets this object as its event
            // sink. The transport must not report a state from inside make, as OnStateChanged
            // reads it through m_transp, which is set only afterwards.
            void Start(const MakeFn& make)
            {
                On([&]() { m_transp = make(m_log, *this); });
            }

            // Wait for "far Connected" first: the protocol object does not exist before that.
            void SendVolume(const DevVolume& volume)
            {
                On([&]() { m_proto->Send(0, 0, volume); });
            }

            // Goes past the protocol object straight to the transport, so the bytes need not form
            // a valid packet.
            void SendRaw(const Bytes& bytes)
            {
                On([&]() { m_transp->SendData(Utils::ByteArray(bytes.data(), bytes.size(), 0)); });
            }

        private:
            // Waits until fn has run on the far thread, so callers may pass locals by reference. A
            // failed assertion is reported but returns from this function only, not from its
            // caller.
            void On(const std::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(m_thread, fn)); }

            void OnStateChanged() override
            {
                const MbcTranspState state = m_transp->GetState();
                // The protocol object is made at the first Connected and then kept, also over a
                // Disconnected. One FarEnd is therefore for one connection, and the tests make
                // another for a new link.
                if (state.state == TranspState::Connected && !m_proto)
                {
                    m_proto = std::make_unique<Proto>(
                        false, m_log, [this](const Utils::ByteArray& bytes) { m_transp->SendData(bytes); },
                        [this](const MbProtocol::Packet& packet) {
                            if (const auto volume = packet.As<DevVolume>())
                                m_board.Note("far got DevVolume " + Narrow(volume->m_deviceName));
                            return true;
                        });
                }
                // Noted after the protocol object is made, so a test that has seen "far Connected"
                // can call SendVolume at once.
                m_board.Note("far " + Narrow(state.ToString()));
            }

            // Relies on the transport to report Connected before it delivers data, since that is
            // when the protocol object is made.
            void OnRecvData(const Utils::ByteArray& data) override { m_proto->PutData(data); }

            TestSupport::NoteBoard& m_board;
            QmLogV2::Log m_log;
            iCore::MsgThread m_thread;
            std::unique_ptr<IMbcTransp> m_transp; // the thread only
            std::unique_ptr<Proto> m_proto;       // the thread only
        };

        // The far end's transport, then the client's factory that reaches it.
        struct TransportPair
        {
            const char* name;
            // Called on the test thread, it returns the function that later builds the transport
            // on the far thread. The address comes by a reference that can be written, because the
            // port is known only when the server exists.
            std::function<FarEnd::MakeFn(HostAddr& bound, const std::string& key)> far;
            // To be called after the far end has started: by then bound holds the real port and a
            // factory may copy it.
            std::function<MbcTranspFactory(const HostAddr& bound, const std::string& key)> client;
        };

        // Found by the test framework through the type's namespace, so failure messages show the
        // name and not a dump of the bytes.
        void PrintTo(const TransportPair& pair, std::ostream* os)
        {
            *os << pair.name;
        }

        // Long enough for a held-up machine: no test here is about the time-out.
        const int c_patientMs = 60000;

        // A client made after its server finds the key file in the folder of
        // this process's servers.
        ShMemArg ShMem(const std::string& key)
        {
            // Both ends take their settings from here, so that name, buffer size, chunk count and
            // key folder cannot differ between them.
            ShMemArg arg;
            arg.name = key;
            arg.buff = 65536;
            arg.chunks = 4;
            arg.keyDir = QtSharedMemTransp::KeyFileDir();
            return arg;
        }

        class MbcClientPairTest : public MbcClientTest, public testing::WithParamInterface<TransportPair>
        {
        protected:
            ~MbcClientPairTest() override { SweepSharedMemKey(m_key); }

            // Made anew for each test, so one run does not meet the segment of another; the TCP
            // pair ignores it.
            const std::string m_key = SharedMemTestKey("MbcClient");
        };

        TEST_P(MbcClientPairTest, RequestAndAnswerCrossThePair)
        {
            FarEnd far(m_board, m_root.R());
            // The server has to come first: the client's factory needs its bound port over TCP and
            // its key file over shared memory.
            far.Start(GetParam().far(m_bound, m_key));
            // Set before the client exists, so no request can arrive without it. It sends the
            // answer from inside the callback, on the owner thread.
            m_user.onVolume = [this](const DevVolume& volume) { m_client->SendPlatformDevLevelChaned(volume); };
            Make(GetParam().client(m_bound, m_key));
            // Both sides are waited for. The client's Connected says nothing about the far end,
            // which may not have the protocol object that SendVolume needs yet.
            ASSERT_TRUE(m_board.WaitNotes("state Connected", 1));
            ASSERT_TRUE(m_board.WaitNotes("far Connected", 1));

            far.SendVolume(Volume(1, L"Headset", 0.75f));
            // This note closes the round trip: the volume goes out as a request, reaches the
            // user's hook, and comes back as the client's answer with the name unchanged.
            ASSERT_TRUE(m_board.WaitNotes("far got DevVolume", 1));
            EXPECT_THAT(m_board.Notes("far got"), ElementsAre("far got DevVolume Headset"));
            // Notes are matched by their beginning, so "far got DevVolume Headset" is not counted
            // here and the list shows just what the client's user received.
            EXPECT_THAT(m_board.Notes("DevVolume"), ElementsAre("DevVolume Headset"));
        }

        INSTANTIATE_TEST_SUITE_P(
            Transports, MbcClientPairTest,
            testing::Values(
                TransportPair{"Tcp",
                              [](HostAddr& bound, const std::string&) -> FarEnd::MakeFn {
                                  // Keeps the reference, because the server fills in the address
                                  // when this runs on the far thread. It refers to the fixture's
                                  // m_bound, which outlives the far end.
                                  return [&bound](QmLogV2::Log& log, IMbcTranspEvents& events) {
                                      return CreateTcpServerTransp(log, 0, events, &bound);
                                  };
                              },
                              [](const HostAddr& bound, const std::string&) -> MbcTranspFactory {
                                  // Copies the address, which is already final, so the factory
                                  // does not depend on the caller's variable.
                                  return [bound](const MbcTranspCtorParams& params) {
                                      return CreateTcpClientTransp(params.log, bound, params.events);
                                  };
                              }},
                TransportPair{"SharedMemory",
                              [](HostAddr&, const std::string& key) -> FarEnd::MakeFn {
                                  return [key](QmLogV2::Log& log, IMbcTranspEvents& events) {
                                      // The true marks the serving end, which has to exist first;
                                      // the client's factory below passes false for the same key.
                                      return std::make_unique<ShMemTransp>(log, ShMem(key), events, true, c_patientMs);
                                  };
                              },
                              [](const HostAddr&, const std::string& key) -> MbcTranspFactory {
                                  return [key](const MbcTranspCtorParams& params) {
                                      return std::make_unique<ShMemTransp>(params.log, ShMem(key), params.events,
                                                                           false, c_patientMs);
                                  };
                              }}),
            [](const testing::TestParamInfo<TransportPair>& param) { return std::string(param.param.name); });

        // What the client makes of bytes that are not a request it knows.
        enum class Outcome
        {
            EndsTheLink, // the stream cannot be followed: an error record, the link ends
            Dropped,     // the framing holds: a warning record, the stream goes on
        };

        struct BadBytesCase
        {
            const char* name;
            // A function, so the bytes are built when the test runs and not when the suite is
            // registered.
            std::function<Bytes()> bytes;
            Outcome outcome;
            // EndsTheLink: a part of the error record; Dropped: the whole warning record.
            std::string record;
        };

        // The client's warning for a request with command number 14 carrying the record.
        std::string UnhandledRecord(const DevVolume& record)
        {
            // The number in data[] is the size of the encoded payload without the header. It is
            // computed from the record, so the expectation follows if the record's encoding
            // changes.
            return "Warning: Unhandled packet: PACKET req cmd = 14 contextToDispatch = 0 contextToReply = 0 ver = 1 "
                   "data[" +
                   std::to_string(MbProtoTest::PayloadOf(record).size()) + "]";
        }

        void PrintTo(const BadBytesCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        enum class LinkKind
        {
            Tcp,
            SharedMemory,
        };

        void PrintTo(LinkKind kind, std::ostream* os)
        {
            *os << (kind == LinkKind::Tcp ? "Tcp" : "SharedMemory");
        }

        using BadBytesParam = std::tuple<LinkKind, BadBytesCase>;

        // Peer bytes that do not parse must not end the process, nor leave a
        // link nobody reads: the client ends the link, the peer sees it end,
        // and the link its owner builds next is served by a fresh protocol
        // object. Over TCP the client is the server and the peer ignores the
        // marker, keeping its end open; over shared memory the peer owns the
        // segment and builds a new one with a new client, as the plug-in
        // does with a new media bridge. A sound packet with a command the
        // client does not know (a newer peer's) costs nothing but itself.
        class MbcClientBadBytesTest : public MbcClientTest, public testing::WithParamInterface<BadBytesParam>
        {
        protected:
            ~MbcClientBadBytesTest() override
            {
                // Client, far end, then keys: the shared memory is swept only when neither end
                // uses it any more. The base destructor finds an empty client afterwards.
                m_owner.Run([this]() { m_client.reset(); });
                m_far.reset();
                for (const std::string& key : m_keys)
                    SweepSharedMemKey(key);
            }

            LinkKind Kind() const { return std::get<0>(GetParam()); }

            // The client and its peer, both connected.
            void Open()
            {
                if (Kind() == LinkKind::Tcp)
                {
                    // The second call keeps the client and its listening socket and just connects
                    // another peer, which shows that the server goes on accepting after a link has
                    // ended.
                    if (!m_client)
                        MakeOverTcpServer();
                    m_peers.push_back(ConnectPeer());
                    return;
                }
                // The number of keys so far is the index of the new one, 0 on the first call and 1
                // on the second, so a new link does not meet the old segment.
                const std::string key = SharedMemTestKey("MbcBad", static_cast<int>(m_keys.size()));
                m_keys.push_back(key);
                const std::size_t before = m_board.Notes("state Connected").size();
                // The old client goes first, while its far end is still there; the assignment
                // below then replaces that far end. On the first call there is nothing to reset.
                m_owner.Run([this]() { m_client.reset(); });
                m_far = std::make_unique<FarEnd>(m_board, m_root.R());
                m_far->Start([key](QmLogV2::Log& log, IMbcTranspEvents& events) {
                    return std::make_unique<ShMemTransp>(log, ShMem(key), events, true, c_patientMs);
                });
                Make([key](const MbcTranspCtorParams& params) {
                    return std::make_unique<ShMemTransp>(params.log, ShMem(key), params.events, false, c_patientMs);
                });
                ASSERT_TRUE(m_board.WaitNotes("state Connected", before + 1));
                // Each call adds one key and brings one "far Connected", so the second call waits
                // for two notes and does not stop at the first link's.
                ASSERT_TRUE(m_board.WaitNotes("far Connected", m_keys.size()));
            }

            // Writes the bytes as they are on either kind of link, with no framing added, so
            // broken packets reach the client unchanged.
            void PeerWrites(const Bytes& bytes)
            {
                if (Kind() == LinkKind::Tcp)
                    ASSERT_TRUE(RawNet::WriteAll(m_peers.back().Get(), AsText(bytes)));
                else
                    m_far->SendRaw(bytes);
            }

            void ExpectThePeerSawTheLinkEnd()
            {
                if (Kind() == LinkKind::Tcp)
                {
                    // The marker is 17 characters long and has to arrive before the connection is
                    // closed. It also has to be the first thing the peer reads: an answer to the
                    // request behind the bad bytes would show up here instead.
                    EXPECT_EQ("TcpTranspCmd Disc", RawNet::ReadBytes(m_peers.back().Get(), 17));
                    EXPECT_TRUE(RawNet::WaitPeerClosed(m_peers.back().Get()));
                }
                else
                {
                    ASSERT_TRUE(m_board.WaitNotes("far Disconnected", 1));
                    // The state's text carries the reason, which shows that the client announced
                    // the end through the segment and the far end did not just run into its
                    // time-out.
                    EXPECT_THAT(m_board.Notes("far Disconnected"), ElementsAre("far Disconnected Disc by header value"));
                }
            }

            // The user answers a DevVolume; the answer reaching the peer shows
            // that the link it came in on still serves.
            void ExpectThePeerGetsTheAnswer(const DevVolume& volume)
            {
                if (Kind() == LinkKind::Tcp)
                {
                    // A response with 4, the place of DevVolume in the response list; the request
                    // for the same record has 9 in the request list.
                    const Bytes answer = MbProtoTest::EncodeRecord(WireHeader{0, 4, 0, 0, 1}, volume);
                    EXPECT_EQ(AsText(answer), RawNet::ReadBytes(m_peers.back().Get(), answer.size()));
                }
                else
                {
                    ASSERT_TRUE(m_board.WaitNotes("far got DevVolume", 1));
                    EXPECT_THAT(m_board.Notes("far got"),
                                ElementsAre("far got DevVolume " + Narrow(volume.m_deviceName)));
                }
            }

            // Has one entry for each shared-memory link opened, so its size gives both the next
            // key's index and the number of far connections to expect. Stays empty over TCP.
            std::vector<std::string> m_keys;
            std::unique_ptr<FarEnd> m_far;
            std::vector<RawNet::Fd> m_peers; // every one still open
        };

        TEST_P(MbcClientBadBytesTest, BrokenFramingEndsTheLinkAndAnUnknownPacketIsDropped)
        {
            const BadBytesCase& c = std::get<1>(GetParam());
            // The answer makes the dispatch visible to the peer as well, which the Dropped cases
            // check.
            m_user.onVolume = [this](const DevVolume& volume) { m_client->SendPlatformDevLevelChaned(volume); };
            Open();
            // A request right behind the bad bytes: dispatched only when the stream can be followed.
            PeerWrites(MbProtoTest::Concat({c.bytes(), Request(9, Volume(1, L"Mic", 0.5f))}));
            if (c.outcome == Outcome::Dropped)
            {
                // This request stood behind the dropped packet, so its note proves that the client
                // found the next packet's beginning.
                ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
                ExpectThePeerGetsTheAnswer(Volume(1, L"Mic", 0.5f));
                // One Connected and nothing after it: the unknown command neither ended the link
                // nor restarted it.
                EXPECT_THAT(m_board.Notes("state"), ElementsAre("state Connected"));
                EXPECT_THAT(m_board.Notes("far Disconnected"), ElementsAre());
                EXPECT_THAT(RecordsWith("Warning: "), ElementsAre(c.record));
                EXPECT_THAT(RecordsWith("Error: "), ElementsAre());
                return;
            }
            // The old link has to be reported down before a new one is opened, or the next peer
            // could meet the old connection.
            ASSERT_TRUE(m_board.WaitNotes("state Disconnected", 1));
            ExpectThePeerSawTheLinkEnd();

            Open();
            // Another name than the request behind the bad bytes, so the two cannot be confused in
            // the notes.
            PeerWrites(Request(9, Volume(2, L"Spk", 1.0f)));
            ASSERT_TRUE(m_board.WaitNotes("DevVolume", 1));
            // With "Mic" absent, the request behind the bad bytes was not dispatched on the old
            // link, nor carried over into the new one.
            EXPECT_THAT(m_board.Notes("DevVolume"), ElementsAre("DevVolume Spk"));
            const std::vector<std::string> errors = RecordsWith("Error: ");
            // One broken stream gives one error record, even though more bytes followed the bad
            // ones; the new link adds none.
            ASSERT_EQ(1u, errors.size());
            EXPECT_THAT(errors[0], StartsWith("Error: Bad data from the peer, the link restarts: "));
            EXPECT_THAT(errors[0], HasSubstr(c.record));
        }

        // Two link kinds with five cases each give ten tests, so each kind of bad bytes is tried
        // on both transports.
        INSTANTIATE_TEST_SUITE_P(
            Peer, MbcClientBadBytesTest,
            testing::Combine(
                testing::Values(LinkKind::Tcp, LinkKind::SharedMemory),
                testing::Values(BadBytesCase{"Garbage", []() { return Bytes(40, 0xA5); }, Outcome::EndsTheLink,
                                             "CRC code mismatch"},
                                BadBytesCase{"HeaderWithBadCrc",
                                             []() {
                                                 Bytes bytes = Request(1, StopData("x"));
                                                 // One flipped bit in a sound packet is enough to end
                                                 // the link, as the checksum no longer matches.
                                                 bytes[24] ^= 0x01;
                                                 return bytes;
                                             },
                                             Outcome::EndsTheLink, "CRC code mismatch"},
                                BadBytesCase{"ResponseAsRequest",
                                             []() {
                                                 // Framing and payload are sound here, but isRequest
                                                 // is 0 and the client takes requests only, so the
                                                 // link ends all the same.
                                                 return MbProtoTest::EncodeRecord(WireHeader{0, 4, 0, 0, 1},
                                                                                  Volume(0, L"", 0));
                                             },
                                             Outcome::EndsTheLink, "Bad incoming packet"},
                                BadBytesCase{"UndecodablePayload",
                                             []() {
                                                 // The header is valid and names DevVolume with 9;
                                                 // the single payload byte is what cannot be decoded.
                                                 // A matching checksum alone does not keep the link.
                                                 return MbProtoTest::EncodePacket(WireHeader{1, 9, 0, 0, 1}, {0xc1});
                                             },
                                             Outcome::EndsTheLink, "Bad incoming packet"},
                                // A newer requester's command.
                                BadBytesCase{"UnknownCommand",
                                             []() { return Request(14, Volume(3, L"new", 0.25f)); },
                                             Outcome::Dropped, UnhandledRecord(Volume(3, L"new", 0.25f))})),
            [](const testing::TestParamInfo<BadBytesParam>& param) {
                // Joins both parameters into one name, such as "TcpGarbage" or
                // "SharedMemoryUnknownCommand". The names have to be unique within the suite and
                // may hold letters and digits only.
                return std::string(std::get<0>(param.param) == LinkKind::Tcp ? "Tcp" : "SharedMemory") +
                       std::get<1>(param.param).name;
            });
    }
}
