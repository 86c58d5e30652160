/*
 * Drives the low-level transport with scripted channel handles, and once over a real Unix socket,
 * and checks what it reports, writes and logs. A polling thread opens and reads the handles, while
 * the transport is created, started, used and destroyed on a message thread named "Owner". Both
 * sides leave short text notes on a Board; the test thread waits there for the note it needs and
 * then compares the list. Tests that compare counts or log records destroy the transport first, so
 * that polling can add nothing more.
 */
#include "VdiCommon/VdiServer.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Memory/FuncRAII.h"
#include "common/FrameSocket.h"
#include "common/SocketChannelHandle.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace VdiServerTests
{
    using testing::ElementsAre;
    using VdiCommon::IChannelHandle;
    using VdiCommon::SendDataRes;

    // Registered during static initialisation, before the tests run; Google Test takes ownership
    // of the environment and deletes it.
    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    // Only turns a hang into a failure.
    const auto c_safetyNet = std::chrono::seconds(30);

    std::string Text(Utils::ByteArray const& data)
    {
        return data.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
    }

    Utils::ByteArray Bytes(std::string const& text)
    {
        return Utils::ByteArray(text.data(), text.size());
    }

    // What the polling thread and the owner's thread report to the test:
    // one lock, one condition, a list of notes in arrival order.
    class Board
    {
    public:
        void Note(std::string const& note)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_notes.push_back(note);
            }
            // Notified after the lock is released, so a woken waiter does not run straight into a
            // held mutex.
            m_changed.notify_all();
        }

        std::vector<std::string> Notes()
        {
            // The result is a copy made under the lock, so a caller can walk it while other
            // threads go on adding notes.
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_notes;
        }

        // The notes that start with prefix (prefix left on).
        std::vector<std::string> Notes(std::string const& prefix)
        {
            std::vector<std::string> res;
            for (auto const& note : Notes())
            {
                // Searching backwards from position 0 can match only at the start, so "ev" finds
                // "ev up 64" but not a note with "ev" further in.
                if (note.rfind(prefix, 0) == 0)
                    res.push_back(note);
            }
            return res;
        }

        // Waits until `count` notes start with prefix.
        bool WaitNotes(std::string const& prefix, size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked before the first wait too, so notes that came earlier
            // count. Counts run from the board's creation: to wait for a second "ev up 1600" a
            // test asks for 2, not 1. After 30 seconds the answer is false.
            return m_changed.wait_for(lock, c_safetyNet, [&]() {
                size_t n = 0;
                for (auto const& note : m_notes)
                    n += note.rfind(prefix, 0) == 0 ? 1 : 0;
                return n >= count;
            });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed; // bound to m_mutex
        std::vector<std::string> m_notes;  // guarded by m_mutex
    };

    // Events as "ev up 100", "ev down 0", "ev data abc"; an event off the
    // owner's thread is noted as "wrong thread".
    class Listener : public VdiCommon::ILowLevelTransportEvents
    {
    public:
        // Both are kept as references, so the thread and the board must outlive the listener.
        Listener(iCore::MsgThread& owner, Board& board) : m_owner(owner), m_board(board) {}

        void OnConnected(bool connected, unsigned long maxPacketSize) override
        {
            CheckThread();
            m_board.Note(std::string(connected ? "ev up " : "ev down ") + std::to_string(maxPacketSize));
        }

        void OnDataRecv(Utils::ByteArray const& data) override
        {
            CheckThread();
            m_board.Note("ev data " + Text(data));
        }

    private:
        void CheckThread()
        {
            // Leaves a note instead of failing on the spot; tests look for it with Notes("wrong").
            // The event's own note still follows, so the "ev" sequence stays complete.
            if (!m_owner.InCurrentThreadContext())
                m_board.Note("wrong thread");
        }

        iCore::MsgThread& m_owner;
        Board& m_board;
    };

    // What one scripted handle answers; reads past the script report nothing.
    struct HandleScript
    {
        std::string name;
        // Comes back as the packet size in "ev up"; 0 is a fatal error in the transport.
        size_t buffLen;
        // Taken from the front, one for each Read.
        std::deque<IChannelHandle::ReadResult> reads;
        SendDataRes writeAnswer = SendDataRes::Ok;
    };

    // The tests script status 0 for a completed read and 1 for a closed channel; 2, 7 and -1 must
    // raise no event and leave the channel open.
    IChannelHandle::ReadResult Answer(int status, Utils::ByteArray data = Utils::ByteArray())
    {
        IChannelHandle::ReadResult res;
        res.status = status;
        res.data = data;
        return res;
    }

    // Notes "read <name>", "write <name> <bytes>" and "close <name>".
    class ScriptedHandle : public IChannelHandle
    {
    public:
        ScriptedHandle(HandleScript script, Board& board) : m_script(std::move(script)), m_board(board) {}
        // This note marks the moment the transport lets go of the handle, which the lifecycle
        // check compares with the opens.
        ~ScriptedHandle() override { m_board.Note("close " + m_script.name); }

        size_t GetBuffLen() override { return m_script.buffLen; }

        ReadResult Read() override
        {
            m_board.Note("read " + m_script.name);
            // Past the script the channel stays open but idle, so "read" notes keep growing until
            // the transport is destroyed.
            if (m_script.reads.empty())
                return Answer(2);
            ReadResult res = m_script.reads.front();
            m_script.reads.pop_front();
            return res;
        }

        SendDataRes Write(Utils::ByteArray const& data) override
        {
            m_board.Note("write " + m_script.name + " " + Text(data));
            return m_script.writeAnswer;
        }

    private:
        HandleScript m_script;
        Board& m_board;
    };

    // Hands out the scripted handles in order, an empty handle for each
    // empty slot and after the last; notes "open <name>" or "open -".
    VdiCommon::CreateChannelFn ScriptedOpener(std::vector<boost::optional<HandleScript>> scripts, Board& board)
    {
        // The returned function can be copied, and all copies must draw from one queue; with a
        // queue in each copy, a copy would replay the script from its start. The board is held by
        // reference and must outlive the transport.
        auto queue = std::make_shared<std::deque<boost::optional<HandleScript>>>(scripts.begin(), scripts.end());
        return [queue, &board](QmLogV2::Log&) -> std::unique_ptr<IChannelHandle> {
            boost::optional<HandleScript> next;
            if (!queue->empty())
            {
                next = queue->front();
                queue->pop_front();
            }
            // Noted for failed attempts too, so the number of "open" notes equals the number of
            // attempts, which the connect statistics are compared with.
            board.Note("open " + (next ? next->name : std::string("-")));
            if (!next)
                return nullptr;
            return std::make_unique<ScriptedHandle>(*next, board);
        };
    }

    boost::optional<VdiCommon::VdiInfo> InSession()
    {
        VdiCommon::VdiInfo info;
        info.m_kind = VdiCommon::VdiKind::Citrix;
        info.m_sessionName = L"ICA-1";
        info.m_clientName = L"desk";
        return info;
    }

    // Takes the count out of a statistics text: "Avg 0 ms; min 0 ms; max 0 ms; last 0 ms; sum 0
    // ms, cnt 4" gives "4". The whole text must match; otherwise the answer carries the text
    // itself, so the failed comparison shows what was logged.
    std::string CountOf(std::string const& statsText)
    {
        std::smatch m;
        const std::regex format("Avg -?\\d+ ms; min -?\\d+ ms; max -?\\d+ ms; last -?\\d+ ms; sum -?\\d+ ms, cnt (\\d+)");
        return std::regex_match(statsText, m, format) ? m[1].str() : "bad text: " + statsText;
    }

