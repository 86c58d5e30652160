#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlConnectionPair.h"
#include "SessTranspLayer/StlPacket.h"
#include "Support/ManualTimers.h"
#include "Utils/Archive/Crc32.h"
#include "iCore/MsgThreadFn.h"

// How an open session, a client waiting for its answer and a server without
// a session take the packets and bytes that arrive.
namespace StlConnectionTests
{
    // The packets' wire bytes back to back, as a channel that joins them delivers them.
    Utils::ByteArray Joined(const std::vector<Utils::ByteArray>& packets)
    {
        std::vector<std::uint8_t> bytes;
        for (const Utils::ByteArray& p : packets)
            bytes.insert(bytes.end(), p.Data(), p.Data() + p.Size());
        return Utils::ByteArray(bytes.data(), bytes.size());
    }

    TEST_F(StlConnectionTest, ReceiveChecksDropPacketsThatDoNotFitTheSession)
    {
        struct Ctx
        {
            std::uint32_t m_session;
            std::uint64_t m_peer; // the source id the target expects
            std::uint16_t m_next; // the number the target expects
        };
        struct Case
        {
            const char* m_name;
            bool m_atClient;
            std::function<Utils::ByteArray(const Ctx&)> m_packet;
            std::function<std::string(const Ctx&)> m_record; // on "FsmErr"
            const char* m_cause;                             // nullptr: the session stays open
        };
        const Case cases[] = {
            {"data of another session", false,
             [](const Ctx& x) { return Forge(x.m_peer, x.m_session + 1, x.m_next, StlCmd::cmdData, Bytes("bad")); },
             [](const Ctx& x) { return "Unexpected session id " + Num(x.m_session + 1); }, nullptr},
            {"connect of another session at the server", false,
             [](const Ctx& x) { return Forge(x.m_peer, x.m_session + 1, 0, StlCmd::cmdConnect); },
             [](const Ctx& x) { return "Unexpected session id " + Num(x.m_session + 1); }, "dcWrongHeader"},
            {"connect of another session at the client", true,
             [](const Ctx& x) { return Forge(x.m_peer, x.m_session + 1, x.m_next, StlCmd::cmdConnect); },
             [](const Ctx& x) { return "Unexpected session id " + Num(x.m_session + 1); }, nullptr},
            {"another source", false,
             [](const Ctx& x) { return Forge(x.m_peer + 1, x.m_session, x.m_next, StlCmd::cmdData, Bytes("bad")); },
             [](const Ctx& x) { return "Unexpected source id " + Num(x.m_peer + 1); }, "dcWrongHeader"},
            {"number one too high at the server", false,
             [](const Ctx& x) { return Forge(x.m_peer, x.m_session, x.m_next + 1, StlCmd::cmdData, Bytes("bad")); },
             [](const Ctx& x) { return "Wrong packet num " + Num(x.m_next + 1); }, "dcWrongHeader"},
            {"number one too high at the client", true,
             [](const Ctx& x) { return Forge(x.m_peer, x.m_session, x.m_next + 1, StlCmd::cmdData, Bytes("bad")); },
             [](const Ctx& x) { return "Wrong packet num " + Num(x.m_next + 1); }, "dcWrongHeader"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
            End& target = c.m_atClient ? m_cli : m_srv;
            End& peer = c.m_atClient ? m_srv : m_cli;
            const Ctx ctx{LastSent(peer).m_session, SrcOf(peer), static_cast<std::uint16_t>(LastSent(peer).m_num + 1)};

            Inject(target, {c.m_packet(ctx)});
            const std::string node = c.m_atClient ? "StlClient" : "StlServer";
            EXPECT_THAT(Records(node, "FsmErr"), ElementsAre(c.m_record(ctx)));
            Flush(target);
            const std::vector<std::string> heard = m_board.Notes(target.m_name + " ");
            if (c.m_cause == nullptr)
            {
                EXPECT_THAT(heard, ElementsAre(target.m_name + " Connected"));
                // The session goes on: the peer's next packet fits.
                OnThread(peer, [&]() { peer.m_conn->Send(Bytes("ok")); });
                ASSERT_TRUE(m_board.WaitNotes(target.m_name + " Data"));
                EXPECT_THAT(m_board.Notes(target.m_name + " Data"), ElementsAre(target.m_name + " Data 2"));
            }
            else
            {
                EXPECT_THAT(heard,
                            ElementsAre(target.m_name + " Connected", target.m_name + " Disconnected " + c.m_cause));
                EXPECT_THAT(Records(node, "Info"), Contains(std::string("Close session: ") + c.m_cause));
                EXPECT_TRUE(m_board.Notes(target.m_name + " Data").empty());
            }
            if (c.m_atClient && c.m_cause != nullptr)
            {
                // A client starts a new session by itself.
                ASSERT_TRUE(m_board.WaitSent("cli", 2));
                EXPECT_EQ(StlCmd::cmdConnect, LastSent(m_cli).m_cmd);
                EXPECT_EQ(0, LastSent(m_cli).m_num);
                EXPECT_NE(ctx.m_session, LastSent(m_cli).m_session);
            }

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // nonInitialize and numbers outside the command table are named by the
    // table or by number, raise no event and still take their number.
    TEST_F(StlConnectionTest, CommandWithoutEventStillTakesItsNumber)
    {
        struct Case
        {
            std::uint16_t m_cmd;
            const char* m_name;
        };
        const Case cases[] = {{7, "nonInitialize"}, {9, "9"}, {65535, "65535"}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
            const Sent last = LastSent(m_cli);
            const std::uint16_t next = static_cast<std::uint16_t>(last.m_num + 1);
            const std::size_t events = Records("StlServer", "FsmEv").size();
            Inject(m_srv, {Forge(SrcOf(m_cli), last.m_session, next, c.m_cmd, Bytes("zz"))});
            EXPECT_THAT(Records("StlServer", "packet"),
                        Contains("Rx: Cmd:" + std::string(c.m_name) + ", SessionId:" + Num(last.m_session) +
                                 ", num:" + Num(next) + ", sz:2"));
            EXPECT_EQ(events, Records("StlServer", "FsmEv").size());

            OnThread(m_cli, [&]() { m_cli.m_conn->Send(Bytes("ok")); });
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
            EXPECT_THAT(Records("StlServer", "FsmErr"), ElementsAre("Wrong packet num " + Num(next)));
            EXPECT_THAT(m_board.Notes("srv "), ElementsAre("srv Connected", "srv Disconnected dcWrongHeader"));

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    TEST_F(StlConnectionTest, RawPacketTakesTheSessionsNextNumber)
    {
        for (const bool delivered : {false, true})
        {
            SCOPED_TRACE(delivered);
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
            Utils::ByteArray raw;
            OnThread(m_cli, [&]() { raw = m_cli.m_conn->GetRawPacketToSend(Bytes("raw")); });
            if (delivered)
                Inject(m_srv, {raw});
            OnThread(m_cli, [&]() { m_cli.m_conn->Send(Bytes("ok")); });

            if (delivered)
            {
                ASSERT_TRUE(m_board.WaitNotes("srv Data", 2));
                EXPECT_THAT(m_board.Notes("srv "), ElementsAre("srv Connected", "srv Data 3", "srv Data 2"));
            }
            else
            {
                ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
                EXPECT_THAT(Records("StlServer", "FsmErr"), ElementsAre("Wrong packet num 2"));
                EXPECT_THAT(m_board.Notes("srv "), ElementsAre("srv Connected", "srv Disconnected dcWrongHeader"));
            }
            // Neither sent through the transport nor counted, nor recorded as sent.
            EXPECT_THAT(m_board.Notes("cli>"), ElementsAre("cli> cmdConnect 0", "cli> cmdData 2"));
            EXPECT_THAT(Records("StlClient", "packet"), Not(Contains(HasSubstr("num:1"))));

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // A client alone, waiting for the answer to its cmdConnect.
    TEST_F(StlConnectionTest, ClientTakesOnlyAWellFormedFirstAnswer)
    {
        const std::uint64_t server = 0xABCDEF;
        struct Case
        {
            const char* m_name;
            std::function<Utils::ByteArray(std::uint32_t session)> m_answer;
            const char* m_heard;   // owner note, or nullptr
            std::string m_warning; // on "FsmWarning", or empty
        };
        const Case cases[] = {
            {"answer", [&](std::uint32_t s) { return Forge(server, s, 0, StlCmd::cmdConnected); }, "cli Connected", ""},
            {"answer with another session id",
             [&](std::uint32_t s) { return Forge(server, s + 5, 0, StlCmd::cmdConnected); }, "cli Connected", ""},
            {"junk before the answer",
             [&](std::uint32_t s)
             {
                 Utils::ByteArray bytes(std::size_t(3), std::uint8_t(0x11), std::size_t(3 + 32));
                 const Utils::ByteArray answer = Forge(server, s, 0, StlCmd::cmdConnected);
                 bytes.Append(answer.Data(), answer.Size(), false);
                 return bytes;
             },
             "cli Connected", ""},
            {"answer numbered 1", [&](std::uint32_t s) { return Forge(server, s, 1, StlCmd::cmdConnected); },
             "cli Disconnected dcWrongHeader", ""},
            {"answer of session 0", [&](std::uint32_t) { return Forge(server, 0, 0, StlCmd::cmdConnected); },
             "cli Disconnected dcWrongHeader", ""},
            {"answer from source 0", [&](std::uint32_t s) { return Forge(0, s, 0, StlCmd::cmdConnected); },
             "cli Disconnected dcWrongHeader", ""},
            {"pong", [&](std::uint32_t s) { return Forge(server, s, 0, StlCmd::cmdPong); }, nullptr,
             "Wrong type of initial packet cmdPong"},
            {"unknown command", [&](std::uint32_t s) { return Forge(server, s, 0, 9); }, nullptr,
             "Wrong type of initial packet 9"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            Start(m_cli, Param(1, c_calmMs, c_calmMs));
            ASSERT_TRUE(m_board.WaitSent("cli", 1));
            const std::uint32_t session = LastSent(m_cli).m_session;
            Inject(m_cli, {c.m_answer(session)});
            Flush(m_cli);

            if (c.m_heard == nullptr)
                EXPECT_TRUE(m_board.Notes("cli ").empty());
            else
                EXPECT_THAT(m_board.Notes("cli "), ElementsAre(c.m_heard));
            if (c.m_warning.empty())
                EXPECT_TRUE(Records("StlClient", "FsmWarning").empty());
            else
                EXPECT_THAT(Records("StlClient", "FsmWarning"), ElementsAre(c.m_warning));
            const std::string heard = c.m_heard == nullptr ? "" : c.m_heard;
            if (heard == "cli Connected")
            {
                EXPECT_THAT(Records("StlClient", "FsmEv"), Contains(testing::StartsWith("Setup session: ")));
            }
            if (heard == "cli Disconnected dcWrongHeader")
            {
                ASSERT_TRUE(m_board.WaitSent("cli", 2));
                EXPECT_EQ(StlCmd::cmdConnect, LastSent(m_cli).m_cmd);
                EXPECT_EQ(0, LastSent(m_cli).m_num);
                EXPECT_NE(session, LastSent(m_cli).m_session);
            }

            Stop(m_cli);
            Reset();
        }
    }

    TEST_F(StlConnectionTest, AcceptedAnswerSetsUpTheSessionFromItsHeader)
    {
        Start(m_cli, Param(1, c_calmMs, c_calmMs));
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
        const std::uint32_t mine = LastSent(m_cli).m_session;
        Inject(m_cli, {Forge(42, mine + 5, 0, StlCmd::cmdConnected)});
        EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("Setup session: " + Num(mine + 5) + " with dst 42"));
        // The session now carries the answer's id and expects 1 from source 42.
        Inject(m_cli, {Forge(42, mine + 5, 1, StlCmd::cmdData, Bytes("in"))});
        EXPECT_THAT(m_board.Notes("cli Data"), ElementsAre("cli Data 2"));
    }

    // The owner hears of a session before any of its data, also when the
    // opening packet and data arrive within one message of the thread (a
    // channel that delivers several frames per poll): the relay above builds
    // the other side at Connected, and data ahead of it would be lost.
    TEST_F(StlConnectionTest, DataArrivingWithTheOpeningPacketReachesTheOwnerAfterConnected)
    {
        Start(m_cli, Param(1, c_calmMs, c_calmMs));
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
        const std::uint32_t mine = LastSent(m_cli).m_session;
        Inject(m_cli, {Forge(42, mine, 0, StlCmd::cmdConnected), Forge(42, mine, 1, StlCmd::cmdData, Bytes("in")),
                       Forge(42, mine, 2, StlCmd::cmdData, Bytes("and"))});
        Flush(m_cli);
        EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Connected", "cli Data 2", "cli Data 3"));
        // Later data goes straight through again.
        Inject(m_cli, {Forge(42, mine, 3, StlCmd::cmdData, Bytes("more!"))});
        EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Connected", "cli Data 2", "cli Data 3", "cli Data 5"));

        Start(m_srv, Param(0, c_calmMs, c_calmMs));
        Inject(m_srv, {Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdData, Bytes("abc"))});
        Flush(m_srv);
        EXPECT_THAT(m_board.Notes("srv "), ElementsAre("srv Connected", "srv Data 3"));
    }

    // A channel may deliver several packets in one chunk: each is taken at
    // once, not left for the next chunk (which may come only with the next
    // ping, or never), also across a session that closes and one that opens
    // within the chunk.
    TEST_F(StlConnectionTest, EveryWholePacketOfAChunkIsTakenBeforeTheNextChunk)
    {
        struct Case
        {
            const char* m_name;
            bool m_atClient;
            // Given the session id the client chose.
            std::function<Utils::ByteArray(std::uint32_t)> m_chunk;
            std::vector<std::string> m_notes; // the end's owner notes and packets sent, in order
        };
        const Case cases[] = {
            {"the client's answer and data behind it", true,
             [](std::uint32_t s)
             {
                 return Joined({Forge(42, s, 0, StlCmd::cmdConnected), Forge(42, s, 1, StlCmd::cmdData, Bytes("in")),
                                Forge(42, s, 2, StlCmd::cmdData, Bytes("and"))});
             },
             {"cli> cmdConnect 0", "cli Connected", "cli Data 2", "cli Data 3"}},
            {"an open session's data and ping", false,
             [](std::uint32_t)
             {
                 return Joined({Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdData, Bytes("a")),
                                Forge(5, 9, 2, StlCmd::cmdData, Bytes("bb")), Forge(5, 9, 3, StlCmd::cmdPing)});
             },
             {"srv> cmdConnected 0", "srv> cmdPong 1", "srv Connected", "srv Data 1", "srv Data 2"}},
            {"a session closed and the next one opened", false,
             [](std::uint32_t)
             {
                 return Joined({Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdDisc),
                                Forge(5, 10, 0, StlCmd::cmdConnect), Forge(5, 10, 1, StlCmd::cmdData, Bytes("abc"))});
             },
             {"srv> cmdConnected 0", "srv> cmdDisconnected 1", "srv Disconnected dcDiscRemote",
              "srv> cmdConnected 0", "srv Connected", "srv Data 3"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            End& target = c.m_atClient ? m_cli : m_srv;
            const std::uint32_t mine = StartAlone(target, Param(c.m_atClient ? 1 : 0, c_calmMs, c_calmMs));
            Inject(target, {c.m_chunk(mine)});
            Flush(target);
            EXPECT_THAT(m_board.Notes(target.m_name), ElementsAreArray(c.m_notes));

            Stop(target);
            Reset();
        }
    }

    // A chunk that completes packets and starts another: the unfinished one
    // is still bounded by the fragmentation time-out (30 ms).
    TEST_F(StlConnectionTest, UnfinishedPacketBehindWholeOnesInAChunkStillTimesOut)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs, 30u));
        const Utils::ByteArray next = Forge(5, 9, 2, StlCmd::cmdData, Bytes("never whole"));
        Inject(m_srv, {Joined({Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdData, Bytes("abc")),
                               Utils::ByteArray(next.Data(), 20)})});
        ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
        Flush(m_srv);
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv> cmdConnected 0", "srv Connected", "srv Data 3",
                                                      "srv> cmdDisc 1", "srv Disconnected dcPacketRecvTimeout"));
    }

