#include "QtSharedMemTransp/SharedMemTransp.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/InNamespaces.h"
#include "Support/RefusedCall.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// The server against a client worked by hand, and both ends of this
// process through one segment. The client against hand-made segments is in
// SharedMemTranspClientTest.cpp.

namespace SharedMemTranspTests
{
    using testing::ElementsAre;
    using testing::StartsWith;

    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    // A plain function rather than a capture-less lambda: copying an empty
    // lambda into boost::function trips GCC 12's -Wuninitialized at -O2.
    void IgnoreEvent(EventVariant const&) {}

    TEST(SharedMemTranspStatus, ToStringShowsTheNameAndTheTextWhenThereIsOne)
    {
        struct Case
        {
            Status::State::EnumType state;
            const wchar_t* text;
            const char* expected;
        };
        const Case cases[] = {
            {Status::State::Initial, L"", "state 'Initial'"},
            {Status::State::Connected, L"", "state 'Connected'"},
            {Status::State::Disconnected, L"Disc timeout", "state 'Disconnected': Disc timeout"},
            {Status::State::Error, L"send queue limit", "state 'Error': send queue limit"},
        };
        for (const Case& c : cases)
        {
            Status status;
            status.m_state = c.state;
            status.m_text = c.text;
            EXPECT_EQ(c.expected, Narrow(status.ToString()));
        }
    }

    // The peer here is the test itself, working the segment by the layout's
    // offsets alone.
    TEST_F(SharedMemTranspTest, ServerMakesTheSegmentOfTheLayoutAndTalksThroughIt)
    {
        m_server.CreateServer(Key(), 64, 32);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.Attach());
        ASSERT_EQ(64 + 32 + 40, raw.Size());
        EXPECT_EQ(0x5600A307u, raw.Word(0));
        EXPECT_EQ(64u, raw.Word(4));
        EXPECT_EQ(32u, raw.Word(8));
        EXPECT_EQ(std::string(124, '\0'), raw.Get(12, 124));
        EXPECT_EQ("state 'Initial'", m_server.StatusText());

        raw.SetWord(20, 1);
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        m_server.Send("hello");
        EXPECT_EQ(5u, raw.Word(24));
        EXPECT_EQ(0u, raw.Word(28));
        EXPECT_EQ("hello", raw.Get(32, 5));

        raw.Put(104, "abc");
        raw.SetWord(96, 3);
        ASSERT_TRUE(m_board.WaitNotes("srv data", 1));
        EXPECT_EQ(3u, raw.Word(100));
        EXPECT_NE(0u, raw.Word(12)) << "the server ticks while connected";
        EXPECT_EQ(1u, raw.Word(20));