// The transport on a message thread of its own ("Owner"), with a private log
// tree; the transport is made, used and destroyed on that thread.
class VdiServerTest : public ::testing::Test
{
protected:
    VdiServerTest()
        : m_owner(new iCore::MsgThread("Owner", Platform::Thread::NormalPriority, true, 0)), m_listener(*m_owner, m_board)
    {
    }

    // The transport has to go on the owner's thread, before the members are destroyed on the
    // test's thread.
    ~VdiServerTest() override { Destroy(); }

    VdiCommon::VdiServerEnv Env(VdiCommon::CreateChannelFn const& open)
    {
        return VdiCommon::VdiServerEnv{*m_owner, m_logRoot.R(), m_listener, &InSession, open};
    }

    // Returns after fn has run, so callers may capture their locals by reference. A failed
    // assertion here leaves this helper, not the calling test.
    void OnOwner(boost::function<void()> const& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_owner, fn)); }

    void CreateAndStart(VdiCommon::VdiServerEnv const& env)
    {
        OnOwner([&]() {
            m_transport = VdiCommon::CreateLowLevelTransport(env);
            // Leaves the lambda when creation failed, so Start is not called on a null pointer.
            ASSERT_TRUE(m_transport);
            m_transport->Start();
        });
    }

    void Destroy()
    {
        // May be called twice: after the reset the pointer is null, so the fixture's destructor
        // finds nothing left to do.
        if (m_transport)
            OnOwner([this]() { m_transport.reset(); });
    }

    // Sends on the owner's thread; the answer is noted as "done <name>", or
    // "done early <name>" when it came before SendPacket returned.
    void Send(Utils::ByteArray const& data)
    {
        OnOwner([&]() {
            // Shared with the callback, which can run after Send has returned. The flag is set on
            // the owner's thread right after SendPacket, and the answer is expected on that same
            // thread, so it needs no lock.
            auto returned = std::make_shared<bool>(false);
            Board& board = m_board;
            iCore::MsgThread& owner = *m_owner;
            m_transport->SendPacket(data, [returned, &board, &owner](SendDataRes const& res) {
                if (!owner.InCurrentThreadContext())
                    board.Note("wrong thread");
                board.Note(std::string(*returned ? "done " : "done early ") + res.ToString());
            });
            *returned = true;
        });
    }

    std::vector<std::string> InfoTexts() { return m_logRoot.TakeTexts("Info"); }

    // The log root and the board are declared first and so destroyed last, after the owner's
    // thread, the listener and the transport that use them. The listener follows m_owner because
    // it binds to it.
    LogTestRoot m_logRoot;
    Board m_board;
    std::unique_ptr<iCore::MsgThread> m_owner;
    Listener m_listener;
    std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
};