    // Without a session nothing else ends an unfinished packet (a server has
    // no answer to wait for, a client's may be far off): after the
    // fragmentation time-out (30 ms) it is dropped, so that it cannot swallow
    // the packets after it. The tick is due after that time-out, so it runs
    // after it.
    TEST_F(StlConnectionTest, UnfinishedPacketWithoutAnOpenSessionIsDroppedAfterTheFragmentTimeout)
    {
        // A header whose data never comes, far below the parser's limit.
        const Utils::ByteArray announced = Forge(5, 1, 1, StlCmd::cmdData, Utils::ByteArray(1000000, 0x22));
        const Utils::ByteArray header(announced.Data(), StlPacket::c_headerSize);
        struct Case
        {
            const char* m_name;
            bool m_atClient;
            std::function<Utils::ByteArray(std::uint32_t)> m_opening;
            std::string m_opened; // the owner's note
        };
        const Case cases[] = {
            {"server without a session", false, [](std::uint32_t) { return Forge(6, 2, 0, StlCmd::cmdConnect); },
             "srv Connected"},
            {"client waiting for its answer", true,
             [](std::uint32_t s) { return Forge(6, s, 0, StlCmd::cmdConnected); }, "cli Connected"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            End& target = c.m_atClient ? m_cli : m_srv;
            const std::uint32_t mine = StartAlone(target, Param(c.m_atClient ? 1 : 0, c_calmMs, c_calmMs, 30u));
            OnThread(target,
                     [&]()
                     {
                         target.m_wire->User().OnDataReceived(header);
                         iCore::MsgThreadFnDelayed(
                             *target.m_thread, [this]() { m_board.Note("tick"); }, 100);
                     });
            ASSERT_TRUE(m_board.WaitNotes("tick"));
            EXPECT_TRUE(m_board.Notes(target.m_name + " ").empty());
            const std::string node = c.m_atClient ? "StlClient" : "StlServer";
            EXPECT_THAT(Records(node, "FsmWarning"),
                        ElementsAre("Unfinished packet dropped after 30 ms: 32 bytes received, 1000032 held"));

            Inject(target, {c.m_opening(mine)});
            Flush(target);
            EXPECT_THAT(m_board.Notes(target.m_name + " "), ElementsAre(c.m_opened));

            Stop(target);
            Reset();
        }
    }

    // A session that closes on a packet of a chunk leaves the bytes behind
    // it to the next one; an unfinished packet among them stays bounded by
    // the fragmentation time-out (30 ms) across the client's new connect.
    TEST_F(StlConnectionTest, UnfinishedPacketKeptAcrossTheClientsNewConnectIsStillDropped)
    {
        Start(m_cli, Param(1, c_calmMs, c_calmMs, 30u));
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
        const std::uint32_t first = LastSent(m_cli).m_session;
        const Utils::ByteArray tail = Forge(42, first, 2, StlCmd::cmdData, Bytes("never whole"));
        Inject(m_cli, {Joined({Forge(42, first, 0, StlCmd::cmdConnected),
                               Forge(42, first, 5, StlCmd::cmdData, Bytes("x")), Utils::ByteArray(tail.Data(), 20)})});
        // Behind the new connect, which the close posted.
        OnThread(m_cli,
                 [this]() { iCore::MsgThreadFnDelayed(*m_cli.m_thread, [this]() { m_board.Note("tick"); }, 100); });
        ASSERT_TRUE(m_board.WaitNotes("tick"));
        // The 20 bytes keep the whole chunk they came in.
        EXPECT_THAT(Records("StlClient", "FsmWarning"),
                    ElementsAre("Unfinished packet dropped after 30 ms: 20 bytes received, 85 held"));

        const Sent next = LastSent(m_cli);
        ASSERT_EQ(StlCmd::cmdConnect, next.m_cmd);
        ASSERT_NE(first, next.m_session);
        Inject(m_cli, {Forge(42, next.m_session, 0, StlCmd::cmdConnected)});
        Flush(m_cli);
        EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Disconnected dcWrongHeader", "cli Connected"));
    }

    // Data queued behind the opening notification belongs to that session: a
    // session closed before it is handed over takes its data with it.
    TEST_F(StlConnectionTest, DataQueuedBehindTheOpeningDiesWithItsSession)
    {
        Start(m_cli, Param(1, c_calmMs, c_calmMs));
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
        const std::uint32_t mine = LastSent(m_cli).m_session;
        Inject(m_cli, {Forge(42, mine, 0, StlCmd::cmdConnected), Forge(42, mine, 1, StlCmd::cmdData, Bytes("in")),
                       Forge(42, mine, 2, StlCmd::cmdDisc)});
        Flush(m_cli);
        EXPECT_THAT(m_board.Notes("cli Data"), testing::IsEmpty());
    }

    // A session that closes while the notice of its opening is still queued
    // has been reported closed already: the owner hears only its Disconnected,
    // never a Connected after it (an owner that builds its far side at
    // Connected would build it for a session that is gone). The next session
    // is announced as usual, also one that opens within the same message.
    TEST_F(StlConnectionTest, SessionClosedBeforeItsOpeningIsHandedOverIsOnlyReportedClosed)
    {
        using Chunks = std::vector<Utils::ByteArray>;
        struct Case
        {
            const char* m_name;
            bool m_atClient;
            // Given the session id the client chose.
            std::function<Chunks(std::uint32_t)> m_chunks;
            std::vector<std::string> m_heard; // without the side's name
        };
        const Case cases[] = {
            {"client, the peer disconnects", true,
             [](std::uint32_t s) {
                 return Chunks{Forge(42, s, 0, StlCmd::cmdConnected), Forge(42, s, 1, StlCmd::cmdDisc)};
             },
             {"Disconnected dcDiscRemote"}},
            {"client, data of another source", true,
             [](std::uint32_t s) {
                 return Chunks{Forge(42, s, 0, StlCmd::cmdConnected), Forge(43, s, 1, StlCmd::cmdData, Bytes("x"))};
             },
             {"Disconnected dcWrongHeader"}},
            {"server, the peer disconnects", false,
             [](std::uint32_t) {
                 return Chunks{Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdDisc)};
             },
             {"Disconnected dcDiscRemote"}},
            {"server, a new session opens behind it", false,
             [](std::uint32_t) {
                 return Chunks{Forge(5, 9, 0, StlCmd::cmdConnect), Forge(5, 9, 1, StlCmd::cmdDisc),
                               Forge(5, 10, 0, StlCmd::cmdConnect), Forge(5, 10, 1, StlCmd::cmdData, Bytes("abc"))};
             },
             {"Disconnected dcDiscRemote", "Connected", "Data 3"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            End& target = c.m_atClient ? m_cli : m_srv;
            const std::uint32_t mine = StartAlone(target, Param(c.m_atClient ? 1 : 0, c_calmMs, c_calmMs));
            Inject(target, c.m_chunks(mine));
            Flush(target);
            std::vector<std::string> heard;
            for (const std::string& note : c.m_heard)
                heard.push_back(target.m_name + " " + note);
            EXPECT_THAT(m_board.Notes(target.m_name + " "), ElementsAreArray(heard));

            if (c.m_atClient)
            {
                // Already on its way after an error; started by the owner after
                // the peer's disconnect.
                OnThread(m_cli, [&]() { m_cli.m_conn->Connect(); });
                const Sent next = LastSent(m_cli);
                ASSERT_EQ(StlCmd::cmdConnect, next.m_cmd);
                ASSERT_NE(mine, next.m_session);
                Inject(m_cli, {Forge(42, next.m_session, 0, StlCmd::cmdConnected)});
                Flush(m_cli);
                heard.push_back("cli Connected");
                EXPECT_THAT(m_board.Notes("cli "), ElementsAreArray(heard));
            }

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // A server alone, without a session.
    TEST_F(StlConnectionTest, ServerOpensASessionOnlyOnAConnectWithASource)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs));
        Inject(m_srv, {Forge(5, 9, 0, StlCmd::cmdData, Bytes("bad")), Forge(5, 9, 0, StlCmd::cmdPing)});
        Inject(m_srv, {Forge(0, 9, 0, StlCmd::cmdConnect)});
        Flush(m_srv);
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Disconnected dcWrongHeader"));
        EXPECT_TRUE(Records("StlServer", "FsmErr").empty());
        EXPECT_TRUE(Records("StlServer", "FsmWarning").empty());

        // A later connect opens the session at its own number.
        Inject(m_srv, {Forge(5, 9, 5, StlCmd::cmdConnect)});
        ASSERT_TRUE(m_board.WaitNotes("srv Connected"));
        Inject(m_srv, {Forge(5, 9, 6, StlCmd::cmdData, Bytes("abc"))});
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv Disconnected dcWrongHeader", "srv> cmdConnected 0",
                                                      "srv Connected", "srv Data 3"));
        std::string stats;
        OnThread(m_srv, [&]() { stats = m_srv.m_conn->GetStats().ToString(); });
        EXPECT_THAT(stats, HasSubstr("sessions 2;"));
    }

    TEST_F(StlConnectionTest, PacketWithoutASessionIsNamedInAWarning)
    {
        StartOptions down;
        down.m_transportUp = false;
        Start(m_cli, Param(1, c_calmMs, c_calmMs), down);
        Flush(m_cli);
        Inject(m_cli, {Forge(5, 7, 0, StlCmd::cmdPong), Forge(5, 7, 1, 300)});
        EXPECT_THAT(
            Records("StlClient", "Warning"),
            ElementsAre("Unexpected packet without curr session. Packet ignored. Rx: Cmd:cmdPong, SessionId:7, "
                        "num:0, sz:0 State: stWaitTranspCli",
                        "Unexpected packet without curr session. Packet ignored. Rx: Cmd:300, SessionId:7, num:1, "
                        "sz:0 State: stWaitTranspCli"));
        EXPECT_TRUE(m_board.Notes().empty());
    }

    // Bytes that are not a whole valid packet, fed to an open server session
    // (fragmentation time-out 30 ms). Skipped bytes close it at once with
    // dcBadPacket, an unfinished packet after the time-out with
    // dcPacketRecvTimeout; cmdDisc goes out first, and the client answers it.
    TEST_F(StlConnectionTest, DamagedBytesCloseTheSessionAndNeverReachTheOwner)
    {
        struct Ctx
        {
            Utils::ByteArray m_packet; // a valid cmdData packet with the data "leak", next in sequence
        };
        auto slice = [](const Utils::ByteArray& p, std::size_t from, std::size_t to)
        { return Utils::ByteArray(p.Data() + from, to - from); };
        auto flip = [](Utils::ByteArray p, std::size_t at)
        {
            p.Data()[at] ^= 0xFF;
            return p;
        };
        struct Case
        {
            const char* m_name;
            std::function<std::vector<Utils::ByteArray>(const Ctx&)> m_chunks;
            const char* m_cause; // nullptr: the packet is whole and arrives
        };
        const Case cases[] = {
            {"junk without magic", [](const Ctx&) { return std::vector<Utils::ByteArray>{Utils::ByteArray(10, 0x11)}; },
             "dcBadPacket"},
            {"three junk bytes", [](const Ctx&) { return std::vector<Utils::ByteArray>{Utils::ByteArray(3, 0x11)}; },
             "dcPacketRecvTimeout"},
            {"junk before a whole packet",
             [](const Ctx& x)
             {
                 Utils::ByteArray bytes(std::size_t(3), std::uint8_t(0x11), std::size_t(3) + x.m_packet.Size());
                 bytes.Append(x.m_packet.Data(), x.m_packet.Size(), false);
                 return std::vector<Utils::ByteArray>{bytes};
             },
             "dcBadPacket"},
            {"truncated header", [&](const Ctx& x) { return std::vector<Utils::ByteArray>{slice(x.m_packet, 0, 20)}; },
             "dcPacketRecvTimeout"},
            {"truncated data",
             [&](const Ctx& x) { return std::vector<Utils::ByteArray>{slice(x.m_packet, 0, x.m_packet.Size() - 2)}; },
             "dcPacketRecvTimeout"},
            {"bad header CRC", [&](const Ctx& x) { return std::vector<Utils::ByteArray>{flip(x.m_packet, 30)}; },
             "dcBadPacket"},
            {"bad data CRC",
             [&](const Ctx& x) { return std::vector<Utils::ByteArray>{flip(x.m_packet, x.m_packet.Size() - 1)}; },
             "dcBadPacket"},
            {"header announcing more than 8 MiB",
             [&](const Ctx& x)
             {
                 Utils::ByteArray header = slice(x.m_packet, 0, 32);
                 std::uint8_t* h = header.Data();
                 const std::uint32_t size = 8 * 1024 * 1024 + 1;
                 const std::uint8_t sizeBytes[] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                                                   std::uint8_t(size >> 8), std::uint8_t(size)};
                 std::copy(std::begin(sizeBytes), std::end(sizeBytes), h + 20);
                 const std::uint32_t crc = Utils::UpdateCRC32(h, 28, 0xFFFFFFFF, true);
                 const std::uint8_t crcBytes[] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16),
                                                  std::uint8_t(crc >> 8), std::uint8_t(crc)};
                 std::copy(std::begin(crcBytes), std::end(crcBytes), h + 28);
                 return std::vector<Utils::ByteArray>{header};
             },
             "dcBadPacket"},
            {"whole packet in three chunks",
             [&](const Ctx& x)
             {
                 const std::size_t n = x.m_packet.Size();
                 return std::vector<Utils::ByteArray>{slice(x.m_packet, 0, 10), slice(x.m_packet, 10, 33),
                                                      slice(x.m_packet, 33, n)};
             },
             nullptr},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs, 30));
            const Sent last = LastSent(m_cli);
            const Ctx ctx{Forge(SrcOf(m_cli), last.m_session, static_cast<std::uint16_t>(last.m_num + 1),
                                StlCmd::cmdData, Bytes("leak"))};
            Inject(m_srv, c.m_chunks(ctx));

            if (c.m_cause == nullptr)
            {
                EXPECT_THAT(m_board.Notes("srv "), ElementsAre("srv Connected", "srv Data 4"));
            }
            else
            {
                ASSERT_TRUE(m_board.WaitNotes("cli Disconnected"));
                Flush(m_srv);
                EXPECT_THAT(m_board.Notes("srv "),
                            ElementsAre("srv Connected", std::string("srv Disconnected ") + c.m_cause));
                EXPECT_THAT(m_board.Notes("srv>"), ElementsAre("srv> cmdConnected 0", "srv> cmdDisc 1"));
                EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Connected", "cli Disconnected dcDiscRemote"));
                EXPECT_THAT(Records("StlServer", "Info"), Contains(std::string("Close session: ") + c.m_cause));
                EXPECT_THAT(Records("StlServer", "FsmEv"), Contains("Begin Disc flow"));
            }
            EXPECT_TRUE(m_board.Notes("cli Data").empty());

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // A server alone (fragment 10 ms, the rest calm): a session closed while
    // an unfinished packet waits leaves neither its bytes nor its
    // fragmentation timer to the next session. The close and the next
    // session's connect are queued before that timer starts, so the next
    // session is open when it would run out; the tick is due after it.
    TEST_F(StlConnectionTest, ClosingASessionDropsItsUnfinishedPacketAndItsFragmentTimer)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs, 10u));
        const Utils::ByteArray announced = Forge(5, 1, 1, StlCmd::cmdData, Utils::ByteArray(100, 0x22));
        OnThread(m_srv,
                 [&]()
                 {
                     m_srv.m_wire->User().OnDataReceived(Forge(5, 1, 0, StlCmd::cmdConnect));
                     m_srv.m_wire->User().OnError(L"reset");
                     // With the old header still buffered this connect would be taken for its data.
                     iCore::MsgThreadFn(*m_srv.m_thread, [this]()
                                        { m_srv.m_wire->User().OnDataReceived(Forge(6, 2, 0, StlCmd::cmdConnect)); });
                     m_srv.m_wire->User().OnDataReceived(Utils::ByteArray(announced.Data(), 32));
                     iCore::MsgThreadFnDelayed(
                         *m_srv.m_thread, [this]() { m_board.Note("tick"); }, 100);
                 });
        ASSERT_TRUE(m_board.WaitNotes("tick"));
        Flush(m_srv);
        EXPECT_THAT(m_board.Notes(), ElementsAre("srv> cmdConnected 0", "srv Connected", "srv Disconnected dcTranspErr",
                                                 "srv> cmdConnected 0", "srv Connected", "tick"));
    }

    // The ends' timers on a clock the test moves.
    class StlConnectionClockTest : protected TestSupport::ManualClockFirst, public StlConnectionTest
    {
    };

    // The fragmentation time-out (30 ms) counts from the last chunk that left
    // the packet unfinished, not from the first, however the timer behind it
    // is kept. A timer falls due one tick after its interval has passed.
    TEST_F(StlConnectionClockTest, FragmentTimeoutCountsFromTheLastChunkThatLeftThePacketUnfinished)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs, 30u));
        const Utils::ByteArray announced = Forge(5, 1, 1, StlCmd::cmdData, Utils::ByteArray(1000, 0x22));
        const auto advance = [this](Platform::dword ms)
        {
            m_clock.Advance(ms);
            Flush(m_srv);
        };
        const auto dropped = [this]() { return Records("StlServer", "FsmWarning"); };

        Inject(m_srv, {Utils::ByteArray(announced.Data(), 40)});
        advance(20);
        Inject(m_srv, {Utils::ByteArray(announced.Data() + 40, 40)});
        advance(20);
        EXPECT_THAT(dropped(), ElementsAre());
        advance(10);
        EXPECT_THAT(dropped(), ElementsAre());
        advance(1);
        EXPECT_THAT(dropped(), ElementsAre("Unfinished packet dropped after 30 ms: 80 bytes received, 1032 held"));
    }
}
