/*
 * Exercises the TCP client and server transports over real sockets: connecting, carrying bytes,
 * ending a link through a marker message, and failing. A test drives a transport through the
 * fixture, which runs the calls on the owner thread; state changes and received bytes come back
 * through a Side listener onto a shared note board. The test body waits on that board before it
 * compares notes, state and log records, because the events arrive on another thread. Two death
 * tests at the end check the thread rule that the fixture obeys.
 */
#include "MediaBridgeControl/MbcTcpTransp.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MediaBridgeControl/NetHandOver.h"
#include "QmLogV2/Log.h"
#include "QmNet/NetTestSupport.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/HoldMsgThread.h"
#include "Support/LogTestRoot.h"
#include "Support/NoteBoard.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThreadFn.h"

// The transports under test live on one owner thread; their far ends are
// plain loopback sockets or each other.

namespace MbcTcpTranspTests
{
    namespace
    {
        using MediaBridgeControl::CreateTcpClientTransp;
        using MediaBridgeControl::CreateTcpServerTransp;
        using MediaBridgeControl::IMbcTransp;
        using MediaBridgeControl::MbcTranspState;
        using MediaBridgeControl::TranspState;
        using QmNet::HostAddr;
        using testing::Contains;
        using testing::Each;
        using testing::ElementsAre;
        using testing::Eq;
        using testing::StartsWith;

        // Registered during static initialisation, so the environment is in place before the tests
        // run. GoogleTest takes ownership of the object, which is why nothing here deletes it.
        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // These 17 bytes close a link when they make up a whole received block; inside a larger
        // block they are ordinary data.
        const std::string c_marker = "TcpTranspCmd Disc";

        // State and log texts are wide strings, while the board and the matchers work on
        // std::string.
        std::string Narrow(const std::wstring& text)
        {
            return Utils::WstringToUtf8(text);
        }

        // One transport and its listener. Notes "<tag> <state text>" at every
        // state change; the bytes received go to the board under the tag.
        class Side : public MediaBridgeControl::IMbcTranspEvents
        {
        public:
            // The board is held by reference and must outlive the Side.
            Side(const std::string& tag, TestSupport::NoteBoard& board) : m_tag(tag), m_board(board) {}

            // Owner thread only.
            std::unique_ptr<IMbcTransp> transp;
            // Runs inside OnStateChanged, after the note; owner thread only.
            std::function<void(IMbcTransp&, const MbcTranspState&)> hook;

        private:
            void OnStateChanged() override
            {
                // Needs transp to be set already. The factory's result is assigned after the
                // factory returns, so the tests rely on the first event arriving later than that,
                // even for a listen that fails at once.
                const MbcTranspState state = transp->GetState();
                // The note is written before the hook runs, so it shows the state that caused the
                // event even if the hook changes it. A state with a text gives, for example, "cli
                // Disconnected Disconnected by user"; one without gives "srv Disconnected".
                m_board.Note(m_tag + " " + Narrow(state.ToString()));
                if (hook)
                    hook(*transp, state);
            }

            // Blocks are joined under the tag, so the board shows the total bytes but not where
            // one block ended and the next began.
            void OnRecvData(const Utils::ByteArray& data) override { m_board.Received(m_tag, Text(data)); }

            const std::string m_tag;
            TestSupport::NoteBoard& m_board;
        };

        // The order of the members matters: they are destroyed in reverse, so the two sides go
        // before the board they refer to, and the log root goes last.
        class MbcTcpTranspTest : public testing::Test
        {
        protected:
            // The transports belong to the owner thread, so they are destroyed there, while the
            // thread, the board and the log root still exist. Leaving this to the members' own
            // destructors would destroy them on the test's thread.
            ~MbcTcpTranspTest() override
            {
                m_owner.Run([this]() {
                    m_cli.transp.reset();
                    m_srv.transp.reset();
                });
            }

