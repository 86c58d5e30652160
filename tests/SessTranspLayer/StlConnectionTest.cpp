#include "SessTranspLayer/StlConnection.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessTranspLayer/StlConnectionPair.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "iCore/MsgTimerEx.h"

namespace StlConnectionTests
{
    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    TEST_F(StlConnectionTest, HandshakeOpensOneSessionOnBothSides)
    {
        Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));

        const std::vector<Sent> cli = m_board.SentBy("cli");
        const std::vector<Sent> srv = m_board.SentBy("srv");
        ASSERT_EQ(1u, cli.size());
        ASSERT_EQ(1u, srv.size());
        const std::uint32_t session = cli[0].m_session;
        EXPECT_NE(0u, session);
        EXPECT_EQ(StlCmd::cmdConnect, cli[0].m_cmd);
        EXPECT_EQ(0, cli[0].m_num);
        EXPECT_EQ(SrcOf(m_cli), cli[0].m_src);
        EXPECT_EQ(StlCmd::cmdConnected, srv[0].m_cmd);
        EXPECT_EQ(0, srv[0].m_num);
        EXPECT_EQ(session, srv[0].m_session);
        EXPECT_EQ(SrcOf(m_srv), srv[0].m_src);
        EXPECT_NE(SrcOf(m_cli), SrcOf(m_srv));

        // Connected is posted: the session is already open when the owner hears it.
        EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli> cmdConnect 0", "cli Connected"));
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv> cmdConnected 0", "srv Connected"));

        EXPECT_THAT(Records("StlClient", "Info"),
                    ElementsAre("SrcId = " + Num(SrcOf(m_cli)), "Start new session with id=" + Num(session),
                                "Session Connected"));
        EXPECT_THAT(Records("StlServer", "Info"), ElementsAre("SrcId = " + Num(SrcOf(m_srv)), "Session Connected"));
        EXPECT_THAT(Records("StlClient", "state"), ElementsAre("Change state: stInitialCli->stWaitConnected",
                                                               "Change state: stWaitConnected->stConnected"));
        EXPECT_THAT(Records("StlServer", "state"), ElementsAre("Change state: stInitialSrv->stConnected"));
        EXPECT_THAT(Records("StlClient", "FsmEv"),
                    ElementsAre("EvConnectCmd in state stInitialCli",
                                "Setup session: " + Num(session) + " with dst " + Num(SrcOf(m_srv)),
                                "EvConnected in state stWaitConnected", "Start ping " + Num(c_calmMs) + "ms"));
        EXPECT_THAT(Records("StlServer", "FsmEv"),
                    ElementsAre("Setup session: " + Num(session) + " with dst " + Num(SrcOf(m_cli)),
                                "EvConnectPackCmd in state stInitialSrv"));
        const std::string connect = "Cmd:cmdConnect, SessionId:" + Num(session) + ", num:0, sz:0";
        const std::string connected = "Cmd:cmdConnected, SessionId:" + Num(session) + ", num:0, sz:0";
        EXPECT_THAT(Records("StlClient", "packet"), ElementsAre("Tx: " + connect, "Rx: " + connected));
        EXPECT_THAT(Records("StlServer", "packet"), ElementsAre("Rx: " + connect, "Tx: " + connected));

        std::string cliStats;
        std::string srvStats;
        OnThread(m_cli, [&]() { cliStats = m_cli.m_conn->GetStats().ToString(); });
        OnThread(m_srv, [&]() { srvStats = m_srv.m_conn->GetStats().ToString(); });
        const std::string oneEach =
            "max packet 4096 bytes; sessions 1; send count 1, total 32bytes, avg 32bytes; recv count 1, total 32bytes, "
            "avg 32bytes";
        EXPECT_EQ(oneEach, cliStats);
        EXPECT_EQ(oneEach, srvStats);

        // A transport that reports connected again changes nothing.
        OnThread(m_cli, [&]() { m_cli.m_wire->User().OnConnected(); });
        OnThread(m_srv, [&]() { m_srv.m_wire->User().OnConnected(); });
        Flush(m_cli);
        Flush(m_srv);
        EXPECT_THAT(Records("StlClient", "FsmWarning"),
                    ElementsAre("No transition for EvConnectCmd in state stConnected"));
        EXPECT_THAT(Records("StlServer", "FsmWarning"),
                    ElementsAre("No transition for EvConnectCmd in state stConnected"));
        EXPECT_EQ(1u, m_board.SentBy("cli").size());
        EXPECT_EQ(1u, m_board.SentBy("srv").size());
        EXPECT_TRUE(m_board.Notes("wrong").empty());
    }

    TEST_F(StlConnectionTest, ClientWaitsForItsTransportBeforeItConnects)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs));
        StartOptions down;
        down.m_transportUp = false;
        Start(m_cli, Param(1, c_calmMs, c_calmMs), down);
        Flush(m_cli);
        EXPECT_TRUE(m_board.SentBy("cli").empty());
        EXPECT_THAT(Records("StlClient", "state"), ElementsAre("Change state: stInitialCli->stWaitTranspCli"));

        OnThread(m_cli, [&]() { m_cli.m_wire->User().OnConnected(); });
        ASSERT_TRUE(m_board.WaitNotes("cli Connected"));
        ASSERT_TRUE(m_board.WaitNotes("srv Connected"));
        EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("Transport connected."));
        EXPECT_THAT(m_board.Notes("cli>"), ElementsAre("cli> cmdConnect 0"));
    }

    // The owner hears dcTranspErr even without a session; a client then waits
    // for the transport and opens a new session, a server waits for cmdConnect.
    TEST_F(StlConnectionTest, TransportErrorClosesTheSessionAndTheClientWaitsForTheTransport)
    {
        // A short answer time: the server still holds the old session when the
        // new cmdConnect comes and closes it; the repeated one opens the new.
        Pair(Param(1, 20, c_calmMs), Param(0, c_calmMs, c_calmMs));
        const std::uint32_t first = LastSent(m_cli).m_session;

        OnThread(m_cli, [&]() { m_cli.m_wire->User().OnError(L"cable pulled"); });
        ASSERT_TRUE(m_board.WaitNotes("cli Disconnected"));
        Flush(m_cli);
        EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Connected", "cli Disconnected dcTranspErr"));
        EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("Transport OnError with cause cable pulled"));
        EXPECT_THAT(Records("StlClient", "Info"), Contains("Close session: dcTranspErr"));
        EXPECT_THAT(Records("StlClient", "state"),
                    ElementsAre("Change state: stInitialCli->stWaitConnected",
                                "Change state: stWaitConnected->stConnected", "Change state: stConnected->stInitialCli",
                                "Change state: stInitialCli->stWaitTranspCli"));

        OnThread(m_cli, [&]() { m_cli.m_wire->User().OnConnected(); });
        ASSERT_TRUE(m_board.WaitNotes("cli Connected", 2));
        ASSERT_TRUE(m_board.WaitNotes("srv Connected", 2));
        EXPECT_NE(first, LastSent(m_cli).m_session);
        EXPECT_THAT(m_board.Notes("srv Disconnected"), ElementsAre("srv Disconnected dcWrongHeader"));

        OnThread(m_srv, [&]() { m_srv.m_wire->User().OnError(L"gone"); });
        ASSERT_TRUE(m_board.WaitNotes("srv Disconnected", 2));
        Flush(m_srv); // the state changes after the owner heard of the close
        EXPECT_THAT(m_board.Notes("srv Disconnected"),
                    ElementsAre("srv Disconnected dcWrongHeader", "srv Disconnected dcTranspErr"));
        EXPECT_THAT(Records("StlServer", "state"),
                    ElementsAre("Change state: stInitialSrv->stConnected", "Change state: stConnected->stInitialSrv",
                                "Change state: stInitialSrv->stConnected", "Change state: stConnected->stInitialSrv"));

        EXPECT_TRUE(m_board.Notes("wrong").empty());
    }

    TEST_F(StlConnectionTest, UnansweredConnectIsRepeatedInTheSameSessionAndTheOwnerHearsNothing)
    {
        Start(m_cli, Param(1, 20, c_calmMs)); // no server: every packet is lost
        ASSERT_TRUE(m_board.WaitSent("cli", 4));
        OnThread(m_cli, [&]() { m_cli.m_conn->Send(Bytes("early")); });
        Stop(m_cli);

        const std::vector<Sent> sent = m_board.SentBy("cli");
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(StlCmd::cmdConnect, sent[i].m_cmd);
            EXPECT_EQ(i, sent[i].m_num);
            EXPECT_EQ(sent[0].m_session, sent[i].m_session);
        }
        const std::vector<std::string> ev = Records("StlClient", "FsmEv");
        EXPECT_EQ(sent.size() - 1,
                  static_cast<std::size_t>(std::count(ev.begin(), ev.end(), "Connection timeout. Try connect again.")));
        EXPECT_THAT(ev, Contains("EvErr cause: dcRspTimeout in state stWaitConnected"));
        // The recovery's own EvConnectCmd finds no direction while the client waits.
        EXPECT_THAT(Records("StlClient", "FsmWarning"),
                    Contains("No transition for EvConnectCmd in state stWaitConnected"));
        EXPECT_THAT(Records("StlClient", "Warning"),
                    ElementsAre("User try Send data in state stWaitConnected. Ignore."));
        EXPECT_TRUE(m_board.Notes("cli ").empty());
        EXPECT_THAT(Records("StlClient", "state"), ElementsAre("Change state: stInitialCli->stWaitConnected"));
    }

    // A header announcing more data than ever comes, before the answer: the
    // parser would take every later byte, the real answer included, as that
    // data. A repeated connect starts from a clean parser.
    TEST_F(StlConnectionTest, UnfinishedPacketBeforeTheAnswerIsDroppedAtTheRepeatedConnect)
    {
        Start(m_cli, Param(1, 20, c_calmMs)); // no server: the test answers
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
        const std::uint32_t session = m_board.SentBy("cli")[0].m_session;
        const std::uint64_t peer = 0x1234567890ULL;
        const Utils::ByteArray big =
            Forge(peer, session, 0, StlCmd::cmdConnected, Utils::ByteArray(std::string(60000, 'x')));
        Inject(m_cli, {Utils::ByteArray(big.Data(), 100)});
        const std::size_t sentBefore = m_board.SentBy("cli").size();
        ASSERT_TRUE(m_board.WaitSent("cli", sentBefore + 1));

        Inject(m_cli, {Forge(peer, session, 0, StlCmd::cmdConnected)});
        ASSERT_TRUE(m_board.WaitNotes("cli Connected"));
        EXPECT_THAT(Records("StlClient", "state"), Contains("Change state: stWaitConnected->stConnected"));
    }

    // Packets forged as the client's, so the server's steps are fixed by the
    // order of the chunks; its ping watch (20 + 30 ms) runs in real time.
    TEST_F(StlConnectionTest, ServerIgnoresRepeatedConnectUntilItsPingWatchClosesTheSession)
    {
        Start(m_srv, Param(0, 20, 30));
        const std::uint64_t peer = 0x1234567890ULL;
        const std::uint32_t session = 77;
        Inject(m_srv, {Forge(peer, session, 0, StlCmd::cmdConnect), Forge(peer, session, 1, StlCmd::cmdConnect),
                       Forge(peer, session, 2, StlCmd::cmdPing)});
        EXPECT_THAT(Records("StlServer", "FsmWarning"),
                    Contains("No transition for EvConnectPackCmd in state stConnected"));

        ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
        EXPECT_THAT(Records("StlServer", "FsmWarning"),
                    ElementsAre("No transition for EvConnectPackCmd in state stConnected", "RxPing timeout"));
        EXPECT_THAT(Records("StlServer", "FsmEv"), Contains("EvErr cause: dcRspTimeout in state stConnected"));

        // The next repeat opens the session again, its number the new start.
        Inject(m_srv,
               {Forge(peer, session, 3, StlCmd::cmdConnect), Forge(peer, session, 4, StlCmd::cmdData, Bytes("abc"))});
        // The data waits behind the session's opening, posted right after it.
        ASSERT_TRUE(m_board.WaitNotes("srv Data"));
        // The reopened session's own watch may have closed it again since.
        const std::vector<std::string> notes = m_board.Notes("srv");
        ASSERT_GE(notes.size(), 7u);
        EXPECT_THAT(std::vector<std::string>(notes.begin(), notes.begin() + 7),
                    ElementsAre("srv> cmdConnected 0", "srv> cmdPong 1", "srv Connected",
                                "srv Disconnected dcRspTimeout", "srv> cmdConnected 0", "srv Connected", "srv Data 3"));
        for (const Sent& s : m_board.SentBy("srv"))
            EXPECT_EQ(session, s.m_session);
    }

    // A server alone with a watch of 400 + 400 ms. A ping 50 ms or more after
    // the connect moves the watch's end to 850 ms or more after the ping's
    // timer was armed, so the session closes no earlier than that; without
    // the move it would close 800 ms after the connect. Only a lower bound is
    // checked (timers never fire early; a loaded machine may fire them late).
    TEST_F(StlConnectionTest, PingRestartsTheServersWatch)
    {
        Start(m_srv, Param(0, 400, 400));
        std::unique_ptr<iCore::MsgTimerEx> ping;
        std::chrono::steady_clock::time_point pingArmed;
        OnThread(m_srv, [&]() {
            m_srv.m_wire->User().OnDataReceived(Forge(5, 1, 0, StlCmd::cmdConnect));
            pingArmed = std::chrono::steady_clock::now();
            ping = std::make_unique<iCore::MsgTimerEx>(*m_srv.m_thread);
            ping->Start([&]() { m_srv.m_wire->User().OnDataReceived(Forge(5, 1, 1, StlCmd::cmdPing)); }, 50, false);
        });
        ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
        // The tick count the timers run on has whole milliseconds: 1 ms of slack.
        EXPECT_GE(std::chrono::steady_clock::now() - pingArmed, std::chrono::milliseconds(849));
        OnThread(m_srv, [&]() { ping.reset(); });
        EXPECT_THAT(m_board.Notes(), ElementsAre("srv> cmdConnected 0", "srv Connected", "srv> cmdPong 1",
                                                 "srv Disconnected dcRspTimeout"));
    }

    // The client pings every 20 ms and waits 10 ms for each pong; the server's
    // pongs are lost, so each ping's timer closes the session and the client
    // starts a new one by itself, which the server takes up after closing its
    // own old one.
    TEST_F(StlConnectionTest, MissingPongClosesTheSessionAndTheClientStartsANewOne)
    {
        StartOptions dropPongs;
        dropPongs.m_drop = DropAll(StlCmd::cmdPong);
        Pair(Param(1, 10, 20), Param(0, c_calmMs, c_calmMs), StartOptions(), dropPongs);
        ASSERT_TRUE(m_board.WaitNotes("cli Disconnected"));
        ASSERT_TRUE(m_board.WaitNotes("cli Connected", 2));
        Stop(m_cli);

        EXPECT_THAT(m_board.Notes("cli Disconnected"), Each("cli Disconnected dcRspTimeout"));
        // cmdConnected stopped the connect timer (10 ms), which would otherwise
        // have run out before the first ping (20 ms after it).
        const std::vector<std::string> notes = m_board.Notes();
        const auto firstPing = std::find_if(notes.begin(), notes.end(),
                                            [](const std::string& n) { return n.rfind("cli> cmdPing", 0) == 0; });
        ASSERT_NE(notes.end(), firstPing);
        EXPECT_EQ(firstPing, std::find(notes.begin(), firstPing, "cli Disconnected dcRspTimeout"));
        EXPECT_THAT(m_board.Notes("srv>"), Contains(testing::StartsWith("srv> cmdPong")));
        EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("Start ping 20ms"));
        EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("Restart new session. Try connect again."));
        EXPECT_THAT(Records("StlClient", "Info"), Contains("Close session: dcRspTimeout"));

        // The first session's packets: cmdConnect, then pings; the next session
        // starts again at 0 under another id.
        const std::vector<Sent> sent = m_board.SentBy("cli");
        ASSERT_GE(sent.size(), 2u);
        const auto next =
            std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.m_session != sent[0].m_session; });
        ASSERT_NE(sent.end(), next);
        EXPECT_EQ(StlCmd::cmdConnect, next->m_cmd);
        EXPECT_EQ(0, next->m_num);
        EXPECT_TRUE(std::any_of(sent.begin(), next, [](const Sent& s) { return s.m_cmd == StlCmd::cmdPing; }));
        EXPECT_THAT(m_board.Notes("srv Disconnected"), Contains("srv Disconnected dcWrongHeader"));
        EXPECT_TRUE(m_board.Notes("wrong").empty());
    }

    TEST_F(StlConnectionTest, LongPacketsGoOutAsSlicesAndArriveWhole)
    {
        struct Case
        {
            std::size_t m_dataSize;
            std::vector<std::size_t> m_sends;
            const char* m_stats; // the client's send statistics after the handshake and the packet
        };
        const Case cases[] = {
            {10000, {4096, 4096, 1840}, "count 2, total 9.8Kbytes, avg 4.9Kbytes"},
            {4064, {4096}, "count 2, total 4.0Kbytes, avg 2.0Kbytes"},
            {4065, {4096, 1}, "count 2, total 4.0Kbytes, avg 2.0Kbytes"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_dataSize);
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
            std::vector<std::uint8_t> pattern(c.m_dataSize);
            for (std::size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = static_cast<std::uint8_t>(i * 7);
            const Utils::ByteArray data(pattern.data(), pattern.size());
            OnThread(m_cli, [&]() { m_cli.m_conn->Send(data); });
            ASSERT_TRUE(m_board.WaitNotes("srv Data"));

            const std::vector<std::size_t> sizes = m_board.Get().m_sendSizes["cli"];
            ASSERT_EQ(c.m_sends.size() + 1, sizes.size());
            EXPECT_EQ(32u, sizes[0]);
            EXPECT_THAT(std::vector<std::size_t>(sizes.begin() + 1, sizes.end()), ElementsAreArray(c.m_sends));
            const std::vector<Utils::ByteArray> received = m_srv.m_owner->Received();
            ASSERT_EQ(1u, received.size());
            ASSERT_EQ(pattern.size(), received[0].Size());
            EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), received[0].Data()));
            std::string stats;
            OnThread(m_cli, [&]() { stats = m_cli.m_conn->GetStats().ToString(); });
            EXPECT_EQ(std::string("max packet 4096 bytes; sessions 1; send ") + c.m_stats +
                          "; recv count 1, total 32bytes, avg 32bytes",
                      stats);
            EXPECT_THAT(Records("StlClient", "FsmEv"), Contains("User SendData size " + Num(c.m_dataSize)));

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // A channel that joins and cuts bytes: whatever lands in one chunk, each
    // packet reaches the owner as soon as its last byte has arrived, both
    // ways, and the session still closes as asked.
    TEST_F(StlConnectionTest, SessionCarriesEveryPacketOverAChannelThatJoinsAndCutsBytes)
    {
        // Sizes with and without slicing (4096), each with its own pattern.
        const std::size_t sizes[] = {1, 100, 5000};
        auto pattern = [](std::size_t size)
        {
            std::vector<std::uint8_t> bytes(size);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
            return bytes;
        };
        auto payload = [&](std::size_t size)
        {
            const std::vector<std::uint8_t> bytes = pattern(size);
            return Utils::ByteArray(bytes.data(), bytes.size());
        };
        auto expectReceived = [&](Owner& owner)
        {
            const std::vector<Utils::ByteArray> received = owner.Received();
            ASSERT_EQ(std::size(sizes), received.size());
            for (std::size_t i = 0; i < received.size(); ++i)
            {
                const Utils::ByteArray& got = received[i];
                EXPECT_EQ(pattern(sizes[i]), std::vector<std::uint8_t>(got.Data(), got.Data() + got.Size())) << i;
            }
        };
        // 1: cut only; 45: a header split, the next packet's start joined to
        // the end of one; 1000: several whole packets in one chunk; 1 MiB:
        // everything sent within one message in one chunk.
        for (const std::size_t cut : {std::size_t(1), std::size_t(45), std::size_t(1000), std::size_t(1) << 20})
        {
            SCOPED_TRACE(cut);
            StartOptions options;
            options.m_cutSize = cut;
            Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs), options, options);

            // All three within one message of the sender's thread.
            for (End* from : {&m_cli, &m_srv})
            {
                End& to = from == &m_cli ? m_srv : m_cli;
                OnThread(*from,
                         [&]()
                         {
                             for (const std::size_t size : sizes)
                                 from->m_conn->Send(payload(size));
                         });
                ASSERT_TRUE(m_board.WaitNotes(to.m_name + " Data", std::size(sizes)));
                EXPECT_THAT(m_board.Notes(to.m_name + " Data"),
                            ElementsAre(to.m_name + " Data 1", to.m_name + " Data 100", to.m_name + " Data 5000"));
                expectReceived(*to.m_owner);
            }

            OnThread(m_cli, [&]() { m_cli.m_conn->Disconnect(); });
            ASSERT_TRUE(m_board.WaitNotes("cli Disconnected"));
            ASSERT_TRUE(m_board.WaitNotes("srv Disconnected"));
            EXPECT_THAT(m_board.Notes("cli Disconnected"), ElementsAre("cli Disconnected dcDiscByUser"));
            EXPECT_THAT(m_board.Notes("srv Disconnected"), ElementsAre("srv Disconnected dcDiscRemote"));

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    // The asker waits 20 ms for cmdDisconnected where the answer is lost.
    TEST_F(StlConnectionTest, DisconnectEndsTheSessionOnBothSidesWithTheirOwnCauses)
    {
        struct Case
        {
            const char* m_name;
            bool m_byClient;
            bool m_answerLost;
            std::vector<std::string> m_cli; // owner notes after the handshake; "open": IsConnected() inside
            std::vector<std::string> m_srv;
        };
        const Case cases[] = {
            {"client asks", true, false, {"cli Disconnected dcDiscByUser"}, {"srv Disconnected dcDiscRemote open"}},
            {"server asks", false, false, {"cli Disconnected dcDiscRemote open"}, {"srv Disconnected dcDiscByUser"}},
            {"client's answer lost",
             true,
             true,
             {"cli Disconnected dcRspTimeout", "cli Connected"},
             {"srv Disconnected dcDiscRemote open", "srv Connected"}},
            {"server's answer lost",
             false,
             true,
             {"cli Disconnected dcDiscRemote open"},
             {"srv Disconnected dcRspTimeout"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_name);
            StartOptions cliOptions;
            StartOptions srvOptions;
            cliOptions.m_showOpen = true;
            srvOptions.m_showOpen = true;
            if (c.m_answerLost)
                (c.m_byClient ? srvOptions : cliOptions).m_drop = DropAll(StlCmd::cmdDisconnected);
            const bool shortCli = c.m_byClient && c.m_answerLost;
            const bool shortSrv = !c.m_byClient && c.m_answerLost;
            Pair(Param(1, shortCli ? 20 : c_calmMs, c_calmMs), Param(0, shortSrv ? 20 : c_calmMs, c_calmMs), cliOptions,
                 srvOptions);
            End& asker = c.m_byClient ? m_cli : m_srv;
            End& answerer = c.m_byClient ? m_srv : m_cli;

            OnThread(asker, [&]() { asker.m_conn->Disconnect(); });
            ASSERT_TRUE(m_board.WaitNotes("cli ", 1 + c.m_cli.size()));
            ASSERT_TRUE(m_board.WaitNotes("srv ", 1 + c.m_srv.size()));
            Flush(m_cli);
            Flush(m_srv);

            std::vector<std::string> cli = m_board.Notes("cli ");
            std::vector<std::string> srv = m_board.Notes("srv ");
            EXPECT_THAT(std::vector<std::string>(cli.begin() + 1, cli.end()), ElementsAreArray(c.m_cli));
            EXPECT_THAT(std::vector<std::string>(srv.begin() + 1, srv.end()), ElementsAreArray(c.m_srv));

            // The answer goes out before the answerer's owner hears of the close.
            const std::vector<std::string> all = m_board.Notes();
            const auto answer = std::find(all.begin(), all.end(), answerer.m_name + "> cmdDisconnected 1");
            const auto heard = std::find(all.begin(), all.end(), answerer.m_name + " Disconnected dcDiscRemote open");
            EXPECT_TRUE(answer < heard && heard != all.end());
            EXPECT_THAT(Records(asker.m_name == "cli" ? "StlClient" : "StlServer", "FsmEv"),
                        Contains("Begin Disc flow"));
            if (!shortCli)
            {
                // Nobody reconnects after the peer's or the owner's disconnect.
                EXPECT_NE(StlCmd::cmdConnect, LastSent(m_cli).m_cmd);
            }

            Stop(m_cli);
            Stop(m_srv);
            Reset();
        }
    }

    TEST_F(StlConnectionTest, AfterTheRemoteDisconnectOnlyTheOwnersConnectOpensANewSession)
    {
        Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
        OnThread(m_srv, [&]() { m_srv.m_conn->Disconnect(); });
        ASSERT_TRUE(m_board.WaitNotes("cli Disconnected"));

        // No session is left, yet the owner hears of the transport's error.
        OnThread(m_cli, [&]() { m_cli.m_wire->User().OnError(L"lost"); });
        ASSERT_TRUE(m_board.WaitNotes("cli Disconnected", 2));
        Flush(m_cli);
        EXPECT_THAT(m_board.Notes("cli "),
                    ElementsAre("cli Connected", "cli Disconnected dcDiscRemote", "cli Disconnected dcTranspErr"));
        EXPECT_THAT(Records("StlClient", "state"),
                    ElementsAre("Change state: stInitialCli->stWaitConnected",
                                "Change state: stWaitConnected->stConnected", "Change state: stConnected->stInitialCli",
                                "Change state: stInitialCli->stWaitTranspCli"));
        EXPECT_THAT(m_board.Notes("cli>"), ElementsAre("cli> cmdConnect 0", "cli> cmdDisconnected 1"));

        OnThread(m_cli, [&]() { m_cli.m_conn->Connect(); });
        ASSERT_TRUE(m_board.WaitNotes("cli Connected", 2));
        ASSERT_TRUE(m_board.WaitNotes("srv Connected", 2));
        EXPECT_THAT(m_board.Notes("cli>"),
                    ElementsAre("cli> cmdConnect 0", "cli> cmdDisconnected 1", "cli> cmdConnect 0"));
        std::string stats;
        OnThread(m_cli, [&]() { stats = m_cli.m_conn->GetStats().ToString(); });
        EXPECT_THAT(stats, HasSubstr("sessions 2;"));
    }

    // The client's cmdDisc is lost, so it stays in stWaitDisc while the server
    // sends data; the data still takes its number.
    TEST_F(StlConnectionTest, DataArrivingWhileWaitingForTheDisconnectAnswerIsDropped)
    {
        StartOptions loseDisc;
        loseDisc.m_drop = DropAll(StlCmd::cmdDisc);
        Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs), loseDisc);
        OnThread(m_cli, [&]() { m_cli.m_conn->Disconnect(); });
        OnThread(m_srv, [&]() { m_srv.m_conn->Send(Bytes("late")); });
        ASSERT_TRUE(m_board.WaitSent("srv", 2));
        Flush(m_cli);
        EXPECT_THAT(Records("StlClient", "FsmWarning"), ElementsAre("No transition for EvRxData in state stWaitDisc"));
        EXPECT_TRUE(m_board.Notes("cli Data").empty());

        const Sent data = LastSent(m_srv);
        Inject(m_cli, {Forge(SrcOf(m_srv), data.m_session, data.m_num + 1, StlCmd::cmdDisconnected)});
        EXPECT_THAT(m_board.Notes("cli "), ElementsAre("cli Connected", "cli Disconnected dcDiscByUser"));
    }

    TEST_F(StlConnectionTest, DestroyingAConnectionSendsNothingAndTellsNobody)
    {
        Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs));
        Stop(m_cli);
        Flush(m_srv);
        bool open = false;
        OnThread(m_srv, [&]() { open = m_srv.m_conn->IsConnected(); });
        EXPECT_TRUE(open);
        EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli> cmdConnect 0", "cli Connected"));
    }

    TEST_F(StlConnectionTest, LargestTimesAreAccepted)
    {
        Start(m_cli, Param(1, 1295999999, 1, 1296000000u));
        ASSERT_TRUE(m_board.WaitSent("cli", 1));
    }

    using StlConnectionDeathTest = StlConnectionTest;

    TEST_F(StlConnectionDeathTest, TimesTheTimersRefuseAreFatalAtConstruction)
    {
        struct Case
        {
            StlConnectionParam m_param;
            const char* m_text;
        };
        StlConnectionParam noSlices = Param(1, 100, 100);
        noSlices.m_maxPacketSize = 0;
        const Case cases[] = {
            {Param(1, 0, 100), "IsTimerInterval(p.m_respTimeoutMs)"},
            {Param(0, 1296000001, 100), "IsTimerInterval(p.m_respTimeoutMs)"},
            {Param(1, 100, 0), "IsTimerInterval(p.m_pingIntervalMs)"},
            {Param(0, 1296000000, 1), "IsTimerInterval(std::uint64_t(p.m_respTimeoutMs) + p.m_pingIntervalMs)"},
            {Param(1, 100, 100, 0u), "!p.m_fragmentationTimeoutMs || IsTimerInterval(*p.m_fragmentationTimeoutMs)"},
            {noSlices, "p.m_maxPacketSize > 0"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_text);
            EXPECT_DEATH(Start(m_cli, c.m_param), FatalText(c.m_text));
        }
    }

    TEST_F(StlConnectionDeathTest, RawPacketWithoutASessionIsFatal)
    {
        Start(m_srv, Param(0, c_calmMs, c_calmMs));
        EXPECT_DEATH(OnThread(m_srv, [&]() { m_srv.m_conn->GetRawPacketToSend(Bytes("x")); }),
                     FatalText("m_currSession"));
    }

    TEST_F(StlConnectionDeathTest, OwnerFeedingTheMachineFromDisconnectedIsFatal)
    {
        StartOptions reconnect;
        reconnect.m_onDisconnected = [this]() { m_srv.m_conn->Disconnect(); };
        EXPECT_DEATH(
            {
                Pair(Param(1, c_calmMs, c_calmMs), Param(0, c_calmMs, c_calmMs), StartOptions(), reconnect);
                OnThread(m_cli, [&]() { m_cli.m_conn->Disconnect(); });
                // The fatal stop comes on the server's thread; this only waits for it.
                m_board.WaitNotes("never");
            },
            FatalText("FSM recursive!"));
    }
}