TEST_F(VdiServerTest, WithoutVdiSessionThereIsNoTransportAndNothingIsLogged)
{
    VdiCommon::VdiServerEnv env = Env(ScriptedOpener({}, m_board));
    // An empty answer from this callback means there is no session, and creation then returns
    // null.
    env.m_getVdiInfoCallback = []() { return boost::optional<VdiCommon::VdiInfo>(); };
    m_logRoot.Take(); // the root's own set-up records
    OnOwner([&]() { m_transport = VdiCommon::CreateLowLevelTransport(env); });
    EXPECT_FALSE(m_transport);
    // Each leftover record becomes its own failure, so the report shows everything that was
    // logged.
    for (auto const& record : m_logRoot.Take())
        ADD_FAILURE() << record.Path() << " " << record.Tag() << " " << Utils::WstringToUtf8(record.Text());
}

TEST_F(VdiServerTest, SendBeforeStartFailsBeforeItReturns)
{
    OnOwner([&]() { m_transport = VdiCommon::CreateLowLevelTransport(Env(ScriptedOpener({}, m_board))); });
    ASSERT_TRUE(m_transport);
    // Without Start the callback runs inside SendPacket, while the flag is still false, hence
    // "done early".
    Send(Bytes("x"));
    EXPECT_THAT(m_board.Notes("done"), ElementsAre("done early Failed"));
}

TEST_F(VdiServerTest, SendWithoutAnOpenChannelFailsLaterOnTheOwnersThread)
{
    CreateAndStart(Env(ScriptedOpener({}, m_board)));
    // The first "open -" shows that polling has begun and found no channel. From then on a failed
    // send is answered after SendPacket has returned, unlike before Start.
    ASSERT_TRUE(m_board.WaitNotes("open", 1));
    Send(Bytes("x"));
    ASSERT_TRUE(m_board.WaitNotes("done", 1));
    EXPECT_THAT(m_board.Notes("done"), ElementsAre("done Failed"));
    EXPECT_TRUE(m_board.Notes("wrong").empty());
    EXPECT_TRUE(m_board.Notes("write").empty());
}

