#include "QtSharedMemTransp/SharedMemTransp.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/DelayInitEnv.h"
#include "Support/NoteBoard.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

extern char** environ;

namespace SharedMemTranspTests
{
    using QtSharedMemTransp::ClientProfile;
    using QtSharedMemTransp::EventVariant;
    using QtSharedMemTransp::ServerProfile;
    using QtSharedMemTransp::Status;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::StartsWith;
    namespace Event = QtSharedMemTransp::Event;

    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    const int c_pollMs = 5;
    // Never reached in a test that is not about time-outs.
    const int c_longTimeoutMs = 60000;
    // A peer that never ticks is given up this soon.
    const int c_shortTimeoutMs = 150;
    std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

    // A plain function rather than a capture-less lambda: copying an empty
    // lambda into boost::function trips GCC 12's -Wuninitialized at -O2.
    void IgnoreEvent(EventVariant const&) {}

    std::string Text(Utils::ByteArray const& bytes)
    {
        return bytes.IsEmpty() ? std::string() : Utils::ByteArrayToString(bytes);
    }

    // A key of this test alone (the segment's key file lies in the shared
    // temporary folder).
    std::wstring Key(int index = 0)
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const std::string key = "ShmT" + std::to_string(::getpid()) + info->test_suite_name() + info->name() +
                                std::to_string(index);
        return std::wstring(key.begin(), key.end());
    }

    // Removes whatever a key still names: the last detach of a segment
    // deletes it, and a semaphore opened in Create mode is deleted with its
    // handle (QSharedMemory keeps one under the same key, left behind by a
    // process that ends without detaching).
    void Sweep(std::wstring const& key)
    {
        QSharedMemory mem(QString::fromStdWString(key));
        if (mem.attach())
            mem.detach();
        const QSystemSemaphore semaphore(QString::fromStdWString(key), 1, QSystemSemaphore::Create);
    }

    // What the transports' threads report to the test, in arrival order, and
    // the bytes each side received. An event delivered off its thread or
    // inside a call fails the test.
    // Misdelivered events fail the test that made them.
    class Board : public TestSupport::NoteBoard
    {
    public:
        ~Board()
        {
            for (const auto& note : Notes(""))
            {
                if (note.find("misdelivered") != std::string::npos)
                    ADD_FAILURE() << note;
            }
        }
    };

    // One transport on a message thread of its own. Events are noted as
    // "<tag> state '<Name>'[: <text>]" (the status when the event arrives),
    // "<tag> empty" and "<tag> data <bytes>"; an event off the thread or
    // inside a call of the transport is noted as "<tag> misdelivered".
    class Side
    {
    public:
        Side(std::string const& tag, Board& board)
            : m_tag(tag), m_board(board), m_thread(new iCore::MsgThread(tag, Platform::Thread::NormalPriority, true, 0))
        {
        }

        ~Side() { Destroy(); }

        template <class TProfile>
        TProfile Profile(std::wstring const& key, int peerTimeoutMs = c_longTimeoutMs)
        {
            TProfile profile;
            profile.m_name = key;
            profile.m_eventFn = [this](EventVariant const& event) { OnEvent(event); };
            profile.m_pollMs = c_pollMs;
            profile.m_peerTimeoutMs = peerTimeoutMs;
            return profile;
        }

        // after: runs on the thread right after the creation, before any poll.
        void CreateServer(ServerProfile const& profile, std::function<void()> const& after = nullptr)
        {
            Call([&]() { m_transp = QtSharedMemTransp::CreateServer(profile); }, after);
        }

        void CreateClient(ClientProfile const& profile, std::function<void()> const& after = nullptr)
        {
            Call([&]() { m_transp = QtSharedMemTransp::CreateClient(profile); }, after);
        }

        void Send(std::string const& bytes)
        {
            Call([&]() { m_transp->Send(Utils::ByteArray(bytes.data(), bytes.size())); }, nullptr);
        }

        void Disconnect()
        {
            Call([&]() { m_transp->Disconnect(); }, nullptr);
        }

        // On the thread only (inside `after`); StatusText() from anywhere else.
        Status StatusHere() const { return m_transp->GetStatus(); }

        std::string StatusText()
        {
            std::string res;
            On([&]() { res = Narrow(m_transp->GetStatus().ToString()); });
            return res;
        }

        void Destroy()
        {
            if (m_transp)
                On([this]() { m_transp.reset(); });
        }

        // Holds the thread until `release` opens; returns once it is held.
        // Shared: the held thread may still be inside WaitOpen when the test
        // that opened the gate has already ended.
        void Hold(const std::shared_ptr<Gate>& release)
        {
            auto held = std::make_shared<Gate>();
            iCore::MsgThreadFn(*m_thread, [held, release]() {
                held->Open();
                release->WaitOpen();
            });
            ASSERT_TRUE(held->WaitOpen());
        }

        // Returns once everything posted to the thread so far has run.
        void Flush()
        {
            On([]() {});
        }

    private:
        void On(std::function<void()> const& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

        void Call(std::function<void()> const& fn, std::function<void()> const& after)
        {
            On([&]() {
                m_inCall = true;
                fn();
                m_inCall = false;
                if (after)
                    after();
            });
        }

        void OnEvent(EventVariant const& event)
        {
            if (m_inCall || !m_thread->InCurrentThreadContext())
                m_board.Note(m_tag + " misdelivered");
            if (std::holds_alternative<Event::StateChanged>(event))
            {
                m_board.Note(m_tag + " " + Narrow(m_transp->GetStatus().ToString()));
            }
            else if (std::holds_alternative<Event::SendBuffEmpty>(event))
            {
                m_board.Note(m_tag + " empty");
            }
            else if (auto const* data = std::get_if<Event::Data>(&event))
            {
                // The note first: a test that saw the bytes also sees it.
                m_board.Note(m_tag + " data " + Text(data->m_bytes));
                m_board.Received(m_tag, Text(data->m_bytes));
            }
            else
            {
                m_board.Note(m_tag + " none");
            }
        }

        const std::string m_tag;
        Board& m_board;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<QtSharedMemTransp::ITransp> m_transp; // the thread only
        bool m_inCall = false;                                 // the thread only
    };

    // A segment reached through a mapping of the test's own and read or
    // written by hand, word by word, at the byte offsets of the layout:
    // 0 magic, 4 size A, 8 size B, 12 server tick, 16 client tick, 20 link
    // state, 24/28 ring A write/read offsets, ring A data from 32, then
    // ring B's write/read offsets and data.
    class RawSegment
    {
    public:
        explicit RawSegment(std::wstring const& key) : m_mem(QString::fromStdWString(key)) {}

        bool Create(int size)
        {
            if (!m_mem.create(size))
                return false;
            std::memset(m_mem.data(), 0, static_cast<std::size_t>(size));
            return true;
        }

        // A server's header: magic, both sizes, the server tick and the link state.
        bool CreateWithHeader(std::uint32_t sizeA, std::uint32_t sizeB, std::uint32_t tick, std::uint32_t link)
        {
            if (!Create(static_cast<int>(sizeA + sizeB + 40)))
                return false;
            SetWord(0, 0x5600A307);
            SetWord(4, sizeA);
            SetWord(8, sizeB);
            SetWord(12, tick);
            SetWord(20, link);
            return true;
        }

        bool Attach() { return m_mem.attach(); }
        int Size() const { return m_mem.size(); }

        std::uint32_t Word(std::size_t offset)
        {
            return __atomic_load_n(reinterpret_cast<std::uint32_t*>(Bytes() + offset), __ATOMIC_ACQUIRE);
        }

        void SetWord(std::size_t offset, std::uint32_t value)
        {
            __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(Bytes() + offset), value, __ATOMIC_SEQ_CST);
        }

        void Put(std::size_t offset, std::string const& bytes) { std::memcpy(Bytes() + offset, bytes.data(), bytes.size()); }

        std::string Get(std::size_t offset, std::size_t count)
        {
            return std::string(reinterpret_cast<const char*>(Bytes()) + offset, count);
        }

    private:
        std::uint8_t* Bytes() { return static_cast<std::uint8_t*>(m_mem.data()); }

        QSharedMemory m_mem;
    };

    class SharedMemTranspTest : public testing::Test
    {
    protected:
        ~SharedMemTranspTest() override
        {
            m_server.Destroy();
            m_client.Destroy();
            for (int i = 0; i < 8; ++i)
                Sweep(Key(i));
        }

        Board m_board;
        Side m_server{"srv", m_board};
        Side m_client{"cli", m_board};
    };

    std::string Letters(std::size_t count)
    {
        std::string res;
        for (std::size_t i = 0; i < count; ++i)
            res += static_cast<char>('a' + i % 26);
        return res;
    }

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
        ServerProfile profile = m_server.Profile<ServerProfile>(Key());
        profile.m_sizeA = 64;
        profile.m_sizeB = 32;
        m_server.CreateServer(profile);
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
        ServerProfile server = m_server.Profile<ServerProfile>(Key());
        server.m_sizeA = 64;
        server.m_sizeB = 64;
        m_server.CreateServer(server);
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
        ServerProfile server = m_server.Profile<ServerProfile>(Key());
        server.m_sizeA = 16;
        server.m_sizeB = 16;
        m_server.CreateServer(server);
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

    // The test is the client and reads ring A by hand; each ring B byte it
    // writes proves one more poll of the server.
    TEST_F(SharedMemTranspTest, SendBuffEmptyFollowsOnlyASendAndWaitsForAFreeByte)
    {
        ServerProfile server = m_server.Profile<ServerProfile>(Key());
        server.m_sizeA = 16;
        server.m_sizeB = 16;
        m_server.CreateServer(server);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.Attach());
        raw.SetWord(20, 1);
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));

        std::uint32_t ringBWrite = 0;
        auto pollSeen = [&](char c) {
            raw.Put(56 + ringBWrite, std::string(1, c));
            raw.SetWord(48, ++ringBWrite);
            return m_board.WaitNotes(std::string("srv data ") + c, 1);
        };
        ASSERT_TRUE(pollSeen('x'));
        EXPECT_TRUE(m_board.Notes("srv empty").empty()) << "no send yet";

        m_server.Send(Letters(15));
        EXPECT_EQ(15u, raw.Word(24));
        ASSERT_TRUE(pollSeen('y'));
        EXPECT_TRUE(m_board.Notes("srv empty").empty()) << "the ring is still full";

        raw.SetWord(28, 15);
        ASSERT_TRUE(m_board.WaitNotes("srv empty", 1));
        ASSERT_TRUE(pollSeen('z'));
        EXPECT_EQ(1u, m_board.Notes("srv empty").size());
    }

    TEST_F(SharedMemTranspTest, SendQueueTakesSizeTimesFactorAndRefusesMore)
    {
        struct Case
        {
            std::vector<std::size_t> sends;
            const char* status;
            std::uint32_t link;
            std::uint32_t ringAWrite;
        };
        // Ring A of 16 bytes and a factor of 2: a limit of 32 queued bytes;
        // an accepted send puts 15 of them straight into the ring.
        const Case cases[] = {
            {{32}, "state 'Connected'", 1, 15},
            {{33}, "state 'Error': send queue limit", 2, 0},
            {{32, 15}, "state 'Connected'", 1, 15},
            {{32, 16}, "state 'Error': send queue limit", 2, 15},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            SCOPED_TRACE(i);
            Board board;
            Side side("srv", board);
            ServerProfile server = side.Profile<ServerProfile>(Key(i));
            server.m_sizeA = 16;
            server.m_sendQueueFactor = 2.0;
            side.CreateServer(server);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Attach());
            raw.SetWord(20, 1);
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            for (std::size_t size : cases[i].sends)
                side.Send(Letters(size));
            EXPECT_EQ(cases[i].status, side.StatusText());
            EXPECT_EQ(cases[i].link, raw.Word(20));
            EXPECT_EQ(cases[i].ringAWrite, raw.Word(24));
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
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Attach());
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
        ASSERT_TRUE(raw.Attach());
        raw.SetWord(20, 1);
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
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Attach());
            ASSERT_EQ(2u, raw.Word(20));

            release->Open();
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            server.Flush();
            EXPECT_THAT(board.Notes("srv"), ElementsAre("srv state 'Disconnected': Disc by header value"));
            EXPECT_EQ(0u, raw.Word(12)) << "the server never ticked";
            EXPECT_EQ(2u, raw.Word(20));
        }
    }

    // A server's segment whose link state says disconnected, with bytes in
    // ring A and a tick that never moves.
    TEST_F(SharedMemTranspTest, ClientTakesALinkMarkedDownThenTimesOutWithoutReadingTheStillServer)
    {
        RawSegment raw(Key());
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 2));
        raw.Put(32, "stale");
        raw.SetWord(24, 5);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key(), c_shortTimeoutMs), [&]() {
            EXPECT_EQ("state 'Connected'", Narrow(m_client.StatusHere().ToString()));
            EXPECT_EQ(1u, raw.Word(20));
        });
        ASSERT_TRUE(m_board.WaitNotes("cli state", 2));
        m_client.Flush();
        EXPECT_EQ("state 'Disconnected': Disc timeout", m_client.StatusText());
        EXPECT_TRUE(m_board.Notes("cli data").empty());
        EXPECT_EQ(0u, raw.Word(28));
        EXPECT_EQ(2u, raw.Word(20));
    }

    TEST_F(SharedMemTranspTest, ClientReadsTheServersRingOnceTheServerTicks)
    {
        RawSegment raw(Key());
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
        raw.Put(32, "early");
        raw.SetWord(24, 5);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        raw.SetWord(12, 778);
        ASSERT_TRUE(m_board.WaitNotes("cli data", 1));
        EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli state 'Connected'", "cli data early"));
        EXPECT_EQ(5u, raw.Word(28));
    }

    // A crashed server leaves its segment behind; attaching to it succeeds.
    TEST_F(SharedMemTranspTest, OrphanOfACrashedServerIsNeverReadAsLiveData)
    {
        for (int link = 1; link <= 2; ++link)
        {
            SCOPED_TRACE(link);
            const std::string key = Narrow(Key(link));
            const std::string linkText = std::to_string(link);
            char* const argv[] = {const_cast<char*>(STALE_SEGMENT_WRITER), const_cast<char*>(key.c_str()),
                                  const_cast<char*>(linkText.c_str()), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(0, ::posix_spawn(&pid, STALE_SEGMENT_WRITER, nullptr, nullptr, argv, environ));
            int status = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(link), c_shortTimeoutMs),
                                [&]() { EXPECT_EQ("state 'Connected'", Narrow(client.StatusHere().ToString())); });
            ASSERT_TRUE(board.WaitNotes("cli state", 2));
            client.Flush();
            EXPECT_EQ("state 'Disconnected': Disc timeout", client.StatusText());
            EXPECT_TRUE(board.Notes("cli data").empty());

            // The last one out removes the orphan.
            client.Destroy();
            QSharedMemory gone(QString::fromStdWString(Key(link)));
            EXPECT_FALSE(gone.attach());
        }
    }

    TEST_F(SharedMemTranspTest, CreateAndAttachRefusedBySystemAreErrors)
    {
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        EXPECT_THAT(m_board.Notes("cli state")[0],
                    StartsWith("cli state 'Error': unable to attach to memory, name '" + Narrow(Key()) + "': "));

        m_server.CreateServer(m_server.Profile<ServerProfile>(Key(1)));
        Board board;
        Side second("two", board);
        second.CreateServer(second.Profile<ServerProfile>(Key(1)));
        ASSERT_TRUE(board.WaitNotes("two state", 1));
        EXPECT_THAT(board.Notes("two state")[0],
                    StartsWith("two state 'Error': unable to create memory, name '" + Narrow(Key(1)) + "': "));
        EXPECT_EQ("state 'Initial'", m_server.StatusText());
    }

    // What a client finds at attach is checked before it uses any of it.
    TEST_F(SharedMemTranspTest, ClientRefusesAHeaderThatDoesNotFitItsSegment)
    {
        struct Case
        {
            int segmentSize;
            std::uint32_t magic;
            std::uint32_t sizeA;
            std::uint32_t sizeB;
            const char* status;
            std::uint32_t link; // afterwards
        };
        const Case cases[] = {
            {72, 0x0600A307, 16, 16, "state 'Error': wrong magic", 2},
            {72, 0x5600A307, 64, 64, "state 'Error': ring sizes 64 and 64 do not fit the segment size 72", 2},
            {72, 0x5600A307, 0, 16, "state 'Error': empty ring, sizes 0 and 16", 2},
            {72, 0x5600A307, 0xFFFFFFFCu, 0x100,
             "state 'Error': ring sizes 4294967292 and 256 do not fit the segment size 72", 2},
            {72, 0x5600A307, 6, 16, "state 'Error': ring A size 6 is not a multiple of 4", 2},
            {30, 0x5600A307, 16, 16, "state 'Error': segment size 30 is below the header size 40", 0},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.status);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Create(c.segmentSize));
            raw.SetWord(0, c.magic);
            raw.SetWord(4, c.sizeA);
            raw.SetWord(8, c.sizeB);
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ(std::string("cli ") + c.status, board.Notes("cli state")[0]);
            EXPECT_EQ(c.link, raw.Word(20));
            EXPECT_EQ(std::string(static_cast<std::size_t>(c.segmentSize) - 24, '\0'), raw.Get(24, c.segmentSize - 24));
        }
    }

    // A segment can be attached between its server's create and its header
    // (Qt writes nothing into it, the server writes the header next): all
    // zero. A client takes it once the header is there, or gives up after its
    // time-out.
    TEST_F(SharedMemTranspTest, ClientWaitsForAHeaderNotYetWrittenThenTakesItOrGivesUp)
    {
        for (const bool written : {true, false})
        {
            SCOPED_TRACE(written ? "written" : "never written");
            const int index = written ? 0 : 1;
            RawSegment raw(Key(index));
            ASSERT_TRUE(raw.Create(16 + 16 + 40));
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(index), written ? c_longTimeoutMs : c_shortTimeoutMs),
                                [&]() {
                                    EXPECT_EQ("state 'Initial'", Narrow(client.StatusHere().ToString()));
                                    EXPECT_EQ(0u, raw.Word(20));
                                });
            if (written)
            {
                // As the server writes it: the sizes, then the magic.
                raw.SetWord(4, 16);
                raw.SetWord(8, 16);
                raw.SetWord(0, 0x5600A307);
            }
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            client.Flush();
            EXPECT_THAT(board.Notes("cli"),
                        ElementsAre(written ? "cli state 'Connected'" : "cli state 'Error': wrong magic"));
            EXPECT_EQ(written ? 1u : 2u, raw.Word(20));
        }
    }

    TEST_F(SharedMemTranspTest, ClientEndsInErrorAtAnOffsetOutsideItsRing)
    {
        struct Case
        {
            std::size_t word;
            std::uint32_t value;
            const char* status;
        };
        // Two rings of 16: ring A's offsets at 24 and 28, ring B's at 48 and 52.
        const Case cases[] = {
            {24, 16, "state 'Error': ring A write offset 16 is outside its size 16"},
            {28, 99, "state 'Error': ring A read offset 99 is outside its size 16"},
            {48, 16, "state 'Error': ring B write offset 16 is outside its size 16"},
            {52, 0xFFFFFFFFu, "state 'Error': ring B read offset 4294967295 is outside its size 16"},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.status);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.CreateWithHeader(16, 16, 1, 0));
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            raw.SetWord(c.word, c.value);
            raw.SetWord(12, 2);
            ASSERT_TRUE(board.WaitNotes("cli state", 2));
            EXPECT_EQ(std::string("cli ") + c.status, board.Notes("cli state")[1]);
            EXPECT_EQ(2u, raw.Word(20));
            client.Flush();
            EXPECT_TRUE(board.Notes("cli data").empty());
        }
    }

    TEST_F(SharedMemTranspTest, ServerEndsInErrorAtAClientOffsetOutsideItsRing)
    {
        ServerProfile server = m_server.Profile<ServerProfile>(Key());
        server.m_sizeA = 16;
        server.m_sizeB = 16;
        m_server.CreateServer(server);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.Attach());
        raw.SetWord(20, 1);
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
