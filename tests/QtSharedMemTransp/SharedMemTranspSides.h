#pragma once

// What the shared-memory transport's tests share: each transport on a message
// thread of its own with its events noted on a board, and a segment worked by
// hand at the layout's offsets.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QString>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "Utils/Text/StringConv.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Support/BlockingCall.h"
#include "Support/Gate.h"
#include "Support/HoldMsgThread.h"
#include "Support/NoteBoard.h"
#include "Support/SharedMemKeys.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace SharedMemTranspTests
{
    using QtSharedMemTransp::ClientProfile;
    using QtSharedMemTransp::EventVariant;
    using QtSharedMemTransp::ServerProfile;
    using QtSharedMemTransp::Status;
    namespace Event = QtSharedMemTransp::Event;

    const int c_pollMs = 5;
    // Never reached in a test that is not about time-outs.
    const int c_longTimeoutMs = 60000;
    // A peer that never ticks is given up this soon.
    const int c_shortTimeoutMs = 150;
    inline std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

    inline std::string Text(Utils::ByteArray const& bytes)
    {
        return bytes.IsEmpty() ? std::string() : Utils::ByteArrayToString(bytes);
    }

    // A key of this test alone (a segment made by hand has its key file in
    // the shared temporary folder).
    inline std::wstring Key(int index = 0)
    {
        const std::string key = SharedMemTestKey("ShmT", index);
        return std::wstring(key.begin(), key.end());
    }

    // Where the key files are now: in this process's private folder while a
    // server has made one, in the temporary folder otherwise.
    inline std::string KeyDir()
    {
        const std::string dir = QtSharedMemTransp::KeyFileDir();
        return dir.empty() ? QFile::encodeName(QDir::tempPath()).toStdString() : dir;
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
            if constexpr (std::is_same<TProfile, ClientProfile>::value)
                profile.m_keyDir = KeyDir();
            return profile;
        }

        // after: runs on the thread right after the creation, before any poll.
        void CreateServer(ServerProfile const& profile, std::function<void()> const& after = nullptr)
        {
            Call([&]() { m_transp = QtSharedMemTransp::CreateServer(profile); }, after);
        }

        // A server with rings of these sizes and the other defaults.
        void CreateServer(std::wstring const& key, std::uint32_t sizeA, std::uint32_t sizeB)
        {
            ServerProfile profile = Profile<ServerProfile>(key);
            profile.m_sizeA = sizeA;
            profile.m_sizeB = sizeB;
            CreateServer(profile);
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

        std::size_t QueuedBytes()
        {
            std::size_t res = 0;
            On([&]() { res = m_transp->QueuedBytes(); });
            return res;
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

        // The kernel's id of the side's thread, where its transport is made
        // and destroyed.
        pid_t Tid()
        {
            pid_t tid = 0;
            On([&]() { tid = TestSupport::CurrentTid(); });
            return tid;
        }

        // Holds the thread until `release` opens; returns once it is held.
        void Hold(const std::shared_ptr<Gate>& release) { ASSERT_TRUE(TestSupport::HoldMsgThread(*m_thread, release)); }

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
            else if (std::holds_alternative<Event::SendRoom>(event))
            {
                m_board.Note(m_tag + " room");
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
        // The key file in dir, by default where the key files are now.
        explicit RawSegment(std::wstring const& key, std::string const& dir = KeyDir())
        {
            m_mem.setNativeKey(QFile::decodeName(SharedMemKeyFile(Narrow(key), dir).c_str()));
        }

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

        // As a client joins: attached, the link marked up.
        bool JoinAsClient()
        {
            if (!Attach())
                return false;
            SetWord(20, 1);
            return true;
        }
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

    // The warnings and errors of the transport's log node ("R.SharedMem") in
    // the process-wide log, as "<tag>: <text>", while the object lives.
    class SharedMemRecords
    {
    public:
        SharedMemRecords() : m_collector(boost::make_shared<QmLogV2::FormatterCollector>())
        {
            QmLogV2::Instance().ChangeDirections([this](QmLogV2::LogDirections& dirs) {
                dirs.Add(QmLogV2::LogDirections::Direction("shm-test", m_collector,
                                                           boost::make_shared<QmLogV2::DevNull>()));
            });
        }

        ~SharedMemRecords()
        {
            QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("shm-test"); });
        }

        SharedMemRecords(const SharedMemRecords&) = delete;
        SharedMemRecords& operator=(const SharedMemRecords&) = delete;

        // Those collected so far; the store is empty afterwards.
        std::vector<std::string> Take()
        {
            std::vector<QmLogV2::LogRecord> records;
            {
                const std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
                records = m_collector->TakeRecords();
            }
            std::vector<std::string> res;
            for (const QmLogV2::LogRecord& record : records)
            {
                if (record.Path() == "R.SharedMem" && (record.Tag() == "Warning" || record.Tag() == "Error"))
                    res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

    private:
        boost::shared_ptr<QmLogV2::FormatterCollector> m_collector;
    };

    class SharedMemTranspTest : public testing::Test
    {
    protected:
        ~SharedMemTranspTest() override
        {
            m_server.Destroy();
            m_client.Destroy();
            for (int i = 0; i < 8; ++i)
                SweepSharedMemKey(SharedMemTestKey("ShmT", i));
        }

        Board m_board;
        Side m_server{"srv", m_board};
        Side m_client{"cli", m_board};
    };

    inline std::string Letters(std::size_t count)
    {
        std::string res;
        for (std::size_t i = 0; i < count; ++i)
            res += static_cast<char>('a' + i % 26);
        return res;
    }
}