            // The server on the loopback (the port-only factory) or where
            // told; returns the bound address.
            HostAddr StartServer(int port)
            {
                // Stays empty when the listen fails, which AFailedListenIsFatalErrorCantListen
                // checks. The lambda fills this local by reference, so Run has to finish before it
                // returns.
                HostAddr bound;
                m_owner.Run([&]() { m_srv.transp = CreateTcpServerTransp(m_root.R(), port, m_srv, &bound); });
                return bound;
            }

            HostAddr StartServer(const HostAddr& listenAddr)
            {
                // With port 0 in listenAddr the system picks a free port, and the result carries
                // the real one.
                HostAddr bound;
                m_owner.Run([&]() { m_srv.transp = CreateTcpServerTransp(m_root.R(), listenAddr, m_srv, &bound); });
                return bound;
            }

            void StartClient(const HostAddr& addr)
            {
                // Returns before the connection is made or refused; the outcome shows up as a
                // "cli" note.
                m_owner.Run([&]() { m_cli.transp = CreateTcpClientTransp(m_root.R(), addr, m_cli); });
            }

            // A client transport connected to listener; returns the far end.
            RawNet::Fd ConnectClient(RawNet::TcpListener& listener, std::string* clientAddr = nullptr)
            {
                // The board keeps the notes of earlier connections. Counting first makes the wait
                // below ask for a new one: with one old "cli Connected", it waits for the second.
                const std::size_t before = m_board.Notes("cli Connected").size();
                StartClient(HostAddr("127.0.0.1", listener.Port()));
                RawNet::Fd peer = listener.Accept(clientAddr);
                // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot
                // be used in a function that returns one.
                EXPECT_TRUE(peer.Valid());
                EXPECT_TRUE(m_board.WaitNotes("cli Connected", before + 1));
                return peer;
            }

            void Send(Side& side, const std::string& bytes)
            {
                // The result of a send is not returned; a dropped one shows up as a warning in the
                // log records.
                m_owner.Run([&]() { side.transp->SendData(Utils::ByteArray(bytes)); });
            }

            void Disconnect(Side& side, bool restart)
            {
                // Returning from here does not mean that the link is down: with a live connection
                // the state changes later, and a test has to wait for the note.
                m_owner.Run([&]() { side.transp->Disconnect(restart); });
            }

            MbcTranspState State(Side& side)
            {
                // Copied out on the owner thread, since GetState called from any other thread is
                // fatal.
                MbcTranspState res;
                m_owner.Run([&]() { res = side.transp->GetState(); });
                return res;
            }

            // "<tag>: <text>" of the records of the transports' log node, taken now.
            std::vector<std::string> Records(const std::string& node)
            {
                // Records taken earlier are kept in m_records, so a second call returns the old
                // ones too. A test that wants a fresh start clears m_records and also discards
                // what m_root still holds.
                for (QmLogV2::LogRecord& record : m_root.Take())
                    m_records.push_back(record);
                std::vector<std::string> res;
                for (const QmLogV2::LogRecord& record : m_records)
                {
                    // The path must match exactly, so the client node "MbcTcpTransp" and the
                    // server node "MbcSrvTcpTransp" do not mix. Records tagged "LogInfo" are left
                    // out; an "Info" record with the text "connected" becomes "Info: connected".
                    if (record.Path() == "R." + node && record.Tag() != "LogInfo")
                        res.push_back(record.Tag() + ": " + Narrow(record.Text()));
                }
                return res;
            }

            LogTestRoot m_root;
            std::vector<QmLogV2::LogRecord> m_records;
            OwnerThread m_owner;
            TestSupport::NoteBoard m_board;
            Side m_srv{"srv", m_board};
            Side m_cli{"cli", m_board};
        };

        TEST_F(MbcTcpTranspTest, ClientCarriesBytesUnchangedBothWays)
        {
            RawNet::TcpListener listener;
            RawNet::Fd peer = ConnectClient(listener);

            ASSERT_TRUE(RawNet::WriteAll(peer.Get(), "from the peer"));
            // 13 is the length of "from the peer". Waiting for the byte count works however TCP
            // splits the text.
            ASSERT_TRUE(m_board.WaitReceived("cli", 13));
            EXPECT_EQ("from the peer", m_board.ReceivedBy("cli"));

            Send(m_cli, "abc");
            Send(m_cli, "defg");
            // TCP keeps no message boundaries, so the two sends are read back as one run of 3 + 4
            // = 7 bytes.
            EXPECT_EQ("abcdefg", RawNet::ReadBytes(peer.Get(), 7));

            EXPECT_EQ(TranspState::Connected, State(m_cli).state.CastToInt());
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli Connected"));
            EXPECT_THAT(Records("MbcTcpTransp"),
                        ElementsAre("Info: Socket binded", "Info: Socket created", "Info: connected"));
        }

