#pragma once

// Two session-transport connections for the connection tests: a client
// ("cli") and a server ("srv"), each on a message thread of its own, joined
// by an in-test channel that notes every packet, can lose chosen ones and can
// join and re-cut the bytes, with owners that note what they hear and a
// private log tree.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/Log.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace StlConnectionTests
{
    using SessTranspLayer::DiscCause;
    using SessTranspLayer::SrcId;
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlConnection;
    using SessTranspLayer::StlConnectionParam;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;
    using testing::Contains;
    using testing::Each;
    using testing::ElementsAre;
    using testing::ElementsAreArray;
    using testing::HasSubstr;
    using testing::Not;

    // Only turns a hang into a failure.
    const auto c_safetyNet = std::chrono::seconds(30);
    // A time that never runs out within a test.
    const std::uint32_t c_calmMs = 600000;

    inline Utils::ByteArray Bytes(const std::string& text)
    {
        return Utils::ByteArray(text.data(), text.size());
    }

    inline StlConnectionParam Param(int mode, std::uint32_t respMs, std::uint32_t pingMs,
                                    boost::optional<std::uint32_t> fragMs = boost::none, std::size_t maxPacket = 4096)
    {
        StlConnectionParam p;
        p.m_mode = mode;
        p.m_maxPacketSize = maxPacket;
        p.m_respTimeoutMs = respMs;
        p.m_pingIntervalMs = pingMs;
        p.m_fragmentationTimeoutMs = fragMs;
        return p;
    }

    // The wire bytes of any packet, commands outside the table included.
    inline Utils::ByteArray Forge(std::uint64_t src, std::uint32_t session, std::uint16_t num, std::uint16_t cmd,
                                  const Utils::ByteArray& data = Utils::ByteArray())
    {
        StlPacket p(src, session, num, StlCmd::cmdData, data);
        p.m_cmd = cmd;
        return StlPacketSerializer::Serialize(p);
    }

    // One packet as it left a connection.
    struct Sent
    {
        std::uint16_t m_cmd;
        std::uint16_t m_num;
        std::uint32_t m_session;
        std::uint64_t m_src;
        std::uint32_t m_dataSize;
    };

    // Everything both ends report, in arrival order, under one lock: owner
    // events ("srv Connected", "cli Disconnected dcRspTimeout", "srv Data 3"),
    // packets leaving an end ("cli> cmdPing 4") and the size of every Send.
    class Board
    {
    public:
        struct Snapshot
        {
            std::vector<std::string> m_notes;
            std::map<std::string, std::vector<Sent>> m_sent;
            std::map<std::string, std::vector<std::size_t>> m_sendSizes;
        };

        void Note(const std::string& note)
        {
            Change([&](Snapshot& s) { s.m_notes.push_back(note); });
        }

        void AddSent(const std::string& side, const Sent& sent)
        {
            Change(
                [&](Snapshot& s)
                {
                    s.m_sent[side].push_back(sent);
                    s.m_notes.push_back(side + "> " + SessTranspLayer::StlCmdName(sent.m_cmd) + " " +
                                        std::to_string(sent.m_num));
                });
        }

        void AddSendSize(const std::string& side, std::size_t size)
        {
            Change([&](Snapshot& s) { s.m_sendSizes[side].push_back(size); });
        }

        void Clear()
        {
            Change([](Snapshot& s) { s = Snapshot(); });
        }

        Snapshot Get()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_state;
        }

        // The notes that start with prefix.
        std::vector<std::string> Notes(const std::string& prefix = std::string())
        {
            std::vector<std::string> res;
            for (const auto& note : Get().m_notes)
            {
                if (note.rfind(prefix, 0) == 0)
                    res.push_back(note);
            }
            return res;
        }

        std::vector<Sent> SentBy(const std::string& side) { return Get().m_sent[side]; }

        bool WaitFor(const std::function<bool(const Snapshot&)>& cond)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, c_safetyNet, [&]() { return cond(m_state); });
        }

        // Waits until count notes start with prefix.
        bool WaitNotes(const std::string& prefix, std::size_t count = 1)
        {
            return WaitFor(
                [&](const Snapshot& s)
                {
                    return static_cast<std::size_t>(std::count_if(s.m_notes.begin(), s.m_notes.end(),
                                                                  [&](const auto& n)
                                                                  { return n.rfind(prefix, 0) == 0; })) >= count;
                });
        }

        bool WaitSent(const std::string& side, std::size_t count)
        {
            return WaitFor(
                [&](const Snapshot& s)
                {
                    const auto it = s.m_sent.find(side);
                    return it != s.m_sent.end() && it->second.size() >= count;
                });
        }

    private:
        void Change(const std::function<void(Snapshot&)>& fn)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                fn(m_state);
            }
            m_changed.notify_all();
        }

        std::mutex m_mutex;
        std::condition_variable m_changed; // bound to m_mutex
        Snapshot m_state;                  // guarded by m_mutex
    };

    class Wire;

    // Carries what one end sends to the other end's thread. Bytes for an end
    // without a wire (never made, or already destroyed) are lost.
    class Link
    {
    public:
        void Register(int side, iCore::MsgThread* thread, Wire* wire)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_threads[side] = thread;
            m_wires[side] = wire;
        }

        void Deliver(int toSide, const Utils::ByteArray& bytes);
        // Posted to the side's thread: its wire hands on what it gathered.
        void PostFlush(int side);

    private:
        Wire* WireOf(int side)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_wires[side];
        }

        std::mutex m_mutex;
        iCore::MsgThread* m_threads[2] = {}; // guarded by m_mutex
        Wire* m_wires[2] = {};               // guarded by m_mutex
    };

    using DropFn = std::function<bool(const Sent&)>;

    // The in-test packet channel of one end, on that end's thread. It notes
    // every Send and every whole packet leaving the end, and loses the whole
    // packets that drop selects (meant for unsliced packets). With a cut
    // size, like a channel that joins and cuts bytes, it gathers what its end
    // sends within one message of the thread and hands it on afterwards in
    // chunks of that size, each but the last full: a chunk then holds the end
    // of one packet and the start of the next, or several whole packets.
    class Wire : public SessTranspLayer::IStlTransport
    {
    public:
        Wire(Link& link, int side, const std::string& name, Board& board, bool connected, DropFn drop,
             std::size_t cutSize)
            : m_link(link), m_side(side), m_name(name), m_board(board), m_connected(connected),
              m_drop(std::move(drop)), m_cutSize(cutSize)
        {
        }

        bool IsConnected() const override { return m_connected; }

        void SetUser(SessTranspLayer::IStlTransport2Owner& user) override
        {
            if (m_user != nullptr)
                m_board.Note("second SetUser");
            m_user = &user;
        }

        void Send(const Utils::ByteArray& data) override
        {
            m_board.AddSendSize(m_name, data.Size());
            const StlPacketSerializer::ParseResult res = m_outgoing.ProcessData(data);
            if (res.m_packet)
            {
                const StlPacket& p = *res.m_packet;
                const Sent sent{p.m_cmd, p.m_num, p.m_sessionId, p.m_srcId, p.m_dataSize};
                m_board.AddSent(m_name, sent);
                if (m_drop && m_drop(sent))
                    return;
            }
            if (m_cutSize == 0)
            {
                m_link.Deliver(1 - m_side, data);
                return;
            }
            if (m_gathered.empty())
                m_link.PostFlush(m_side);
            m_gathered.insert(m_gathered.end(), data.Data(), data.Data() + data.Size());
        }

        // Hands on what was gathered, cut.
        void Flush()
        {
            for (std::size_t at = 0; at < m_gathered.size(); at += m_cutSize)
            {
                const std::size_t size = std::min(m_cutSize, m_gathered.size() - at);
                m_link.Deliver(1 - m_side, Utils::ByteArray(m_gathered.data() + at, size));
            }
            m_gathered.clear();
        }

        SessTranspLayer::IStlTransport2Owner& User() { return *m_user; }

    private:
        Link& m_link;
        const int m_side;
        const std::string m_name;
        Board& m_board;
        const bool m_connected;
        const DropFn m_drop;
        const std::size_t m_cutSize; // 0: every Send goes on as it is
        SessTranspLayer::IStlTransport2Owner* m_user = nullptr;
        StlPacketSerializer m_outgoing; // joins the slices to name the packets
        std::vector<std::uint8_t> m_gathered;
    };

    inline void Link::Deliver(int toSide, const Utils::ByteArray& bytes)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wires[toSide] == nullptr)
            return;
        // Looked up again there: the wire is destroyed on that thread only.
        iCore::MsgThreadFn(*m_threads[toSide],
                           [this, toSide, bytes]()
                           {
                               if (Wire* wire = WireOf(toSide))
                                   wire->User().OnDataReceived(bytes);
                           });
    }

    inline void Link::PostFlush(int side)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wires[side] == nullptr)
            return;
        iCore::MsgThreadFn(*m_threads[side],
                           [this, side]()
                           {
                               if (Wire* wire = WireOf(side))
                                   wire->Flush();
                           });
    }

    // Notes what the connection tells its owner; a call off the connection's
    // thread or with another source id is noted as "wrong ...".
    class Owner : public SessTranspLayer::IStl2Owner
    {
    public:
        Owner(const std::string& name, Board& board, iCore::MsgThread& thread)
            : m_name(name), m_board(board), m_thread(thread)
        {
        }

        void Attach(StlConnection& conn) { m_conn = &conn; }

        void Connected(SrcId srcId) override
        {
            Check(srcId);
            m_board.Note(m_name + " Connected" + (m_conn->IsConnected() ? "" : " but closed"));
        }

        void ReceiveData(const Utils::ByteArray& data, SrcId srcId) override
        {
            Check(srcId);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(data);
            }
            m_board.Note(m_name + " Data " + std::to_string(data.Size()));
        }

        void Disconnected(DiscCause cause, SrcId srcId) override
        {
            Check(srcId);
            m_board.Note(m_name + " Disconnected " + cause.ToString() +
                         (m_showOpen && m_conn->IsConnected() ? " open" : ""));
            if (m_onDisconnected)
                m_onDisconnected();
        }

        std::vector<Utils::ByteArray> Received()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }

        // Set before the connection exists.
        bool m_showOpen = false;
        std::function<void()> m_onDisconnected;

    private:
        void Check(SrcId srcId)
        {
            if (!m_thread.InCurrentThreadContext())
                m_board.Note("wrong thread");
            if (m_conn == nullptr || srcId != m_conn->GetSrcId())
                m_board.Note("wrong srcId");
        }

        const std::string m_name;
        Board& m_board;
        iCore::MsgThread& m_thread;
        StlConnection* m_conn = nullptr;
        std::mutex m_mutex;
        std::vector<Utils::ByteArray> m_received; // guarded by m_mutex
    };

    // One end: its message thread and, while it runs, its wire, owner and
    // connection, all made and destroyed on that thread.
    struct End
    {
        End(const std::string& name, int side)
            : m_name(name), m_side(side), m_thread(new iCore::MsgThread(name == "cli" ? "StlCli" : "StlSrv",
                                                                        Platform::Thread::NormalPriority, true, 0))
        {
        }

        const std::string m_name;
        const int m_side;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<Wire> m_wire;
        std::unique_ptr<Owner> m_owner;
        std::unique_ptr<StlConnection> m_conn;
    };

    struct StartOptions
    {
        bool m_transportUp = true;
        DropFn m_drop;
        // Non-zero: the end's wire joins and re-cuts what it sends (see Wire).
        std::size_t m_cutSize = 0;
        bool m_showOpen = false;
        std::function<void()> m_onDisconnected;
    };

    // A client ("cli") and a server ("srv") on message threads of their own,
    // joined by an in-test channel, with a private log tree.
    class StlConnectionTest : public ::testing::Test
    {
    protected:
        StlConnectionTest() : m_cli("cli", 0), m_srv("srv", 1) {}

        ~StlConnectionTest() override
        {
            Stop(m_cli);
            Stop(m_srv);
            m_cli.m_thread.reset();
            m_srv.m_thread.reset();
        }

        void OnThread(End& e, const boost::function<void()>& fn)
        {
            ASSERT_TRUE(iCore::MsgThreadFnBlocked(*e.m_thread, fn));
        }

        void Start(End& e, const StlConnectionParam& param, StartOptions options = StartOptions())
        {
            OnThread(e,
                     [&]()
                     {
                         e.m_wire = std::make_unique<Wire>(m_link, e.m_side, e.m_name, m_board, options.m_transportUp,
                                                           options.m_drop, options.m_cutSize);
                         e.m_owner = std::make_unique<Owner>(e.m_name, m_board, *e.m_thread);
                         e.m_owner->m_showOpen = options.m_showOpen;
                         e.m_owner->m_onDisconnected = options.m_onDisconnected;
                         e.m_conn = std::make_unique<StlConnection>(param, m_logRoot.R(), *e.m_owner, *e.m_wire);
                         e.m_owner->Attach(*e.m_conn);
                         m_link.Register(e.m_side, e.m_thread.get(), e.m_wire.get());
                     });
        }

        void Stop(End& e)
        {
            if (!e.m_conn)
                return;
            OnThread(e,
                     [&]()
                     {
                         m_link.Register(e.m_side, nullptr, nullptr);
                         e.m_conn.reset();
                         e.m_owner.reset();
                         e.m_wire.reset();
                     });
        }

        // Both ends, the server first, until both owners heard Connected.
        void Pair(const StlConnectionParam& cli, const StlConnectionParam& srv,
                  StartOptions cliOptions = StartOptions(), StartOptions srvOptions = StartOptions())
        {
            Start(m_srv, srv, srvOptions);
            Start(m_cli, cli, cliOptions);
            ASSERT_TRUE(m_board.WaitNotes("cli Connected"));
            ASSERT_TRUE(m_board.WaitNotes("srv Connected"));
        }

        // One end alone, in client (mode 1) or server mode; the session id of
        // the client's first cmdConnect, 0 for a server.
        std::uint32_t StartAlone(End& e, const StlConnectionParam& param)
        {
            Start(e, param);
            if (param.m_mode != 1)
                return 0;
            EXPECT_TRUE(m_board.WaitSent(e.m_name, 1));
            return LastSent(e).m_session;
        }

        // Chunks handed to the end's connection one after the other within one
        // message of its thread, so no timer of the end runs in between.
        void Inject(End& e, const std::vector<Utils::ByteArray>& chunks)
        {
            OnThread(e,
                     [&]()
                     {
                         for (const auto& chunk : chunks)
                             e.m_wire->User().OnDataReceived(chunk);
                     });
        }

        // Runs after everything the end's thread has queued so far.
        void Flush(End& e)
        {
            OnThread(e, []() {});
        }

        // Asked on the end's thread, like every call of the connection.
        std::uint64_t SrcOf(End& e)
        {
            std::uint64_t id = 0;
            OnThread(e, [&]() { id = e.m_conn->GetSrcId().Value(); });
            return id;
        }

        Sent LastSent(End& e)
        {
            const std::vector<Sent> sent = m_board.SentBy(e.m_name);
            EXPECT_FALSE(sent.empty());
            return sent.empty() ? Sent{} : sent.back();
        }

        // The record texts of a connection's node ("StlClient", "StlServer") and tag.
        std::vector<std::string> Records(const std::string& node, const std::string& tag)
        {
            for (auto& record : m_logRoot.Take())
                m_records.push_back(std::move(record));
            std::vector<std::string> res;
            for (const auto& record : m_records)
            {
                const std::string& path = record.Path();
                const bool onNode =
                    path.size() >= node.size() && path.compare(path.size() - node.size(), node.size(), node) == 0;
                if (onNode && record.Tag() == tag)
                    res.push_back(Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

        // Between the rows of a table, with both ends stopped.
        void Reset()
        {
            m_board.Clear();
            m_logRoot.Take();
            m_records.clear();
        }

        LogTestRoot m_logRoot;
        std::vector<QmLogV2::LogRecord> m_records;
        Board m_board;
        Link m_link;
        End m_cli;
        End m_srv;
    };

    inline std::string Num(std::uint64_t value)
    {
        return std::to_string(value);
    }

    inline DropFn DropAll(std::uint16_t cmd)
    {
        return [cmd](const Sent& s) { return s.m_cmd == cmd; };
    }
}
