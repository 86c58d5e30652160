#pragma once

// The session-transport adapter's test fixture: adapters on one message
// thread over test channels that answer each send at once or from a later
// message, their notes and their log records.

#include "VdiCommon/MbcAdapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigTestDir.h"
#include "MbProtocol/PackHeader.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogDirections.h"
#include "QmLogV2/Output/DevNull.h"
#include "SessTranspLayer/StlConnection.h"
#include "Support/LogTestRoot.h"
#include "Support/PayloadInRecords.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace MbcAdapterTests
{
    using Clock = std::chrono::steady_clock;
    using MediaBridgeControl::IMbcTransp;
    using MediaBridgeControl::TranspState;
    using testing::Contains;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::Not;
    using VdiCommon::SendDataRes;

    // Only turns a hang into a failure.
    constexpr auto c_safetyNet = std::chrono::seconds(30);
    // Timers count whole milliseconds of the monotonic tick: measured from
    // inside the millisecond a timer was started in, it fires up to one
    // tick early.
    constexpr auto c_tick = std::chrono::milliseconds(1);

    inline std::string Text(const Utils::ByteArray& data)
    {
        return data.IsEmpty() ? std::string() : Utils::ByteArrayToString(data);
    }

    // What the adapters' thread tells the test, with the time of each note.
    class Notes
    {
    public:
        void Add(const std::string& note)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_notes.push_back({Clock::now(), note});
            }
            m_changed.notify_all();
        }

        // Waits until `count` notes equal note.
        bool Wait(const std::string& note, size_t count = 1)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, c_safetyNet, [&]() { return CountLocked(note) >= count; });
        }

        size_t Count(const std::string& note)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return CountLocked(note);
        }

        std::vector<Clock::time_point> Times(const std::string& note)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<Clock::time_point> res;
            for (const auto& n : m_notes)
            {
                if (n.text == note)
                    res.push_back(n.time);
            }
            return res;
        }

        std::vector<std::string> StartingWith(const std::string& prefix)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> res;
            for (const auto& n : m_notes)
            {
                if (n.text.rfind(prefix, 0) == 0)
                    res.push_back(n.text);
            }
            return res;
        }

    private:
        struct Note
        {
            Clock::time_point time;
            std::string text;
        };

        size_t CountLocked(const std::string& note) const
        {
            return std::count_if(m_notes.begin(), m_notes.end(), [&](const Note& n) { return n.text == note; });
        }

        std::mutex m_mutex;
        std::condition_variable m_changed; // bound to m_mutex
        std::vector<Note> m_notes;         // guarded by m_mutex
    };

    // Notes "<side> state <state text>" and keeps the payloads received.
    class Listener : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        Listener(std::string side, Notes& notes) : m_side(std::move(side)), m_notes(notes) {}

        void OnStateChanged() override
        {
            m_notes.Add(m_side + " state " + Utils::WstringToUtf8(m_transport->GetState().ToString()));
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(Text(data));
            }
            m_notes.Add(m_side + " data");
        }

        std::vector<std::string> Received()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }

        IMbcTransp* m_transport = nullptr; // set on the thread once made

    private:
        const std::string m_side;
        Notes& m_notes;
        std::mutex m_mutex;
        std::vector<std::string> m_received; // guarded by m_mutex
    };

    // Hands every record written under the test's root to a function, on
    // the writing thread, as it is written.
    class RecordHook : public QmLogV2::IFormatter
    {
    public:
        using Fn = std::function<void(const QmLogV2::LogRecord&)>;

        explicit RecordHook(Fn fn) : m_fn(std::move(fn)) {}

        std::wstring Format(const QmLogV2::LogRecord& record) const override
        {
            m_fn(record);
            return std::wstring();
        }
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }

    private:
        const Fn m_fn;
    };

    // When a channel answers a send: inside SendPacket, or from a message
    // it posts to the thread, deciding the answer (and carrying the bytes)
    // only then.
    enum class Answers
    {
        AtOnce,
        Later,
    };

    inline std::string AnswersName(const testing::TestParamInfo<Answers>& info)
    {
        return info.param == Answers::AtOnce ? "AtOnce" : "Later";
    }

    inline void PrintTo(Answers answers, std::ostream* out)
    {
        *out << (answers == Answers::AtOnce ? "AtOnce" : "Later");
    }

    // How one end's channel behaves; read and changed on the thread only.
    struct Wire
    {
        unsigned long maxPacketSize = 1400;
        // The channel's answer to its n-th send (from 0); Ok reaches the peer.
        std::function<SendDataRes(size_t n)> answer = [](size_t) { return SendDataRes::Ok; };
        // Taken (Ok) but lost on the way.
        std::function<bool(size_t n)> lose = [](size_t) { return false; };
        // A channel that answers later keeps its answers until the test
        // releases them.
        bool hold = false;
        // Called on the thread once the peer has taken the n-th send.
        std::function<void(size_t n)> delivered;
    };

    class Channel;

    // One end: answers each send at once or later, as the channel's mode
    // says, and notes "<side> send" once it has answered or posted the
    // answer. Sends are numbered from 0 for the life of the link.
    class Link : public VdiCommon::ILowLevelTransport
    {
    public:
        using Done = boost::function<void(SendDataRes const&)>;

        Link(Channel& channel, int side, const VdiCommon::LlEnvToCreate& env);
        ~Link() override;

        void SendPacket(const Utils::ByteArray& data, const Done& onDone) override;
        void Start() override;

        void Deliver(const Utils::ByteArray& data, const std::function<void()>& then)
        {
            m_poster.PutFunctor([this, data, then]() {
                m_events.OnDataRecv(data);
                if (then)
                    then();
            });
        }

        // The sends offered so far.
        size_t Sent() const { return m_sent; }

        // Posts the answers held so far, in order.
        void ReleaseHeld()
        {
            for (const auto& answer : m_held)
                m_poster.PutFunctor(answer);
            m_held.clear();
        }

    private:
        void Answer(size_t n, const Utils::ByteArray& data, const Done& onDone);

        Channel& m_channel;
        const int m_side;
        VdiCommon::ILowLevelTransportEvents& m_events;
        iCore::MsgObject m_poster; // what it posts dies with it
        size_t m_sent = 0;
        std::vector<boost::function<void()>> m_held;
    };

    // Two ends, 0 ("cli") and 1 ("srv").
    class Channel
    {
    public:
        explicit Channel(Notes& notes) : m_notes(notes) {}

        VdiCommon::TranspCreationFunc Factory(int side)
        {
            return [this, side](const VdiCommon::LlEnvToCreate& env) {
                return std::make_unique<Link>(*this, side, env);
            };
        }

        Answers answers = Answers::AtOnce;
        Wire wires[2];
        Link* links[2] = {nullptr, nullptr};
        Notes& m_notes;
    };

    const char* const c_sides[] = {"cli", "srv"};

    inline Link::Link(Channel& channel, int side, const VdiCommon::LlEnvToCreate& env)
        : m_channel(channel), m_side(side), m_events(env.events),
          m_poster(env.thread, iCore::MsgObject::OwnedByCreator)
    {
        m_channel.links[m_side] = this;
    }

    inline Link::~Link()
    {
        m_channel.links[m_side] = nullptr;
    }

    inline void Link::SendPacket(const Utils::ByteArray& data, const Done& onDone)
    {
        const size_t n = m_sent++;
        // A channel that answers later holds the caller's block until then.
        const auto answer = [this, n, data, onDone]() { Answer(n, data, onDone); };
        if (m_channel.answers == Answers::AtOnce)
            answer();
        else if (m_channel.wires[m_side].hold)
            m_held.push_back(answer);
        else
            m_poster.PutFunctor(answer);
        m_channel.m_notes.Add(std::string(c_sides[m_side]) + " send");
    }

    inline void Link::Answer(size_t n, const Utils::ByteArray& data, const Done& onDone)
    {
        const Wire& wire = m_channel.wires[m_side];
        const SendDataRes res = wire.answer(n);
        Link* peer = m_channel.links[1 - m_side];
        if (res == SendDataRes::Ok && peer != nullptr && !wire.lose(n))
        {
            const std::function<void(size_t)> delivered = wire.delivered;
            peer->Deliver(Utils::ByteArray(data.Data(), data.Size()), [delivered, n]() {
                if (delivered)
                    delivered(n);
            });
        }
        onDone(res);
    }

    inline void Link::Start()
    {
        const unsigned long size = m_channel.wires[m_side].maxPacketSize;
        m_poster.PutFunctor([this, size]() { m_events.OnConnected(true, size); });
    }

    struct EndOptions
    {
        bool isServer = false;
        bool autoReconnect = false;
        boost::optional<std::uint64_t> cap;
    };

    // The adapters' thread, their channel, listeners and logs; the
    // channel's answer mode comes from the case's parameter.
    class AdapterFixture : public AppConfigTestDir
    {
    protected:
        AdapterFixture() : m_thread(new iCore::MsgThread("Adapters", Platform::Thread::NormalPriority, true, 0)) {}

        ~AdapterFixture() override
        {
            // Both in one message: neither end's posts run in between.
            OnThread([this]() {
                for (auto& adapter : m_adapters)
                    adapter.reset();
                m_poster.reset();
            });
        }

        // The case's "config.ini". A process makes its configuration
        // once: a suite that needs another text than the default one
        // runs each case in a process of its own.
        virtual std::string ConfigText() const { return std::string(); }
        virtual Answers AnswerMode() const = 0;

        void SetUp() override
        {
            m_channel.answers = AnswerMode();
            static boost::optional<std::string> s_madeFrom;
            const std::string text = ConfigText();
            if (!s_madeFrom)
            {
                WriteFile("config.ini", text);
                AppUtils::AppConfigInstanceSet(DefaultParams());
                s_madeFrom = text;
            }
            else
                ASSERT_EQ(*s_madeFrom, text) << "the configuration was made for another case: "
                                                "its suite needs a process of its own per case";
        }

        void OnThread(const boost::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

        // On the thread: notes `note` from a timer of ms, started behind
        // every message the running one posts (two posts on). Timers fire
        // in the order they fall due: one that the adapters start from
        // such a message, or earlier, with at most ms - 1 fires first.
        void NoteAfter(const std::string& note, int ms)
        {
            if (!m_poster)
                m_poster = std::make_unique<iCore::MsgObject>(*m_thread, iCore::MsgObject::OwnedByCreator);
            m_poster->PutFunctor([this, note, ms]() {
                m_poster->PutFunctor([this, note]() { m_notes.Add(note); }, ms, false);
            });
        }

        // fn sees every record from now on, on the thread that writes it.
        void OnRecord(const RecordHook::Fn& fn)
        {
            m_logRoot.Root().ChangeDirections([&fn](QmLogV2::LogDirections& dirs) {
                dirs.Add(QmLogV2::LogDirections::Direction("hook", boost::make_shared<RecordHook>(fn),
                                                           boost::make_shared<QmLogV2::DevNull>()));
            });
        }

        // Where note stands among all notes; the count of notes when absent.
        size_t Position(const std::string& note, size_t occurrence = 0)
        {
            const std::vector<std::string> all = m_notes.StartingWith("");
            for (size_t i = 0; i < all.size(); ++i)
            {
                if (all[i] == note && occurrence-- == 0)
                    return i;
            }
            return all.size();
        }

        // Runs everything that `depth` chained posts put on the thread.
        void Settle(int depth = 4)
        {
            for (int i = 0; i < depth; ++i)
                OnThread([]() {});
        }

        void Make(int side, const EndOptions& options = EndOptions())
        {
            OnThread([&]() { MakeOnThread(side, options); });
        }

        // Replaces that side's adapter, if any.
        void MakeOnThread(int side, const EndOptions& options)
        {
            m_adapters[side].reset();
            const VdiCommon::MbcAdapterEnv env{*m_thread,         m_sideLogs[side],        options.isServer,
                                               m_listeners[side], m_channel.Factory(side), options.cap,
                                               options.autoReconnect};
            m_adapters[side] = VdiCommon::CreateTransport(env);
            m_listeners[side].m_transport = m_adapters[side].get();
        }

        // A client and a server with an open session.
        void MakeConnectedPair(const EndOptions& client = EndOptions())
        {
            EndOptions server;
            server.isServer = true;
            Make(1, server);
            Make(0, client);
            ASSERT_TRUE(m_notes.Wait("cli state Connected"));
            ASSERT_TRUE(m_notes.Wait("srv state Connected"));
        }

        template <class T>
        T& As(int side)
        {
            return dynamic_cast<T&>(*m_adapters[side]);
        }

        bool IsConnected(int side)
        {
            bool res = false;
            OnThread([&]() { res = As<SessTranspLayer::IStlTransport>(side).IsConnected(); });
            return res;
        }

        void EnablePerPacketRecords() { m_logRoot.R().SetLevel(QmLogV2::LevelToMask(16), true); }

        // The texts with that tag (any, when empty) of the records written
        // since the last Forget(), by either end (side -1) or by one end's logs.
        std::vector<std::string> Texts(const std::string& tag, int side = -1)
        {
            for (auto& record : m_logRoot.Take())
                m_records.push_back(std::move(record));
            std::vector<std::string> res;
            for (const auto& record : m_records)
            {
                const bool fromSide = side < 0 || record.Path().rfind(m_sideLogs[side].FullName() + ".", 0) == 0;
                if ((tag.empty() || record.Tag() == tag) && fromSide)
                    res.push_back(Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

        void Forget()
        {
            m_logRoot.Take();
            m_records.clear();
        }

        LogTestRoot m_logRoot;
        QmLogV2::Log m_sideLogs[2] = {{m_logRoot.R(), "cli", false, QmLogV2::ChildrenDetach::Forbidden},
                                      {m_logRoot.R(), "srv", false, QmLogV2::ChildrenDetach::Forbidden}};
        std::vector<QmLogV2::LogRecord> m_records;
        Notes m_notes;
        Channel m_channel{m_notes};
        Listener m_listeners[2] = {{"cli", m_notes}, {"srv", m_notes}};
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<IMbcTransp> m_adapters[2];
        std::unique_ptr<iCore::MsgObject> m_poster; // NoteAfter's timers; the thread only
    };

    class MbcAdapterTest : public AdapterFixture, public testing::WithParamInterface<Answers>
    {
    protected:
        Answers AnswerMode() const override { return GetParam(); }
    };
}