TEST_F(VdiServerTest, WritesAnswerWhatTheHandleSaysAndEmptyPacketsFailUnwritten)
{
    struct Case
    {
        SendDataRes handleAnswer;
        Utils::ByteArray data;
        const char* done;
        const char* written; // nullptr: the handle must not see it
    };
    // In the last two cases the packet is empty, once default-made and once built with size 0 and
    // a third argument of 8. The handle would answer Ok, so "done Failed" shows that the transport
    // decided without asking it.
    const Case cases[] = {
        {SendDataRes::Ok, Bytes("a"), "done Ok", "write h a"},
        {SendDataRes::TryLater, Bytes("bb"), "done TryLater", "write h bb"},
        {SendDataRes::RemoteNotReady, Bytes("c"), "done RemoteNotReady", "write h c"},
        {SendDataRes::Failed, Bytes("d"), "done Failed", "write h d"},
        {SendDataRes::Ok, Utils::ByteArray(), "done Failed", nullptr},
        {SendDataRes::Ok, Utils::ByteArray(size_t(0), uint8_t(0), size_t(8)), "done Failed", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        // A board and listener for each case keep the notes of earlier cases out of the
        // comparisons.
        Board board;
        Listener listener(*m_owner, board);
        // Before the board and the listener go, whatever fails on the way.
        const Utils::FuncRAII destroy([this]() { Destroy(); });
        HandleScript script{"h", 64, {}, cases[i].handleAnswer};
        VdiCommon::VdiServerEnv env{*m_owner, m_logRoot.R(), listener, &InSession, ScriptedOpener({script}, board)};
        OnOwner([&]() {
            m_transport = VdiCommon::CreateLowLevelTransport(env);
            m_transport->Start();
        });
        // The channel must be open before the send; otherwise the answer would be Failed for lack
        // of a channel, whatever the handle is scripted to say.
        ASSERT_TRUE(board.WaitNotes("ev up", 1));

        auto returned = std::make_shared<bool>(false);
        OnOwner([&]() {
            iCore::MsgThread& owner = *m_owner;
            m_transport->SendPacket(cases[i].data, [returned, &board, &owner](SendDataRes const& res) {
                // One note covers both mistakes: an answer before SendPacket returned and an
                // answer off the owner's thread both read "done badly" and fail the comparison
                // below.
                board.Note(std::string(*returned && owner.InCurrentThreadContext() ? "done " : "done badly ") +
                           res.ToString());
            });
            *returned = true;
        });
        ASSERT_TRUE(board.WaitNotes("done", 1));

        EXPECT_THAT(board.Notes("done"), ElementsAre(cases[i].done));
        if (cases[i].written != nullptr)
            EXPECT_THAT(board.Notes("write"), ElementsAre(cases[i].written));
        else
            EXPECT_TRUE(board.Notes("write").empty());
    }
}

TEST_F(VdiServerTest, OnlyCompletedNonEmptyReadsRaiseData)
{
    HandleScript script{"h", 64, {}, SendDataRes::Ok};
    // Five reads must stay silent: two with status 0 but no bytes, then three with bytes but
    // status 2, 7 or -1. The last two, "x" and "y", must raise data.
    script.reads = {Answer(0), Answer(0, Utils::ByteArray(size_t(0), uint8_t(0), size_t(8))), Answer(2, Bytes("two")),
                    Answer(7, Bytes("seven")), Answer(-1, Bytes("minus")), Answer(0, Bytes("x")), Answer(0, Bytes("y"))};
    CreateAndStart(Env(ScriptedOpener({script}, m_board)));
    // "y" is the last scripted read, so by now the silent ones have been handled and their absence
    // from the list means something. The list also has no "ev down", so none of them closed the
    // channel.
    ASSERT_TRUE(m_board.WaitNotes("ev data y", 1));
    EXPECT_THAT(m_board.Notes("ev"), ElementsAre("ev up 64", "ev data x", "ev data y"));
    EXPECT_TRUE(m_board.Notes("wrong").empty());
}

// The driver's records and statistics follow every open attempt and read:
// the counts in the statistics are those the scripted handles saw.
TEST_F(VdiServerTest, CloseReportsDownThenReopeningReportsTheNewHandlesLength)
{
    // A delivers "a" and then closes with status 1. The next two opens give no handle, and the
    // fourth gives B, whose length 200 must replace A's 100.
    HandleScript first{"A", 100, {Answer(0, Bytes("a")), Answer(1)}, SendDataRes::Ok};
    HandleScript second{"B", 200, {Answer(0, Bytes("b"))}, SendDataRes::Ok};
    CreateAndStart(Env(ScriptedOpener({first, boost::none, boost::none, second}, m_board)));
    ASSERT_TRUE(m_board.WaitNotes("ev data b", 1));
    // B goes on being read after its script ends, so polling must stop before the notes are
    // compared with the logged counts.
    Destroy();

    // The two failed opens between the channels raise no event.
    EXPECT_THAT(m_board.Notes("ev"), ElementsAre("ev up 100", "ev data a", "ev down 0", "ev up 200", "ev data b"));
    EXPECT_TRUE(m_board.Notes("wrong").empty());

    // A's handle is closed before anything else is opened; B's when the
    // driver ends.
    std::vector<std::string> lifecycle;
    for (auto const& note : m_board.Notes())
    {
        if (note.rfind("open", 0) == 0 || note.rfind("close", 0) == 0)
            lifecycle.push_back(note);
    }
    EXPECT_THAT(lifecycle, ElementsAre("open A", "close A", "open -", "open -", "open B", "close B"));

    const std::vector<std::string> texts = InfoTexts();
    ASSERT_EQ(9u, texts.size()) << testing::PrintToString(texts);
    // The failed opens leave no record of their own either: seven records cover two connections
    // and one close, and the two statistics follow when the driver ends.
    EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 7),
                ElementsAre("State changed: Unknown -> NoHandle", "Channel connected",
                            "State changed: NoHandle -> Connected", "State changed: Connected -> NoHandle",
                            "Channel closed", "Channel connected", "State changed: NoHandle -> Connected"));
    ASSERT_EQ(0u, texts[7].rfind("Try connect stats: ", 0)) << texts[7];
    ASSERT_EQ(0u, texts[8].rfind("Read channel stats: ", 0)) << texts[8];
    // The offsets 19 and 20 are the lengths of the two prefixes checked above. The connect count
    // here is 4 (A, two empty, B); the read count varies with how long B stayed idle, so it is
    // taken from the notes.
    EXPECT_EQ(std::to_string(m_board.Notes("open").size()), CountOf(texts[7].substr(19)));
    EXPECT_EQ(std::to_string(m_board.Notes("read").size()), CountOf(texts[8].substr(20)));
}