        // Covers the receiving end of the marker: the client closes its socket, takes a state text
        // that names the remote side, and does not hand the marker to the listener as data.
        TEST_F(MbcTcpTranspTest, TheMarkerAloneClosesTheLinkAndLaterSendsAreDropped)
        {
            RawNet::TcpListener listener;
            RawNet::Fd peer = ConnectClient(listener);

            ASSERT_TRUE(RawNet::WriteAll(peer.Get(), c_marker));
            ASSERT_TRUE(m_board.WaitNotes("cli Disconnected", 1));
            EXPECT_TRUE(RawNet::WaitPeerClosed(peer.Get()));
            const MbcTranspState state = State(m_cli);
            EXPECT_EQ(TranspState::Disconnected, state.state.CastToInt());
            EXPECT_EQ(L"Disconnected by TcpTranspCmd from remote side", state.text);

            // Without a socket, Disconnect does nothing at all.
            Send(m_cli, "late");
            // The restart flag would log a warning on a live connection. The record list below has
            // no such warning, which shows that the call stopped before looking at the flag.
            Disconnect(m_cli, true);
            // Lets work already queued on the owner thread finish, so that an unwanted extra note
            // would be on the board before the comparison.
            Drain(m_owner);
            EXPECT_EQ(L"Disconnected by TcpTranspCmd from remote side", State(m_cli).text);
            EXPECT_THAT(m_board.Notes("cli"),
                        ElementsAre("cli Connected", "cli Disconnected Disconnected by TcpTranspCmd from remote side"));
            EXPECT_THAT(Records("MbcTcpTransp"),
                        ElementsAre("Info: Socket binded", "Info: Socket created", "Info: connected",
                                    "Info: On TcpTranspCmd disconnect. Reset socket..",
                                    "Warning: send data ignored due to state!"));
        }

        TEST_F(MbcTcpTranspTest, TheMarkerWithOtherBytesInOneBlockIsData)
        {
            RawNet::TcpListener listener;
            RawNet::Fd peer = ConnectClient(listener);

            // One extra byte in front, one behind, bytes on both sides, the marker twice, and the
            // marker without its first byte. Together they show that the whole block is compared,
            // not its start, its end or a part of it.
            const std::vector<std::string> blocks = {"x" + c_marker, c_marker + "x", "ab" + c_marker + "cd",
                                                     c_marker + c_marker, c_marker.substr(1)};
            std::string expected;
            for (const std::string& block : blocks)
            {
                // Each block in one write, taken in before the next is written.
                ASSERT_TRUE(RawNet::WriteAll(peer.Get(), block));
                expected += block;
                // The count is the running total, not the size of this block: 18, 36, 57, 91 and
                // then 107 bytes.
                ASSERT_TRUE(m_board.WaitReceived("cli", expected.size()));
            }
            EXPECT_EQ(expected, m_board.ReceivedBy("cli"));
            EXPECT_EQ(TranspState::Connected, State(m_cli).state.CastToInt());
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli Connected"));
        }

