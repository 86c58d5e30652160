// The session-transport adapter over test channels: alone (its channel goes
// nowhere) or as a client and a server whose channels carry each other's
// packets, all on one message thread. Every case runs with channels that
// answer each send at once, as the plug-in's channel does, and again with
// channels that answer from a later message, as the session side's channel
// does. The process-wide configuration comes from the "config.ini" of the
// case that makes it, once per process.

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
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Support/OwnProcess.h"
#include "Support/PayloadInRecords.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace MbcAdapterTests
{
    namespace
    {
        using Clock = std::chrono::steady_clock;
        using MediaBridgeControl::IMbcTransp;
        using MediaBridgeControl::TranspState;
        using testing::Contains;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::Not;
        using VdiCommon::SendDataRes;

        const testing::Environment* const g_env =
            testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // Only turns a hang into a failure.
        constexpr auto c_safetyNet = std::chrono::seconds(30);
        // Timers count whole milliseconds of the monotonic tick: measured from
        // inside the millisecond a timer was started in, it fires up to one
        // tick early.
        constexpr auto c_tick = std::chrono::milliseconds(1);

        std::string Text(const Utils::ByteArray& data)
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

        std::string AnswersName(const testing::TestParamInfo<Answers>& info)
        {
            return info.param == Answers::AtOnce ? "AtOnce" : "Later";
        }

        void PrintTo(Answers answers, std::ostream* out)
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

        Link::Link(Channel& channel, int side, const VdiCommon::LlEnvToCreate& env)
            : m_channel(channel), m_side(side), m_events(env.events),
              m_poster(env.thread, iCore::MsgObject::OwnedByCreator)
        {
            m_channel.links[m_side] = this;
        }

        Link::~Link()
        {
            m_channel.links[m_side] = nullptr;
        }

        void Link::SendPacket(const Utils::ByteArray& data, const Done& onDone)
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

        void Link::Answer(size_t n, const Utils::ByteArray& data, const Done& onDone)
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

        void Link::Start()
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

        INSTANTIATE_TEST_SUITE_P(Answers, MbcAdapterTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        // ---- The packet size of the session ----

        struct SizeCase
        {
            const char* name;
            const char* config;        // "config.ini"
            unsigned long channelSize; // what the channel reports
            boost::optional<std::uint64_t> cap;
            std::uint64_t expected;    // 0: no session
            const char* warning;       // nullptr: none
        };

        std::ostream& operator<<(std::ostream& out, const SizeCase& c)
        {
            return out << c.name;
        }

        const SizeCase c_sizeCases[] = {
            {"ChannelSize", "", 1400, boost::none, 1400, nullptr},
            {"ConfiguredBelow", "MbcAdapterMaxPacketSize = 1000\r\n", 1400, boost::none, 1000, nullptr},
            {"ConfiguredAbove", "MbcAdapterMaxPacketSize = 2000\r\n", 1400, boost::none, 1400, nullptr},
            {"CapBelow", "", 1400, std::uint64_t(600), 600, nullptr},
            {"CapBelowConfigured", "MbcAdapterMaxPacketSize = 1000\r\n", 1400, std::uint64_t(600), 600, nullptr},
            {"ConfiguredBelowCap", "MbcAdapterMaxPacketSize = 500\r\n", 1400, std::uint64_t(600), 500, nullptr},
            {"ConfiguredZero", "MbcAdapterMaxPacketSize = 0\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '0' ignored: not an unsigned number above 0"},
            {"ConfiguredText", "MbcAdapterMaxPacketSize = small\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize 'small' ignored: not an unsigned number above 0"},
            {"ConfiguredNegative", "MbcAdapterMaxPacketSize = -1\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '-1' ignored: not an unsigned number above 0"},
            {"ConfiguredTooBig", "MbcAdapterMaxPacketSize = 99999999999999999999\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '99999999999999999999' ignored: not an unsigned number above 0"},
            {"ConfiguredEmpty", "MbcAdapterMaxPacketSize =\r\n", 1400, boost::none, 1400,
             "MbcAdapterMaxPacketSize '' ignored: not an unsigned number above 0"},
            {"ChannelZero", "", 0, boost::none, 0,
             "LL transport connected with packet size 0: ignored, no session"},
            {"CapZero", "", 1400, std::uint64_t(0), 0,
             "LL transport connected with packet size 0: ignored, no session"},
        };

        class PacketSizeTest : public AdapterFixture, public testing::WithParamInterface<std::tuple<SizeCase, Answers>>
        {
        protected:
            std::string ConfigText() const override { return std::get<0>(GetParam()).config; }
            Answers AnswerMode() const override { return std::get<1>(GetParam()); }
        };
        SONVALE_OWN_PROCESS_SUITE(PacketSizeTest);

        INSTANTIATE_TEST_SUITE_P(Cases, PacketSizeTest,
                                 testing::Combine(testing::ValuesIn(c_sizeCases),
                                                  testing::Values(Answers::AtOnce, Answers::Later)),
                                 [](const testing::TestParamInfo<std::tuple<SizeCase, Answers>>& param) {
                                     return std::string(std::get<0>(param.param).name) +
                                            (std::get<1>(param.param) == Answers::AtOnce ? "AtOnce" : "Later");
                                 });

        TEST_P(PacketSizeTest, SessionIsBuiltForTheSmallestOfChannelCapAndConfiguration)
        {
            const SizeCase& c = std::get<0>(GetParam());
            m_channel.wires[0].maxPacketSize = c.channelSize;
            EndOptions options;
            options.cap = c.cap;
            Make(0, options);
            Settle();

            const std::vector<std::string> info = Texts("Info");
            const std::string tweak = c.expected != c.channelSize ? " (tweaked)" : "";
            EXPECT_THAT(info,
                        Contains("LL transport event EvTrConn, maxPackSz: " + std::to_string(c.expected) + tweak));
            if (c.expected != 0)
            {
                EXPECT_THAT(info, Contains("Init StlConnection on Client, maxPacketSize: " +
                                           std::to_string(c.expected) + ", respTimeout: 8000"));
                EXPECT_TRUE(m_notes.Wait("cli send")); // the client's connect goes out
            }
            else
            {
                for (const auto& text : info)
                    EXPECT_THAT(text, Not(HasSubstr("Init StlConnection")));
                EXPECT_EQ(m_notes.Count("cli send"), 0u);
                EXPECT_FALSE(IsConnected(0));
            }
            if (c.warning != nullptr)
                EXPECT_THAT(Texts("Warning"), ElementsAre(c.warning));
            else
                EXPECT_THAT(Texts("Warning"), ElementsAre());
        }

        // ---- A session between a client and a server ----

        TEST_P(MbcAdapterTest, ClientAndServerCarryPayloadsBothWaysWithTheFixedTimings)
        {
            EnablePerPacketRecords();
            MakeConnectedPair();
            OnThread([this]() {
                m_adapters[0]->SendData(Utils::ByteArray(std::string("to the server")));
                m_adapters[1]->SendData(Utils::ByteArray(std::string(3000, 'x'))); // three slices
            });
            ASSERT_TRUE(m_notes.Wait("srv data"));
            ASSERT_TRUE(m_notes.Wait("cli data"));
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre("to the server"));
            EXPECT_THAT(m_listeners[0].Received(), ElementsAre(std::string(3000, 'x')));

            MediaBridgeControl::MbcTranspState state;
            OnThread([&]() { state = m_adapters[0]->GetState(); });
            EXPECT_EQ(state.state, TranspState::Connected);
            EXPECT_EQ(state.text, L"Connected");
            EXPECT_THAT(Utils::WstringToUtf8(state.details),
                        HasSubstr("max packet 1400 bytes; sessions 1; send count"));

            const std::vector<std::string> info = Texts("Info");
            EXPECT_THAT(info, Contains("Init StlConnection on Client, maxPacketSize: 1400, respTimeout: 8000"));
            EXPECT_THAT(info, Contains("Init StlConnection on Server, maxPacketSize: 1400, respTimeout: 8000"));
            EXPECT_THAT(info, Contains("State changed from: Disconnected, to: Connected"));
            EXPECT_THAT(Texts("FsmEv"), Contains("Start ping 12000ms"));
        }

        // An SDP text with its SRTP keys, three slices long, both ways with
        // the per-packet records on: the control packets' record dump hides
        // the keys, and no record here may show them.
        TEST_P(MbcAdapterTest, PerPacketRecordsShowNoPayloadBytes)
        {
            EnablePerPacketRecords();
            MakeConnectedPair();
            const std::string offer = TestSupport::SdpWithKeys(3000);
            OnThread([&]() {
                m_adapters[0]->SendData(Utils::ByteArray(offer));
                m_adapters[1]->SendData(Utils::ByteArray(offer));
            });
            ASSERT_TRUE(m_notes.Wait("srv data"));
            ASSERT_TRUE(m_notes.Wait("cli data"));
            Settle();
            const std::vector<std::string> texts = Texts("");
            EXPECT_THAT(Texts("packet"), Contains(HasSubstr("Packet received [")));
            for (const std::string& text : texts)
                EXPECT_FALSE(TestSupport::ShowsPayload(text, offer)) << text.substr(0, 200);
        }

        // The client's second slice of a payload never arrives: the server
        // gives the unfinished packet up after the fragmentation time-out of
        // 1200 ms, before a timer one tick longer started once it has taken
        // the first slice.
        TEST_P(MbcAdapterTest, ServerDropsAnUnfinishedPacketAfterTheFragmentationTimeout)
        {
            MakeConnectedPair();
            size_t first = 0;
            OnThread([&]() {
                first = m_channel.links[0]->Sent();
                m_channel.wires[0].lose = [first](size_t n) { return n == first + 1; };
                m_channel.wires[0].delivered = [this, first](size_t n) {
                    if (n == first)
                        NoteAfter("deadline", 1200 + 1);
                };
                m_adapters[0]->SendData(Utils::ByteArray(std::string(2000, 'y')));
            });
            ASSERT_TRUE(m_notes.Wait("deadline"));
            EXPECT_LT(Position("srv state Disconnected"), Position("deadline"));
            ASSERT_EQ(m_notes.Count("srv state Disconnected"), 1u);
            const auto firstSlice = m_notes.Times("cli send").at(first);
            const auto closed = m_notes.Times("srv state Disconnected").at(0);
            EXPECT_GE(closed - firstSlice, std::chrono::milliseconds(1200) - c_tick);
            EXPECT_THAT(Texts("Info"), Contains("Close session: dcPacketRecvTimeout"));
        }

        TEST_P(MbcAdapterTest, PeersDisconnectSchedulesNoReconnect)
        {
            MakeConnectedPair();
            OnThread([this]() { m_adapters[1]->Disconnect(false); });
            ASSERT_TRUE(m_notes.Wait("cli state Disconnected"));
            Settle();
            const std::vector<std::string> info = Texts("Info", 0);
            EXPECT_THAT(info, Contains(HasSubstr("cause: dcDiscRemote")));
            for (const auto& text : info)
                EXPECT_THAT(text, Not(HasSubstr("Trying to reconnect")));
        }

        // Every Connected starts the delays again: two restarts in a row
        // each wait 50 ms.
        TEST_P(MbcAdapterTest, RestartReconnectsAndConnectedResetsTheDelays)
        {
            MakeConnectedPair();
            for (size_t round = 1; round <= 2; ++round)
            {
                OnThread([this]() { m_adapters[0]->Disconnect(true); });
                ASSERT_TRUE(m_notes.Wait("cli state Disconnected", round));
                ASSERT_TRUE(m_notes.Wait("cli state Connected", round + 1));
                const auto down = m_notes.Times("cli state Disconnected").at(round - 1);
                const auto up = m_notes.Times("cli state Connected").at(round);
                EXPECT_GE(up - down, std::chrono::milliseconds(50) - c_tick);
            }
            std::vector<std::string> reconnects;
            for (const auto& text : Texts("Info", 0))
            {
                if (text.rfind("Trying to reconnect", 0) == 0 || text.rfind("Disconnected:", 0) == 0)
                    reconnects.push_back(text.substr(0, text.find(':')) == "Disconnected"
                                             ? text.substr(text.find("cause"))
                                             : text);
            }
            EXPECT_THAT(reconnects, ElementsAre("cause: dcDiscByUser", "Trying to reconnect in 50 ms",
                                                "cause: dcDiscByUser", "Trying to reconnect in 50 ms"));
        }

        // A channel that fails every send: each connect attempt ends in a
        // disconnect, and the waits before the next attempt grow. Each of the
        // first four attempts comes before a timer one tick longer than its
        // wait, started from the record that schedules the attempt.
        TEST_P(MbcAdapterTest, ReconnectDelaysGrowWithoutAConnect)
        {
            static const int c_delays[] = {50, 100, 250, 500};
            m_channel.wires[0].answer = [](size_t) { return SendDataRes::Failed; };
            const auto scheduled = std::make_shared<size_t>(0); // the adapters' thread only
            OnRecord([this, scheduled](const QmLogV2::LogRecord& record) {
                if (record.Text().rfind(L"Trying to reconnect in ", 0) == 0 && *scheduled < 4)
                {
                    NoteAfter("deadline " + std::to_string(*scheduled), c_delays[*scheduled] + 1);
                    ++*scheduled;
                }
            });
            EndOptions options;
            options.autoReconnect = true;
            Make(0, options);
            ASSERT_TRUE(m_notes.Wait("cli send", 7));
            ASSERT_TRUE(m_notes.Wait("deadline 3"));
            Settle();

            const std::vector<Clock::time_point> sends = m_notes.Times("cli send");
            for (size_t i = 0; i < 4; ++i)
            {
                SCOPED_TRACE(c_delays[i]);
                EXPECT_LT(Position("cli send", i + 1), Position("deadline " + std::to_string(i)));
                EXPECT_GE(sends.at(i + 1) - sends.at(i), std::chrono::milliseconds(c_delays[i]) - c_tick);
            }
            std::vector<std::string> schedules;
            for (const auto& text : Texts("Info"))
            {
                if (text.rfind("Trying to reconnect", 0) == 0)
                    schedules.push_back(text);
            }
            EXPECT_THAT(schedules,
                        ElementsAre("Trying to reconnect in 50 ms", "Trying to reconnect in 100 ms",
                                    "Trying to reconnect in 250 ms", "Trying to reconnect in 500 ms",
                                    "Trying to reconnect in 1000 ms", "Trying to reconnect in 3000 ms",
                                    "Trying to reconnect in 12000 ms"));
            EXPECT_EQ(m_notes.Count("cli state Connected"), 0u);
        }

        // ---- The channel under the session ----

        TEST_P(MbcAdapterTest, OneFailedSendLatchesNotConnected)
        {
            m_channel.wires[0].answer = [](size_t n) { return n == 0 ? SendDataRes::Failed : SendDataRes::Ok; };
            EndOptions options;
            options.autoReconnect = true;
            Make(0, options);
            ASSERT_TRUE(m_notes.Wait("cli send", 2)); // the reconnect's connect is taken
            Settle();
            EXPECT_FALSE(IsConnected(0));
        }

        TEST_P(MbcAdapterTest, RepeatedOrSameSizedChannelEventsKeepTheConnection)
        {
            EnablePerPacketRecords();
            Make(0);
            Settle();
            ASSERT_TRUE(IsConnected(0));
            auto& events = As<VdiCommon::ILowLevelTransportEvents>(0);
            Forget();
            OnThread([&]() { events.OnConnected(true, 1400); });
            EXPECT_THAT(Texts("Warning"), ElementsAre("Double LL transport event!"));
            EXPECT_TRUE(IsConnected(0));
            Forget();

            OnThread([&]() {
                events.OnConnected(false, 0);
                events.OnConnected(true, 1400);
            });
            EXPECT_THAT(Texts("Info"), Contains("SetupStlConnection ignored because packet size is not changed"));
            EXPECT_THAT(Texts("Info"), Not(Contains(HasSubstr("Init StlConnection"))));
            // The kept connection still hears that the channel is back.
            EXPECT_THAT(Texts("FsmEv"), Contains("Transport connected."));
            EXPECT_FALSE(IsConnected(0));

            // A new size after a loss builds a new connection.
            OnThread([&]() {
                events.OnConnected(false, 0);
                events.OnConnected(true, 700);
            });
            EXPECT_THAT(Texts("Info"), Contains("Init StlConnection on Client, maxPacketSize: 700, respTimeout: 8000"));
        }

        TEST_P(MbcAdapterTest, NoChannelMeansFatalErrorToldAfterCreation)
        {
            m_channel.wires[0].maxPacketSize = 1400;
            OnThread([&]() {
                const VdiCommon::MbcAdapterEnv env{
                    *m_thread, m_sideLogs[0], false, m_listeners[0],
                    [](const VdiCommon::LlEnvToCreate&) { return std::unique_ptr<VdiCommon::ILowLevelTransport>(); },
                    boost::none, false};
                m_adapters[0] = VdiCommon::CreateTransport(env);
                m_listeners[0].m_transport = m_adapters[0].get();
                m_notes.Add("created");
            });
            ASSERT_TRUE(m_notes.Wait("cli state FatalError"));
            EXPECT_THAT(m_notes.StartingWith(""), ElementsAre("created", "cli state FatalError"));
            EXPECT_THAT(Texts("Info"), Contains("Cannot create low level transport"));
            OnThread([this]() {
                m_adapters[0]->SendData(Utils::ByteArray(std::string("x")));
                m_adapters[0]->Disconnect(true);
            });
            EXPECT_THAT(Texts("Warning"), ElementsAre("Try to SendData to a IMbcTransp that is not created",
                                                      "Try to Disconnect when there is no stlConnection"));
        }

        using MbcAdapterDeathTest = MbcAdapterTest;

        INSTANTIATE_TEST_SUITE_P(Answers, MbcAdapterDeathTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        TEST_P(MbcAdapterDeathTest, EmptyChannelFactoryIsFatal)
        {
            EXPECT_DEATH(
                {
                    OnThread([&]() {
                        const VdiCommon::MbcAdapterEnv env{*m_thread, m_sideLogs[0], false, m_listeners[0],
                                                           VdiCommon::TranspCreationFunc(), boost::none, false};
                        VdiCommon::CreateTransport(env);
                    });
                },
                FatalText("env.m_createFn"));
        }

        // ---- Slices the channel refuses for now ----

        // The channel refuses runs of sends with TryLater, as the driver's
        // full queue does until the client polls, or with RemoteNotReady.
        TEST_P(MbcAdapterTest, BurstThroughARefusingChannelArrivesWholeAndInOrder)
        {
            m_channel.wires[0].maxPacketSize = 100;
            m_channel.wires[1].maxPacketSize = 100;
            MakeConnectedPair();
            std::vector<std::string> payloads;
            for (size_t i = 0; i < 80; ++i)
                payloads.push_back(std::to_string(i) + ":" + std::string(1 + (i * 37) % 400, char('a' + i % 26)));
            OnThread([&]() {
                m_channel.wires[0].answer = [](size_t n) {
                    return n % 11 < 2 ? SendDataRes::TryLater
                                      : n % 11 < 4 ? SendDataRes::RemoteNotReady : SendDataRes::Ok;
                };
                for (const auto& p : payloads)
                    m_adapters[0]->SendData(Utils::ByteArray(p));
            });
            ASSERT_TRUE(m_notes.Wait("srv data", payloads.size()))
                << m_notes.Count("srv data") << " arrived; records: " << testing::PrintToString(Texts("Warning"))
                << testing::PrintToString(Texts("Info"));
            EXPECT_EQ(m_listeners[1].Received(), payloads);
            EXPECT_EQ(m_notes.Count("srv state Disconnected"), 0u);
            EXPECT_TRUE(IsConnected(0));
        }

        // The largest control packet, a 25-byte header and a 4 MiB payload,
        // as one payload: its slices all reach the adapter before the first
        // answer when the channel answers later.
        TEST_P(MbcAdapterTest, LargestControlPacketCrossesAHealthyChannel)
        {
            // Fewer slices keep the case quick; the bound counts bytes.
            m_channel.wires[0].maxPacketSize = 64 * 1024;
            m_channel.wires[1].maxPacketSize = 64 * 1024;
            MakeConnectedPair();
            std::string payload(MbProtocol::HeaderSize() + MbProtocol::c_maxPayloadSize, '\0');
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = char(i % 251);
            OnThread([&]() { m_adapters[0]->SendData(Utils::ByteArray(payload)); });
            ASSERT_TRUE(m_notes.Wait("srv data"));
            const std::vector<std::string> received = m_listeners[1].Received();
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(received[0] == payload) << "received " << received[0].size() << " bytes";
            EXPECT_THAT(Texts("Warning"), ElementsAre());
            EXPECT_TRUE(IsConnected(0));
        }

        // The channel refuses everything: payloads pile up until one finds
        // the backlog at its bound.
        TEST_P(MbcAdapterTest, BacklogAtItsBoundIsAFailedChannel)
        {
            MakeConnectedPair();
            const std::string chunk(64 * 1024, 'z');
            OnThread([&]() {
                m_channel.wires[0].answer = [](size_t) { return SendDataRes::TryLater; };
                for (size_t sent = 0; sent < VdiCommon::c_mbcAdapterMaxBacklogBytes + 2 * chunk.size();
                     sent += chunk.size())
                    m_adapters[0]->SendData(Utils::ByteArray(chunk));
            });
            ASSERT_TRUE(m_notes.Wait("cli state Disconnected"));
            EXPECT_FALSE(IsConnected(0));
            EXPECT_THAT(Texts("Warning"), ElementsAre("Send backlog over 4194304 bytes: the channel takes nothing, "
                                                      "given up"));
            EXPECT_THAT(Texts("Info"), Contains(HasSubstr("cause: dcTranspErr")));
        }

        // The channel fails the third slice of a ten-slice payload: nothing
        // behind it goes to the channel, and the session closes on the error.
        TEST_P(MbcAdapterTest, ChannelFailingMidPacketGetsNothingMoreOfIt)
        {
            MakeConnectedPair();
            size_t first = 0;
            OnThread([&]() {
                first = m_channel.links[0]->Sent();
                m_channel.wires[0].answer = [first](size_t n) {
                    return n == first + 2 ? SendDataRes::Failed : SendDataRes::Ok;
                };
                m_adapters[0]->SendData(Utils::ByteArray(std::string(10 * 1400 - 100, 'p')));
            });
            ASSERT_TRUE(m_notes.Wait("cli state Disconnected"));
            Settle();
            size_t offered = 0;
            OnThread([&]() { offered = m_channel.links[0]->Sent() - first; });
            EXPECT_EQ(offered, 3u);
            EXPECT_THAT(Texts("Info", 0), Contains(HasSubstr("cause: dcTranspErr")));
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre());
        }

        // The adapter gives up while a slice is still with the channel, and
        // that answer comes only after the client's next session has started:
        // it must neither hold back nor drop anything of the new session,
        // and nothing queued before the give-up may follow it on the wire.
        TEST_P(MbcAdapterTest, AnswerForAGivenUpSliceLeavesTheNextSessionWhole)
        {
            EndOptions client;
            client.autoReconnect = true;
            MakeConnectedPair(client);
            const auto refusing = std::make_shared<bool>(false);
            size_t mark = 0;
            OnThread([&]() {
                m_channel.wires[0].answer = [refusing](size_t) {
                    return *refusing ? SendDataRes::TryLater : SendDataRes::Ok;
                };
                *refusing = true;
                m_channel.wires[0].hold = true;
                m_adapters[0]->SendData(Utils::ByteArray(std::string("first")));
                m_adapters[0]->SendData(Utils::ByteArray(std::string(VdiCommon::c_mbcAdapterMaxBacklogBytes, 'b')));
                m_adapters[0]->SendData(Utils::ByteArray(std::string("over the bound")));
                *refusing = false;
                // The server's session may have seen the start of what was
                // given up; a new server takes the client's next session at once.
                EndOptions server;
                server.isServer = true;
                MakeOnThread(1, server);
                mark = m_channel.links[0]->Sent();
            });
            ASSERT_TRUE(m_notes.Wait("cli send", m_notes.Count("cli send") + 1)); // the new session's cmdConnect
            OnThread([this]() {
                m_channel.wires[0].hold = false;
                m_channel.links[0]->ReleaseHeld();
            });
            ASSERT_TRUE(m_notes.Wait("cli state Connected", 2));
            OnThread([this]() { m_adapters[0]->SendData(Utils::ByteArray(std::string("after"))); });
            ASSERT_TRUE(m_notes.Wait("srv data"));
            Settle();
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre("after"));
            size_t offered = 0;
            OnThread([&]() { offered = m_channel.links[0]->Sent() - mark; });
            EXPECT_EQ(offered, 2u); // the cmdConnect and "after"
            EXPECT_THAT(Texts("Warning", 0), ElementsAre("Send backlog over 4194304 bytes: the channel takes "
                                                         "nothing, given up"));
        }

        class LossConfigTest : public MbcAdapterTest
        {
        protected:
            std::string ConfigText() const override { return "MbcAdapterLoss = dropAfterSec=0; dropWholePack=0\r\n"; }
        };
        SONVALE_OWN_PROCESS_SUITE(LossConfigTest);

        INSTANTIATE_TEST_SUITE_P(Answers, LossConfigTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        TEST_P(LossConfigTest, EmulatorReadsItsKeyUnderTheAdaptersLog)
        {
            Make(0);
            Settle();
            std::vector<std::string> dropper;
            for (const auto& record : m_logRoot.Take())
            {
                if (record.Path() == "R.cli.MbcAdapter.Dropper" && record.Tag() != "LogInfo")
                    dropper.push_back(Utils::WstringToUtf8(record.Text()));
            }
            EXPECT_THAT(dropper, ElementsAre("enabled"));
        }
    }
}