TEST_F(VdiServerTest, DriverThatNeverOpenedAChannelShowsNAForReads)
{
    CreateAndStart(Env(ScriptedOpener({}, m_board)));
    // Waiting for two attempts shows that a failed open is tried again.
    ASSERT_TRUE(m_board.WaitNotes("open", 2));
    Destroy();

    const std::vector<std::string> texts = InfoTexts();
    ASSERT_EQ(3u, texts.size()) << testing::PrintToString(texts);
    EXPECT_EQ("State changed: Unknown -> NoHandle", texts[0]);
    ASSERT_EQ(0u, texts[1].rfind("Try connect stats: ", 0)) << texts[1];
    EXPECT_EQ(std::to_string(m_board.Notes("open").size()), CountOf(texts[1].substr(19)));
    // No handle was opened, so there was no read to average and the text has no figures.
    EXPECT_EQ("Read channel stats: N/A", texts[2]);
}

TEST_F(VdiServerTest, PollingRunsOnItsOwnThread)
{
    CreateAndStart(Env(ScriptedOpener({}, m_board)));
    ASSERT_TRUE(m_board.WaitNotes("open", 1));
    Destroy();
    for (auto const& record : m_logRoot.Take())
    {
        if (record.Tag() == "Info")
        {
            // The transport was created on "Owner", so this prefix shows that the records come
            // from the polling thread instead.
            EXPECT_EQ(0u, record.ThreadName().rfind("VdiSrvMsgThread/", 0)) << record.ThreadName();
        }
    }
}

using VdiServerDeathTest = VdiServerTest;

// Google Test runs suites whose names end in DeathTest before the others; the alias gives the same
// fixture such a name.
TEST_F(VdiServerDeathTest, EmptyCallbacksInTheEnvironmentAreFatal)
{
    // Each environment lacks a single callback, so the expected text tells which of the two checks
    // stopped the process.
    VdiCommon::VdiServerEnv noInfo = Env(ScriptedOpener({}, m_board));
    noInfo.m_getVdiInfoCallback.clear();
    EXPECT_DEATH(VdiCommon::CreateLowLevelTransport(noInfo), FatalText("m_getVdiInfoCallback"));

    VdiCommon::VdiServerEnv noOpener = Env(ScriptedOpener({}, m_board));
    noOpener.m_createHandleCallback.clear();
    EXPECT_DEATH(VdiCommon::CreateLowLevelTransport(noOpener), FatalText("m_createHandleCallback"));
}

TEST_F(VdiServerDeathTest, SecondStartIsFatal)
{
    // The first start belongs inside the statement: it runs in a child process, and what it does
    // there is not seen by the test's own process.
    EXPECT_DEATH(
        {
            CreateAndStart(Env(ScriptedOpener({}, m_board)));
            OnOwner([this]() { m_transport->Start(); });
        },
        FatalText("!m_runner"));
}