        TEST_F(MbcTcpTranspTest, BytesQueuedBehindTheMarkerAreDroppedWithAWarning)
        {
            RawNet::TcpListener listener;
            std::string clientAddr;
            RawNet::Fd peer = ConnectClient(listener, &clientAddr);
            // The address ends in ":port", so the digits after the last colon are the client's
            // port. It identifies the client's socket within this process, which the waits below
            // need in order to see when that socket has been read.
            const int clientPort = std::stoi(clientAddr.substr(clientAddr.rfind(':') + 1));
            const int clientFd = RawNet::FindOwnSocket(clientPort);
            ASSERT_GE(clientFd, 0);

            // Both blocks reach the owner thread before it handles the first:
            // the marker has arrived (acknowledged) and been read on its own
            // before the data is written.
            const auto release = std::make_shared<Gate>();
            // While the owner thread is held, the client cannot act on the marker, so both blocks
            // can queue up behind the gate.
            ASSERT_TRUE(TestSupport::HoldMsgThread(m_owner.Thread(), release));
            ASSERT_TRUE(RawNet::WriteAll(peer.Get(), c_marker));
            // These results are kept and asserted after the gate is open. An ASSERT failing here
            // would return from the test and skip Open().
            const bool markerRead = NetHandOver::WaitRead(peer.Get(), clientFd);
            const bool written = RawNet::WriteAll(peer.Get(), "after the marker");
            const bool dataRead = NetHandOver::WaitRead(peer.Get(), clientFd);
            const bool dataHandedOver = NetHandOver::WaitHandedOver();
            release->Open();
            ASSERT_TRUE(markerRead);
            ASSERT_TRUE(written);
            ASSERT_TRUE(dataRead);
            ASSERT_TRUE(dataHandedOver);

            ASSERT_TRUE(m_board.WaitNotes("cli Disconnected", 1));
            // The warning for the second block is logged when the owner thread reaches it, which
            // may be after the Disconnected note, so the queue is emptied before the records are
            // read.
            Drain(m_owner);
            EXPECT_EQ("", m_board.ReceivedBy("cli"));
            EXPECT_THAT(Records("MbcTcpTransp"),
                        ElementsAre("Info: Socket binded", "Info: Socket created", "Info: connected",
                                    "Info: On TcpTranspCmd disconnect. Reset socket..",
                                    "Warning: ReceiveData after disconnect"));
        }

        // The peer here ignores the marker and keeps its end open: the
        // connection ends all the same, and nothing follows the marker.
        TEST_F(MbcTcpTranspTest, DisconnectSendsTheMarkerThenLetsTheConnectionGoRestartOnlyWarns)
        {
            for (const bool restart : {false, true})
            {
                SCOPED_TRACE(restart ? "restart" : "no restart");
                // The board spans both rounds. The second round starts with 2 notes and therefore
                // waits for 4, then compares just the last two.
                const std::size_t notesBefore = m_board.Notes("cli").size();
                RawNet::TcpListener listener;
                RawNet::Fd peer = ConnectClient(listener);
                // Both steps are needed to drop the records made while connecting: the first
                // forgets those already collected, the second discards those still in the log
                // root.
                m_records.clear();
                m_root.Take();

                MbcTranspState afterCall;
                // All four calls run in one go on the owner thread, so no socket event is handled
                // between them. This shows the state while the marker is on its way: still
                // Connected, yet sends are already refused and a second Disconnect sends nothing
                // more.
                m_owner.Run([&]() {
                    m_cli.transp->Disconnect(restart);
                    afterCall = m_cli.transp->GetState();
                    m_cli.transp->SendData(Utils::ByteArray(std::string("after the marker")));
                    m_cli.transp->Disconnect(restart);
                });
                EXPECT_EQ(TranspState::Connected, afterCall.state.CastToInt());
                EXPECT_EQ(c_marker, RawNet::ReadBytes(peer.Get(), c_marker.size()));
                EXPECT_TRUE(RawNet::WaitPeerClosed(peer.Get()));
                ASSERT_TRUE(m_board.WaitNotes("cli", notesBefore + 2));
                const std::vector<std::string> notes = m_board.Notes("cli");
                EXPECT_THAT(std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(notesBefore), notes.end()),
                            ElementsAre("cli Connected", "cli Disconnected Disconnected by user"));
                std::vector<std::string> expected;
                // The restart warning comes once per call and before the marker is sent, so the
                // restart round has four records and the other has two. The marker record ends in
                // "false" in both rounds.
                if (restart)
                    expected.push_back("Warning: Restart isn`t supported");
                expected.push_back("Info: Send TcpTranspCmd disconnect false");
                expected.push_back("Warning: send data ignored due to state!");
                if (restart)
                    expected.push_back("Warning: Restart isn`t supported");
                EXPECT_EQ(expected, Records("MbcTcpTransp"));

                // Ends this round's transport on its own thread before the next round creates
                // another.
                m_owner.Run([&]() { m_cli.transp.reset(); });
            }
        }