        m_server.Destroy();
        EXPECT_EQ(2u, raw.Word(20));
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv state 'Connected'", "srv empty", "srv data abc"));
    }

    TEST_F(SharedMemTranspTest, SendsBeforeThePeerPollsArriveAsOneDataEvent)
    {
        m_server.CreateServer(Key(), 64, 64);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));

        auto release = std::make_shared<Gate>();
        m_client.Hold(release);
        m_server.Send("0123456789");
        m_server.Send("abcdefghij");
        release->Open();
        ASSERT_TRUE(m_board.WaitNotes("cli data", 1));
        m_client.Send("ping");
        ASSERT_TRUE(m_board.WaitNotes("srv data", 1));
        m_client.Flush();

        EXPECT_THAT(m_board.Notes("cli"),
                    ElementsAre("cli state 'Connected'", "cli data 0123456789abcdefghij", "cli empty"));
        EXPECT_THAT(m_board.Notes("srv data"), ElementsAre("srv data ping"));
        EXPECT_EQ("state 'Connected'", m_server.StatusText());
        EXPECT_EQ("state 'Connected'", m_client.StatusText());
    }

    // 100 bytes through a ring that holds 15: several polls, the bytes in
    // order, and one SendBuffEmpty for the drained queue.
    TEST_F(SharedMemTranspTest, SendLargerThanTheRingArrivesOverSeveralPollsAndDrainsOnce)
    {
        m_server.CreateServer(Key(), 16, 16);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));

        const std::string bytes = Letters(100);
        m_server.Send(bytes);
        ASSERT_TRUE(m_board.WaitReceived("cli", 100));
        ASSERT_TRUE(m_board.WaitNotes("srv empty", 1));
        EXPECT_EQ(bytes, m_board.ReceivedBy("cli"));
        EXPECT_GE(m_board.Notes("cli data").size(), 7u);

        m_server.Send("tail");
        ASSERT_TRUE(m_board.WaitReceived("cli", 104));
        ASSERT_TRUE(m_board.WaitNotes("srv empty", 2));
        m_server.Flush();
        EXPECT_EQ(2u, m_board.Notes("srv empty").size());
        EXPECT_EQ(bytes + "tail", m_board.ReceivedBy("cli"));
    }

    // A test that is the client of a raw segment writes a ring B byte at a
    // time: the server's data event for it proves one more of its polls.
    class ServerPolls
    {
    public:
        ServerPolls(RawSegment& raw, Board& board) : m_raw(raw), m_board(board) {}

        // Each c once a test.
        bool Seen(char c)
        {
            m_raw.Put(56 + m_ringBWrite, std::string(1, c));
            m_raw.SetWord(48, ++m_ringBWrite);
            return m_board.WaitNotes(std::string("srv data ") + c, 1);
        }

    private:
        RawSegment& m_raw;
        Board& m_board;
        std::uint32_t m_ringBWrite = 0;
    };

    // The test is the client and reads ring A by hand.
    TEST_F(SharedMemTranspTest, SendBuffEmptyFollowsOnlyASendAndWaitsForAFreeByte)
    {
        m_server.CreateServer(Key(), 16, 16);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.JoinAsClient());
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));

        ServerPolls polls(raw, m_board);
        ASSERT_TRUE(polls.Seen('x'));
        EXPECT_TRUE(m_board.Notes("srv empty").empty()) << "no send yet";

        m_server.Send(Letters(15));
        EXPECT_EQ(15u, raw.Word(24));
        ASSERT_TRUE(polls.Seen('y'));
        EXPECT_TRUE(m_board.Notes("srv empty").empty()) << "the ring is still full";

        raw.SetWord(28, 15);
        ASSERT_TRUE(m_board.WaitNotes("srv empty", 1));
        ASSERT_TRUE(polls.Seen('z'));
        EXPECT_EQ(1u, m_board.Notes("srv empty").size());
    }

    // An owner that keeps what the queue cannot take hears when a send of
    // its size fits again: once, as soon as the ring has taken enough, with
    // bytes still queued. A send that leaves that much room awaits nothing.
    TEST_F(SharedMemTranspTest, SendRoomComesOnceTheQueueHasRoomAgainBeforeItIsEmpty)
    {
        ServerProfile server = m_server.Profile<ServerProfile>(Key());
        server.m_sizeA = 16;
        server.m_sendQueueBytes = 40;
        server.m_sendRoomBytes = 20;
        m_server.CreateServer(server);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.JoinAsClient());
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        ServerPolls polls(raw, m_board);

        // The ring takes 15 at once: 25 queued, room for 15.
        m_server.Send(Letters(40));
        ASSERT_TRUE(polls.Seen('x'));
        EXPECT_TRUE(m_board.Notes("srv room").empty()) << "the ring is full";
        // The client reads the ring; the server's next poll writes 15 more.
        raw.SetWord(28, 15);
        ASSERT_TRUE(m_board.WaitNotes("srv room", 1));
        EXPECT_TRUE(m_board.Notes("srv empty").empty()) << "10 bytes are still queued";

        m_server.Send(Letters(5));
        ASSERT_TRUE(polls.Seen('y'));
        EXPECT_EQ(1u, m_board.Notes("srv room").size());
        EXPECT_EQ("state 'Connected'", m_server.StatusText());
    }

    // A refused send ends the link, and what still waited for the ring is
    // let go with it.
    TEST_F(SharedMemTranspTest, SendQueueTakesItsLimitAndRefusesMore)
    {
        struct Case
        {
            boost::optional<std::size_t> bytes; // the limit in bytes, when given
            std::vector<std::size_t> sends;
            const char* status;
            std::uint32_t link;
            std::uint32_t ringAWrite;
            std::size_t queued; // afterwards
        };
        // Ring A of 16 bytes and a factor of 2: a limit of 32 queued bytes,
        // unless one in bytes replaces it; an accepted send puts 15 of them
        // straight into the ring.
        const Case cases[] = {
            {boost::none, {32}, "state 'Connected'", 1, 15, 17},
            {boost::none, {33}, "state 'Error': send queue limit", 2, 0, 0},
            {boost::none, {32, 15}, "state 'Connected'", 1, 15, 32},
            {boost::none, {32, 16}, "state 'Error': send queue limit", 2, 15, 0},
            {40, {40}, "state 'Connected'", 1, 15, 25},
            {40, {41}, "state 'Error': send queue limit", 2, 0, 0},
            {40, {40, 15}, "state 'Connected'", 1, 15, 40},
            {40, {40, 16}, "state 'Error': send queue limit", 2, 15, 0},
            {20, {21}, "state 'Error': send queue limit", 2, 0, 0},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            SCOPED_TRACE(i);
            Board board;
            Side side("srv", board);
            ServerProfile server = side.Profile<ServerProfile>(Key(i));
            server.m_sizeA = 16;
            server.m_sendQueueFactor = 2.0;
            server.m_sendQueueBytes = cases[i].bytes;
            side.CreateServer(server);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.JoinAsClient());
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            for (std::size_t size : cases[i].sends)
                side.Send(Letters(size));
            EXPECT_EQ(cases[i].status, side.StatusText());
            EXPECT_EQ(cases[i].link, raw.Word(20));
            EXPECT_EQ(cases[i].ringAWrite, raw.Word(24));
            EXPECT_EQ(cases[i].queued, side.QueuedBytes());
        }
    }

    TEST_F(SharedMemTranspTest, SendWhileNotConnectedIsAnErrorThatMarksTheLinkDown)
    {
        m_server.CreateServer(m_server.Profile<ServerProfile>(Key()));
        RawSegment raw(Key());
        ASSERT_TRUE(raw.Attach());
        m_server.Send("early");
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        EXPECT_EQ("state 'Error': Sending data in a wrong state 'Initial'", m_server.StatusText());
        EXPECT_EQ(2u, raw.Word(20));

        // A further refusal keeps the first text and stores the link state again.
        raw.SetWord(20, 1);
        m_server.Send("again");
        EXPECT_EQ("state 'Error': Sending data in a wrong state 'Initial'", m_server.StatusText());
        EXPECT_EQ(2u, raw.Word(20));
        m_server.Flush();
        EXPECT_EQ(1u, m_board.Notes("srv state").size());
    }

    // The leaving side is destroyed, or its owner ends the link without
    // destroying it (announced on that side then); the other side sees the
    // segment say so either way.
    TEST_F(SharedMemTranspTest, PeerThatGoesAwayIsSeenAsDiscByHeaderValue)
    {
        for (int i = 0; i < 4; ++i)
        {
            const bool serverGoes = i % 2 != 0;
            const bool byDisconnect = i >= 2;
            SCOPED_TRACE(std::string(serverGoes ? "server" : "client") + (byDisconnect ? " disconnects" : " is destroyed"));
            Board board;
            Side server("srv", board);
            Side client("cli", board);
            server.CreateServer(server.Profile<ServerProfile>(Key(i)));
            // Before anyone leaves: a segment let go cannot be attached by key.
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Attach());
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            Side& leaving = serverGoes ? server : client;
            Side& staying = serverGoes ? client : server;
            const std::string leavingTag = serverGoes ? "srv" : "cli";
            const std::string stayingTag = serverGoes ? "cli" : "srv";
            if (byDisconnect)
            {
                leaving.Disconnect();
                leaving.Disconnect();
            }
            else
            {
                leaving.Destroy();
            }
            ASSERT_TRUE(board.WaitNotes(stayingTag + " state", 2));
            EXPECT_EQ(stayingTag + " state 'Disconnected': Disc by header value",
                      board.Notes(stayingTag + " state").back());
            EXPECT_EQ(2u, raw.Word(20));

            staying.Send("late");
            EXPECT_EQ("state 'Error': Sending data in a wrong state 'Disconnected'", staying.StatusText());
            if (!byDisconnect)
                continue;
            ASSERT_TRUE(board.WaitNotes(leavingTag + " state", 2));
            leaving.Flush();
            EXPECT_THAT(board.Notes(leavingTag + " state"),
                        ElementsAre(leavingTag + " state 'Connected'",
                                    leavingTag + " state 'Disconnected': Disconnected by user"));
            leaving.Send("late");
            EXPECT_EQ("state 'Error': Sending data in a wrong state 'Disconnected'", leaving.StatusText());
            // A link already down keeps its reason.
            leaving.Disconnect();
            EXPECT_EQ("state 'Error': Sending data in a wrong state 'Disconnected'", leaving.StatusText());
        }
    }

    TEST_F(SharedMemTranspTest, DisconnectOfAServerStillWaitingIsAnnounced)
    {
        m_server.CreateServer(m_server.Profile<ServerProfile>(Key(2)));
        m_server.Disconnect();
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        EXPECT_THAT(m_board.Notes("srv"), ElementsAre("srv state 'Disconnected': Disconnected by user"));
        RawSegment raw(Key(2));
        ASSERT_TRUE(raw.Attach());
        EXPECT_EQ(2u, raw.Word(20));
    }

    TEST_F(SharedMemTranspTest, ServerGivesUpAPeerWhoseTickStandsStill)
    {
        m_server.CreateServer(m_server.Profile<ServerProfile>(Key(), c_shortTimeoutMs));
        RawSegment raw(Key());
        ASSERT_TRUE(raw.JoinAsClient());
        ASSERT_TRUE(m_board.WaitNotes("srv state", 2));
        EXPECT_EQ("state 'Disconnected': Disc timeout", m_server.StatusText());
        EXPECT_EQ(2u, raw.Word(20));
    }

    // A server whose thread is held up for longer than its client stays first
    // polls when the client has attached and left again. It reports that as
    // the peer's drop instead of waiting in Initial for good, so its owner
    // builds a new link.
    TEST_F(SharedMemTranspTest, ServerHeldUpUntilItsClientLeftReportsTheDrop)
    {
        struct Case
        {
            const char* name;
            bool clientTimesOut; // else it is destroyed
        };
        const Case cases[] = {{"the client times out", true}, {"the client is destroyed", false}};
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            Board board;
            Side server("srv", board);
            Side client("cli", board);
            server.CreateServer(server.Profile<ServerProfile>(Key(i)));
            // Before the client leaves: a segment let go cannot be attached by key.
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Attach());
            auto release = std::make_shared<Gate>();
            // Also on a failed assertion: the server's thread must run to go.
            const std::shared_ptr<void> opensAtEnd(nullptr, [release](void*) { release->Open(); });
            server.Hold(release);

            client.CreateClient(
                client.Profile<ClientProfile>(Key(i), c.clientTimesOut ? c_shortTimeoutMs : c_longTimeoutMs));
            if (c.clientTimesOut)
            {
                ASSERT_TRUE(board.WaitNotes("cli state", 2));
                EXPECT_EQ("cli state 'Disconnected': Disc timeout", board.Notes("cli state").back());
            }
            else
            {
                client.Destroy();
            }
            ASSERT_EQ(2u, raw.Word(20));

            release->Open();
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            server.Flush();
            EXPECT_THAT(board.Notes("srv"), ElementsAre("srv state 'Disconnected': Disc by header value"));
            EXPECT_EQ(0u, raw.Word(12)) << "the server never ticked";
            EXPECT_EQ(2u, raw.Word(20));
        }
    }

    TEST_F(SharedMemTranspTest, CreateAndAttachRefusedBySystemAreErrors)
    {
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        EXPECT_THAT(m_board.Notes("cli state")[0],
                    StartsWith("cli state 'Error': unable to attach to memory, name '" + Narrow(Key()) + "': "));

        // A second server of a live server's name is refused at once; the
        // first one's key file and segment stay as they were.
        m_server.CreateServer(m_server.Profile<ServerProfile>(Key(1)));
        const std::string dir = KeyDir();
        const std::string keyFile = SharedMemKeyFile(Narrow(Key(1)), dir);
        struct stat before{};
        ASSERT_EQ(0, ::stat(keyFile.c_str(), &before));
        const int segment = SharedMemSegmentId(Narrow(Key(1)), dir);
        ASSERT_NE(-1, segment);
        Board board;
        Side second("two", board);
        second.CreateServer(second.Profile<ServerProfile>(Key(1)));
        struct stat after{};
        EXPECT_EQ(0, ::stat(keyFile.c_str(), &after)) << "the first server's key file is gone";
        EXPECT_EQ(before.st_ino, after.st_ino) << "the first server's key file was replaced";
        EXPECT_EQ(segment, SharedMemSegmentId(Narrow(Key(1)), dir)) << "its key file leads elsewhere now";
        EXPECT_EQ("state 'Initial'", m_server.StatusText());
        const std::string refused = "state 'Error': unable to create memory, name '" + Narrow(Key(1)) + "': key file '" +
                                    keyFile + "': File exists";
        ASSERT_THAT(second.StatusText(), StartsWith(refused));
        ASSERT_TRUE(board.WaitNotes("two state", 1));
        EXPECT_THAT(board.Notes("two state")[0], StartsWith("two " + refused));
    }

    // Set in the copy that runs in an IPC namespace of its own where shmat
    // answers ENOMEM: every segment there is the test's.
    const char c_shmatRefusedVar[] = "SONVALE_TEST_SHMAT_REFUSED";

    // Qt's create makes the segment and then maps it; with no address space
    // left, the mapping is refused and Qt reports the failure with the
    // segment left behind. The server removes it, and still reports the
    // failure as Qt's.
    TEST_F(SharedMemTranspTest, CreateWhoseMappingIsRefusedLeavesNoSegment)
    {
        if (std::getenv(c_shmatRefusedVar) == nullptr)
        {
            const std::string noFilter = TestSupport::WhyNoFilter(NO_SHMAT_EXEC);
            if (!noFilter.empty())
                GTEST_SKIP() << noFilter;
            TestSupport::RunInNamespaces(TestSupport::OwnNamespaces("i"), "true",
                                         {std::string(c_shmatRefusedVar) + "=1"}, {NO_SHMAT_EXEC});
            return;
        }
        const int probe = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        ASSERT_NE(-1, probe) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(reinterpret_cast<void*>(-1), ::shmat(probe, nullptr, 0));
        EXPECT_EQ(ENOMEM, errno);
        ASSERT_EQ(0, ::shmctl(probe, IPC_RMID, nullptr));
        ASSERT_TRUE(SysVSegments().empty()) << "the namespace is not the test's own";

        m_server.CreateServer(Key(), 64, 64);
        const std::string refused = "state 'Error': unable to create memory, name '" + Narrow(Key()) +
                                    "': QSharedMemory::attach (shmat): out of resources; key files in '";
        EXPECT_THAT(m_server.StatusText(), StartsWith(refused));
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        EXPECT_THAT(m_board.Notes("srv state")[0], StartsWith("srv " + refused));
        for (const SysVSegment& left : SysVSegments())
            ADD_FAILURE() << "segment " << left.id << " left, made by " << left.creator << " (this process "
                          << ::getpid() << "), " << left.attached << " attached";
    }

    TEST_F(SharedMemTranspTest, ServerEndsInErrorAtAClientOffsetOutsideItsRing)
    {
        m_server.CreateServer(Key(), 16, 16);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.JoinAsClient());
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        raw.SetWord(48, 16);
        ASSERT_TRUE(m_board.WaitNotes("srv state", 2));
        EXPECT_EQ("state 'Error': ring B write offset 16 is outside its size 16", m_server.StatusText());
        EXPECT_EQ(2u, raw.Word(20));
    }

    TEST(SharedMemTranspDeathTest, BrokenProfilesAreFatal)
    {
        struct Case
        {
            const char* name;
            std::function<void(ServerProfile&)> change;
            const char* fatal;
        };
        const Case cases[] = {
            {"empty key", [](ServerProfile& p) { p.m_name.clear(); }, "!name.isEmpty()"},
            {"no event function", [](ServerProfile& p) { p.m_eventFn.clear(); }, "m_profile.m_eventFn"},
            {"empty ring A", [](ServerProfile& p) { p.m_sizeA = 0; }, "SizesAreUsable(profile)"},
            {"empty ring B", [](ServerProfile& p) { p.m_sizeB = 0; }, "SizesAreUsable(profile)"},
            {"ring B misaligned", [](ServerProfile& p) { p.m_sizeA = 18; }, "SizesAreUsable(profile)"},
            {"segment over 2^31 - 1 bytes", [](ServerProfile& p) { p.m_sizeA = 0x7FFFFFF0u; },
             "SizesAreUsable(profile)"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ServerProfile profile;
            profile.m_name = Key();
            profile.m_eventFn = &IgnoreEvent;
            c.change(profile);
            EXPECT_DEATH(
                {
                    iCore::MsgThread thread("T", Platform::Thread::NormalPriority, true, 0);
                    iCore::MsgThreadFnBlocked(thread, [&]() { QtSharedMemTransp::CreateServer(profile); });
                },
                FatalText(c.fatal));
        }
    }

    TEST(SharedMemTranspDeathTest, ClientWithAnEmptyKeyIsFatal)
    {
        ClientProfile profile;
        profile.m_eventFn = &IgnoreEvent;
        EXPECT_DEATH(
            {
                iCore::MsgThread thread("T", Platform::Thread::NormalPriority, true, 0);
                iCore::MsgThreadFnBlocked(thread, [&]() { QtSharedMemTransp::CreateClient(profile); });
            },
            FatalText("!name.isEmpty()"));
    }
}