TEST_F(VdiServerDeathTest, HandleWithoutBufferLengthIsFatal)
{
    // "never" is a note that nobody writes. If the fatal stop does not come, the wait gives up
    // after 30 seconds and the test fails because the statement ended alive.
    EXPECT_DEATH(
        {
            CreateAndStart(Env(ScriptedOpener({HandleScript{"h", 0, {}, SendDataRes::Ok}}, m_board)));
            // The fatal stop comes on the polling thread; this only waits for it.
            m_board.WaitNotes("never", 1);
        },
        FatalText("buffLen > 0"));
}

    // Waits for the next whole frame from peer.
    bool ReadFrame(PlatformSim::FrameSocket& peer, std::vector<uint8_t>& frame)
    {
        // Set once, so that wake-ups without a whole frame do not lengthen the wait.
        const auto end = std::chrono::steady_clock::now() + c_safetyNet;
        for (;;)
        {
            const PlatformSim::FrameSocket::ReadStatus status = peer.TryRead(frame);
            // Anything but Nothing ends the wait, and only a whole frame counts as success.
            if (status != PlatformSim::FrameSocket::ReadStatus::Nothing)
                return status == PlatformSim::FrameSocket::ReadStatus::Frame;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd pfd{peer.Fd(), POLLIN, 0};
            // The remaining time is checked first because a negative timeout would make poll wait
            // without limit. A timeout and a poll error both give false.
            if (left.count() <= 0 || ::poll(&pfd, 1, int(left.count())) <= 0)
                return false;
        }
    }

    std::unique_ptr<PlatformSim::FrameSocket> Accept(int listenFd)
    {
        pollfd pfd{listenFd, POLLIN, 0};
        // Null after 30 seconds without a connection, or when poll fails.
        if (::poll(&pfd, 1, int(std::chrono::milliseconds(c_safetyNet).count())) != 1)
            return nullptr;
        return std::make_unique<PlatformSim::FrameSocket>(PlatformSim::AcceptUnix(listenFd));
    }

// The session side's stand-in: the transport connects to a listening socket
// on demand through the real socket handle.
TEST_F(VdiServerTest, CarriesPacketsOverASocketAndReopensAfterThePeerCloses)
{
    ScopedTempDir dir;
    const std::string path = (dir.Path() / "channel.sock").string();
    // Listening starts before the transport does, so its first attempt already finds the socket.
    const int listenFd = PlatformSim::ListenUnix(path);
    CreateAndStart(Env(PlatformSim::SocketChannelMaker(path, 1600)));

    const std::string rounds[] = {"first", "second"};
    for (size_t i = 0; i < std::size(rounds); ++i)
    {
        SCOPED_TRACE(rounds[i]);
        std::unique_ptr<PlatformSim::FrameSocket> peer = Accept(listenFd);
        ASSERT_TRUE(peer);
        // The board is not cleared between rounds, so round i waits for i + 1 notes in total; the
        // same holds for "done" and "ev down 0".
        ASSERT_TRUE(m_board.WaitNotes("ev up 1600", i + 1));

        const std::string in = "to server " + rounds[i];
        ASSERT_EQ(PlatformSim::FrameSocket::WriteStatus::Ok,
                  peer->TryWrite(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
        ASSERT_TRUE(m_board.WaitNotes("ev data " + in, 1));

        const std::string out = "to client " + rounds[i];
        Send(Bytes(out));
        ASSERT_TRUE(m_board.WaitNotes("done", i + 1));
        std::vector<uint8_t> frame;
        ASSERT_TRUE(ReadFrame(*peer, frame));
        EXPECT_EQ(out, std::string(frame.begin(), frame.end()));

        // Nobody to reconnect to after the last round.
        if (i + 1 == std::size(rounds))
            ::close(listenFd);
        // Dropping the peer closes the session's end. In the first round the socket is still
        // listening, so the transport connects again and the next Accept picks that up.
        peer.reset();
        ASSERT_TRUE(m_board.WaitNotes("ev down 0", i + 1));
    }

    EXPECT_THAT(m_board.Notes("ev"),
                ElementsAre("ev up 1600", "ev data to server first", "ev down 0", "ev up 1600",
                            "ev data to server second", "ev down 0"));
    EXPECT_THAT(m_board.Notes("done"), ElementsAre("done Ok", "done Ok"));
    EXPECT_TRUE(m_board.Notes("wrong").empty());
}
}