        TEST_F(MbcTcpTranspTest, AFailedConnectIsFatalErrorAndDisconnectThenDropsTheSocketSilently)
        {
            // Nothing is expected to listen on this port, so the connection is refused.
            StartClient(HostAddr("127.0.0.1", RawNet::FreeTcpPort()));
            ASSERT_TRUE(m_board.WaitNotes("cli", 1));
            // The rest of the text comes from the system's socket error and varies, so just the
            // beginning is compared.
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre(StartsWith("cli FatalError sock error: ")));
            Send(m_cli, "too early");

            // After a failed connect there is no link to carry the marker. The state moves to
            // "Disconnected by user" at once, without a notification, so the note count below
            // stays at 1.
            Disconnect(m_cli, false);
            const MbcTranspState state = State(m_cli);
            EXPECT_EQ(TranspState::Disconnected, state.state.CastToInt());
            EXPECT_EQ(L"Disconnected by user", state.text);
            // The socket is gone: a second call, restart or not, does nothing.
            Disconnect(m_cli, true);
            Drain(m_owner);
            EXPECT_EQ(1u, m_board.Notes("cli").size());
            const std::vector<std::string> records = Records("MbcTcpTransp");
            ASSERT_EQ(4u, records.size());
            EXPECT_EQ("Info: Socket binded", records[0]);
            EXPECT_EQ("Info: Socket created", records[1]);
            EXPECT_THAT(records[2], StartsWith("Info: sock error: "));
            EXPECT_EQ("Warning: send data ignored due to state!", records[3]);
        }

        TEST_F(MbcTcpTranspTest, DisconnectInsideTheErrorEventLeavesTheSocketForLater)
        {
            // Calls Disconnect from within the transport's own notification. The state check
            // matters because the hook also runs for the Connected event, where Disconnect would
            // send the marker instead.
            m_cli.hook = [](IMbcTransp& transp, const MbcTranspState& state) {
                if (state.state.CastToInt() == TranspState::FatalError)
                    transp.Disconnect(false);
            };
            RawNet::TcpListener listener;
            RawNet::Fd peer = ConnectClient(listener);
            // The far end closes without sending the marker, which the client reports as
            // FatalError and not as an ordinary disconnect.
            peer.Close();
            ASSERT_TRUE(m_board.WaitNotes("cli FatalError", 1));
            Drain(m_owner);
            const MbcTranspState state = State(m_cli);
            EXPECT_EQ(TranspState::Disconnected, state.state.CastToInt());
            EXPECT_EQ(L"Disconnected by user", state.text);
            // One note for Connected and one for FatalError: the move to Disconnected made inside
            // the hook raises no event of its own.
            EXPECT_EQ(2u, m_board.Notes("cli").size());
        }

        TEST_F(MbcTcpTranspTest, ServerListensOnTheLoopbackWithThePortOnlyFactory)
        {
            // Port 0 lets the system choose, so the real port has to be read from the returned
            // address.
            const HostAddr bound = StartServer(0);
            EXPECT_EQ("127.0.0.1", bound.Host());
            ASSERT_GT(bound.Port(), 0);
            const MbcTranspState idle = State(m_srv);
            EXPECT_EQ(TranspState::Disconnected, idle.state.CastToInt());
            // A server that has had no client yet is Disconnected with an empty text, which sets
            // it apart from a failed listen, whose text is "Can't listen".
            EXPECT_EQ(L"", idle.text);

            RawNet::Fd peer = RawNet::TcpConnect("127.0.0.1", bound.Port());
            ASSERT_TRUE(peer.Valid());
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
        }

        TEST_F(MbcTcpTranspTest, TheAddressOverloadBindsTheAddressGiven)
        {
            std::vector<std::string> hosts = {"127.0.0.1", "0.0.0.0"};
            // IPv6 may be switched off on the machine, so that case is added only where the
            // address exists.
            if (RawNet::HasAddress("::1"))
                hosts.push_back("::1");
            for (const std::string& host : hosts)
            {
                SCOPED_TRACE(host);
                const HostAddr bound = StartServer(HostAddr(host, 0));
                EXPECT_EQ(host, bound.Host());
                ASSERT_GT(bound.Port(), 0);
                EXPECT_EQ(TranspState::Disconnected, State(m_srv).state.CastToInt());

                const std::size_t before = m_board.Notes("srv Connected").size();
                RawNet::Fd peer = RawNet::TcpConnect(host == "0.0.0.0" ? "127.0.0.1" : host, bound.Port());
                ASSERT_TRUE(peer.Valid());
                ASSERT_TRUE(m_board.WaitNotes("srv Connected", before + 1));
                m_owner.Run([&]() { m_srv.transp.reset(); });
            }
        }

        TEST_F(MbcTcpTranspTest, AFailedListenIsFatalErrorCantListen)
        {
            // The port is held by this test, on the loopback.
            RawNet::TcpListener holder;
            const int port = holder.Port();
            ASSERT_GT(port, 0);
            const std::vector<std::function<HostAddr()>> starts = {
                [&]() { return StartServer(port); },
                [&]() { return StartServer(HostAddr("127.0.0.1", port)); },
                [&]() { return StartServer(HostAddr("0.0.0.0", port)); },
            };
            for (std::size_t i = 0; i < starts.size(); ++i)
            {
                SCOPED_TRACE(i);
                m_records.clear();
                m_root.Take();
                EXPECT_TRUE(starts[i]().IsEmpty());
                // One note is added per round, so round i waits for i + 1.
                ASSERT_TRUE(m_board.WaitNotes("srv", i + 1));
                const MbcTranspState state = State(m_srv);
                EXPECT_EQ(TranspState::FatalError, state.state.CastToInt());
                EXPECT_EQ(L"Can't listen", state.text);
                Send(m_srv, "nobody");
                Drain(m_owner);
                // Both counts being i + 1 means that every "srv" note so far is this error, and
                // that the dropped send added none.
                EXPECT_EQ(i + 1, m_board.Notes("srv FatalError Can't listen").size());
                EXPECT_EQ(i + 1, m_board.Notes("srv").size());
                EXPECT_THAT(Records("MbcSrvTcpTransp"),
                            ElementsAre("Info: Fatal error: Can't listen",
                                        "Warning: send data is ignored because socket is null"));
                // Notes stay on the board after the transport is gone, which is why the counts
                // above keep growing from round to round.
                m_owner.Run([&]() { m_srv.transp.reset(); });
            }
        }

        TEST_F(MbcTcpTranspTest, ServerWithoutClientDropsSendsAndIgnoresDisconnect)
        {
            StartServer(0);
            Send(m_srv, "nobody");
            // With no client attached, the restart flag is not even warned about; the one record
            // expected below comes from the send.
            Disconnect(m_srv, true);
            Drain(m_owner);
            EXPECT_EQ(TranspState::Disconnected, State(m_srv).state.CastToInt());
            EXPECT_TRUE(m_board.Notes("srv").empty());
            EXPECT_THAT(Records("MbcSrvTcpTransp"),
                        ElementsAre("Warning: send data is ignored because socket is null"));
        }

        // Runs both transports against each other. The client ends the link with the marker, and
        // the server, still listening on the same port, then serves a plain socket.
        TEST_F(MbcTcpTranspTest, ServerAndClientTalkAndTheServerTakesTheNextClientAfterTheMarker)
        {
            const HostAddr bound = StartServer(0);
            StartClient(bound);
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));
            ASSERT_TRUE(m_board.WaitNotes("cli Connected", 1));
            EXPECT_EQ(TranspState::Connected, State(m_srv).state.CastToInt());

            Send(m_cli, "request");
            Send(m_srv, "response");
            ASSERT_TRUE(m_board.WaitReceived("srv", 7));
            ASSERT_TRUE(m_board.WaitReceived("cli", 8));
            EXPECT_EQ("request", m_board.ReceivedBy("srv"));
            EXPECT_EQ("response", m_board.ReceivedBy("cli"));

            // The server drops its connection on the marker (the client's
            // close may be reported to it first); the client lets go once the
            // marker is out.
            Disconnect(m_cli, false);
            // The shorter text also matches a note that goes on with a reason, such as the
            // client's "Disconnected by user".
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            ASSERT_TRUE(m_board.WaitNotes("cli Disconnected", 1));
            const MbcTranspState idle = State(m_srv);
            EXPECT_EQ(TranspState::Disconnected, idle.state.CastToInt());
            // The server returns to the same idle state as before its first client, while the
            // client keeps the reason in its text.
            EXPECT_EQ(L"", idle.text);
            EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli Connected", "cli Disconnected Disconnected by user"));

            RawNet::Fd next = RawNet::TcpConnect("127.0.0.1", bound.Port());
            ASSERT_TRUE(next.Valid());
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 2));
            ASSERT_TRUE(RawNet::WriteAll(next.Get(), "again"));
            // Bytes add up over both connections: 7 from "request" and 5 from "again".
            ASSERT_TRUE(m_board.WaitReceived("srv", 12));
            EXPECT_EQ("requestagain", m_board.ReceivedBy("srv"));
            const std::vector<std::string> srv = m_board.Notes("srv");
            EXPECT_EQ("srv Connected", srv.front());
            EXPECT_EQ("srv Connected", srv.back());
            // The number of Disconnected notes between the two connections is left open, because
            // the marker and the client's close can each be reported. What is fixed is that
            // nothing else comes between them.
            EXPECT_THAT(std::vector<std::string>(srv.begin() + 1, srv.end() - 1), Each(Eq("srv Disconnected")));
            const std::vector<std::string> records = Records("MbcSrvTcpTransp");
            EXPECT_THAT(records, Contains("Info: On TcpTranspCmd disconnect. Reset socket.."));
            // The records in the middle depend on that same timing, so just the last two, written
            // for the second connection, are compared in order.
            EXPECT_THAT(std::vector<std::string>(records.end() - 2, records.end()),
                        ElementsAre("Info: incoming connected!", "Info: Socket binded"));
        }

        TEST_F(MbcTcpTranspTest, ASecondClientIsDroppedWhileOneIsAttached)
        {
            const HostAddr bound = StartServer(0);
            RawNet::Fd first = RawNet::TcpConnect("127.0.0.1", bound.Port());
            ASSERT_TRUE(first.Valid());
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));

            RawNet::Fd second = RawNet::TcpConnect("127.0.0.1", bound.Port());
            // The connect itself succeeds, since the system completes it before the server looks
            // at the connection. The refusal shows as the close awaited below.
            ASSERT_TRUE(second.Valid());
            EXPECT_TRUE(RawNet::WaitPeerClosed(second.Get()));

            // The refused client must not disturb the attached one, so the first link is used
            // again afterwards.
            ASSERT_TRUE(RawNet::WriteAll(first.Get(), "still here"));
            ASSERT_TRUE(m_board.WaitReceived("srv", 10));
            EXPECT_EQ("still here", m_board.ReceivedBy("srv"));
            EXPECT_EQ(TranspState::Connected, State(m_srv).state.CastToInt());
            EXPECT_THAT(Records("MbcSrvTcpTransp"),
                        ElementsAre("Info: incoming connected!", "Info: Socket binded",
                                    "Info: new connection is ignored, already have connected socket"));
        }

        // A client that ignores the marker and keeps its end open cannot hold
        // the server's one place.
        TEST_F(MbcTcpTranspTest, ServerDisconnectFreesItsPlaceWhenTheClientIgnoresTheMarker)
        {
            const HostAddr bound = StartServer(0);
            RawNet::Fd deaf = RawNet::TcpConnect("127.0.0.1", bound.Port());
            ASSERT_TRUE(deaf.Valid());
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 1));

            // Restart is asked for but only adds a warning; the server sends the same marker as
            // without it and goes on listening.
            Disconnect(m_srv, true);
            EXPECT_EQ(c_marker, RawNet::ReadBytes(deaf.Get(), c_marker.size()));
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 1));
            // The test still holds its own end open, so this close comes from the server.
            EXPECT_TRUE(RawNet::WaitPeerClosed(deaf.Get()));
            const MbcTranspState idle = State(m_srv);
            EXPECT_EQ(TranspState::Disconnected, idle.state.CastToInt());
            EXPECT_EQ(L"", idle.text);

            RawNet::Fd next = RawNet::TcpConnect("127.0.0.1", bound.Port());
            ASSERT_TRUE(next.Valid());
            ASSERT_TRUE(m_board.WaitNotes("srv Connected", 2));
            ASSERT_TRUE(RawNet::WriteAll(next.Get(), "served"));
            ASSERT_TRUE(m_board.WaitReceived("srv", 6));
            EXPECT_EQ("served", m_board.ReceivedBy("srv"));
            // Exactly one Disconnected note is expected here: the client stays silent, so no close
            // from its side can be reported as well.
            EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Connected", "srv Disconnected", "srv Connected"));
            EXPECT_THAT(Records("MbcSrvTcpTransp"),
                        ElementsAre("Info: incoming connected!", "Info: Socket binded",
                                    "Warning: Restart isn`t supported", "Info: Send TcpTranspCmd disconnect false",
                                    "Info: incoming connected!", "Info: Socket binded"));
        }

        // The test's own thread is not a message thread, so both factories have to end the
        // process. EXPECT_DEATH runs its block in a child process, so the test run itself carries
        // on.
        TEST(MbcTcpTranspDeathTest, FactoriesOffAMessageThreadAreFatal)
        {
            struct : MediaBridgeControl::IMbcTranspEvents
            {
                void OnStateChanged() override {}
                void OnRecvData(const Utils::ByteArray&) override {}
            } events;
            EXPECT_DEATH(
                {
                    LogTestRoot root;
                    CreateTcpServerTransp(root.R(), 0, events, nullptr);
                },
                FatalText("p"));
            EXPECT_DEATH(
                {
                    LogTestRoot root;
                    CreateTcpClientTransp(root.R(), HostAddr("127.0.0.1", 1), events);
                },
                FatalText("p"));
        }

        // Checks three calls on both kinds of transport, six cases in all, each made from the
        // test's thread on a transport that lives on an owner thread.
        TEST(MbcTcpTranspDeathTest, CallsFromAnotherThreadAreFatal)
        {
            struct : MediaBridgeControl::IMbcTranspEvents
            {
                void OnStateChanged() override {}
                void OnRecvData(const Utils::ByteArray&) override {}
            } events;
            const std::vector<std::function<void(IMbcTransp&)>> calls = {
                [](IMbcTransp& t) { t.SendData(Utils::ByteArray(std::string("x"))); },
                [](IMbcTransp& t) { t.GetState(); },
                [](IMbcTransp& t) { t.Disconnect(false); },
            };
            for (const bool server : {true, false})
            {
                for (std::size_t i = 0; i < calls.size(); ++i)
                {
                    // Names the failing case: "client 2" is Disconnect on the client transport.
                    SCOPED_TRACE(std::string(server ? "server " : "client ") + std::to_string(i));
                    EXPECT_DEATH(
                        {
                            LogTestRoot root;
                            OwnerThread owner;
                            std::unique_ptr<IMbcTransp> transp;
                            owner.Run([&]() {
                                // Everything is created inside the death block, because a forked
                                // child does not inherit the parent's other threads. The factory
                                // runs on the owner thread, as it would be fatal here and hide the
                                // call under test.
                                transp = server ? CreateTcpServerTransp(root.R(), 0, events, nullptr)
                                                : CreateTcpClientTransp(root.R(), HostAddr("127.0.0.1", 1), events);
                            });
                            calls[i](*transp);
                            // Only the call may be the fatal one.
                            owner.Run([&]() { transp.reset(); });
                        },
                        FatalText("getMsgThread().InCurrentThreadContext()"));
                }
            }
        }
    }
}
