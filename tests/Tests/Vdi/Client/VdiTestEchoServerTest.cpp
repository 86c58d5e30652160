// The echo test server over a scripted channel transport, for what the
// plug-in's channel cannot show: no transport at all, packets before the
// channel has told its maximum, refused sends, connection events that come
// again, and the fatal paths. The server runs on a message thread of its own
// as in the plug-in; the test raises the transport's events there.

#include "Tests/Vdi/Client/VdiTestEchoServer.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/InstanceCollector.h"
#include "Tests/WideOutCapture.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

namespace EchoServerUnit
{
    namespace
    {
        using testing::Contains;
        using testing::ElementsAre;
        using testing::IsEmpty;
        using testing::Not;
        using Tests::Vdi::Client::VdiTestEchoServer;
        using VdiCommon::SendDataRes;

        // Registered during static initialization, so it is in place before main runs the tests.
        // googletest owns the environment and deletes it; the pointer exists only to make the call
        // happen.
        const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

        // Gives count consecutive 32-bit numbers in host byte order, so the size in bytes is four
        // times count: Counters(0, 1250) is 5000 bytes.
        Utils::ByteArray Counters(std::uint32_t first, std::size_t count)
        {
            Utils::ByteArray bytes(count * sizeof(std::uint32_t), 0);
            for (std::size_t i = 0; i < count; ++i)
            {
                const std::uint32_t value = first + std::uint32_t(i);
                // Copied as bytes, because a byte buffer gives no promise of alignment for a
                // uint32_t.
                std::memcpy(bytes.Data() + i * sizeof(value), &value, sizeof(value));
            }
            return bytes;
        }

        // Turns a packet into a vector, which googletest can compare and print. An empty array
        // becomes an empty vector without its Data() being touched.
        std::vector<std::uint8_t> BytesOf(const Utils::ByteArray& data)
        {
            if (data.IsEmpty())
                return std::vector<std::uint8_t>();
            return std::vector<std::uint8_t>(data.Data(), data.Data() + data.Size());
        }

        // What the server did with its transport; touched only on the
        // server's thread while it runs.
        struct TransportScript
        {
            // When false, the creation function returns a null pointer. It must be set before
            // StartServer, since the server asks for its transport while it is constructed.
            bool make = true;
            // Read at each send, so a test sets it before the packet that is to meet it. Tests
            // change it between the blocking calls of OnServer.
            SendDataRes answer = SendDataRes::Ok;
            int starts = 0;
            // One entry for each SendPacket call, so the borders between pieces stay visible to
            // the checks.
            std::vector<std::vector<std::uint8_t>> sent;
            // What the creation function was given.
            iCore::MsgThread* envThread = nullptr;
            std::string envLog;
            VdiCommon::ILowLevelTransportEvents* envEvents = nullptr;
        };

        // Records each call in the script and answers from it. It holds only a reference, so what
        // it recorded can still be checked after the transport is gone, and the script must
        // outlive it.
        class ScriptedTransport : public VdiCommon::ILowLevelTransport
        {
        public:
            explicit ScriptedTransport(TransportScript& script) : m_script(script) {}

            void SendPacket(const Utils::ByteArray& data,
                            const boost::function<void(const SendDataRes&)>& onDone) override
            {
                // The bytes are recorded before onDone runs, and onDone runs inside this call: the
                // server has its answer before SendPacket returns to it.
                m_script.sent.push_back(BytesOf(data));
                onDone(m_script.answer);
            }

            void Start() override { ++m_script.starts; }

        private:
            TransportScript& m_script;
        };

        // Nobody takes the default tree's kept records over here, and its
        // early file goes.
        class QuietDefaultLog : public testing::Environment
        {
        public:
            void SetUp() override
            {
                QmLogV2::DeleteDefaultTmpFile();
                QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("mem-store"); });
            }
        };

        // googletest sets environments up in the order of registration, and within one source file
        // that is the order of definition. DelayInitEnv above is therefore set up before this one
        // touches the log.
        const testing::Environment* const g_quietLog = testing::AddGlobalTestEnvironment(new QuietDefaultLog());

        // Owns a server on a message thread and drives it through blocking calls. The test thread
        // reads m_script without a lock, which holds only because each helper returns after the
        // server's thread has done its step.
        class EchoServerUnitTest : public testing::Test
        {
        protected:
            // Runs the server on its thread; returns once it is made.
            void StartServer()
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_name = "EchoServer";
                m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [this](iCore::MsgThread& thread) {
                    m_thread = &thread;
                    // The server is made on the message thread itself, and its constructor calls
                    // this creation function there. The captures of this stay valid because the
                    // runner is destroyed before the other members.
                    m_server = new VdiTestEchoServer([this](const VdiCommon::LlEnvToCreate& env) {
                        // The thread and the events are kept as addresses for comparison only,
                        // while the log's name is kept as text.
                        m_script.envThread = &env.thread;
                        m_script.envLog = env.log.FullName();
                        m_script.envEvents = &env.events;
                        std::unique_ptr<VdiCommon::ILowLevelTransport> res;
                        if (m_script.make)
                            res = std::make_unique<ScriptedTransport>(m_script);
                        return res;
                    });
                });
            }

            // Runs fn on the server's thread, then lets the echo steps that
            // it posted run, before it returns.
            void OnServer(const boost::function<void(VdiTestEchoServer&)>& fn)
            {
                // fn is copied into the posted function, and m_server is used only on its own
                // thread. A failed ASSERT leaves just this helper; the test body goes on.
                ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, [this, fn]() { fn(*m_server); }));
                // The empty function queues behind whatever fn posted, so its return means those
                // steps have run. Without it a test could read m_script.sent before the echo was
                // written.
                ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, []() {}));
            }

            void Connected(bool connected, unsigned long maxPacketSize)
            {
                OnServer([=](VdiTestEchoServer& server) { server.OnConnected(connected, maxPacketSize); });
            }

            void Receive(const Utils::ByteArray& data)
            {
                OnServer([=](VdiTestEchoServer& server) { server.OnDataRecv(data); });
            }

            // Waits for count lines, then gives all of them.
            std::vector<std::string> OutLines(std::size_t count)
            {
                // EXPECT rather than ASSERT: after a timeout the lines that did come are still
                // returned and show up in the caller's failure message.
                EXPECT_TRUE(m_out.WaitLines(count));
                return m_out.Lines();
            }

            std::vector<std::size_t> SentSizes() const
            {
                std::vector<std::size_t> sizes;
                for (const auto& packet : m_script.sent)
                    sizes.push_back(packet.size());
                return sizes;
            }

            // Declared first and so destroyed last: std::wcout gets its own buffer back only after
            // the server's thread is joined and can no longer write.
            TestSupport::WideOutCapture m_out;
            InstanceCollector m_records;
            // The transport refers to it, so it has to stay declared before m_runner.
            TransportScript m_script;
            iCore::MsgThread* m_thread = nullptr;
            VdiTestEchoServer* m_server = nullptr; // owned by its thread
            // Last: stopped and joined first, with the server and its transport.
            std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
        };

        TEST_F(EchoServerUnitTest, StartsItsTransportMadeForItsThreadAndLog)
        {
            StartServer();
            // Needs no OnServer turn first: the transport is started while the server is being
            // constructed, and StartServer returns only after that.
            EXPECT_EQ(m_script.starts, 1);
            EXPECT_EQ(m_script.envThread, m_thread);
            EXPECT_EQ(m_script.envLog, "R.EchoServer");
            // The cast gives the address of the events base inside the server, which is what the
            // creation function was handed.
            EXPECT_EQ(m_script.envEvents, static_cast<VdiCommon::ILowLevelTransportEvents*>(m_server));
            EXPECT_THAT(OutLines(1), ElementsAre("EchoServer starting."));
            EXPECT_THAT(m_records.Take("R.EchoServer"), Contains("Info: EchoServer starting."));
        }

        TEST_F(EchoServerUnitTest, WithoutATransportItOnlyLogsAndStopsItsThread)
        {
            // Without a transport the constructor logs the failure, writes no starting line and
            // ends the thread's loop. Waiting for the thread's end also makes it sound to read
            // m_script afterwards.
            m_script.make = false;
            StartServer();
            // The loop ends by itself; the limit only turns a hang into a failure.
            ASSERT_EQ(Platform::WaitThread(m_thread->getID(), 30000), 0);
            EXPECT_EQ(m_script.envThread, m_thread);
            EXPECT_EQ(m_script.envLog, "R.EchoServer");
            EXPECT_THAT(m_records.Take("R.EchoServer"),
                        Contains("Info: Something went wrong, cannot create Citrix env"));
            EXPECT_THAT(m_out.Lines(), IsEmpty());
        }

        // A packet while no maximum is known (none yet, or the channel went
        // down) goes back whole; the transport's answer is what tells.
        TEST_F(EchoServerUnitTest, WithoutAKnownMaximumAPacketGoesBackWhole)
        {
            // The first packet, 1250 numbers or 5000 bytes, comes before any connection event. The
            // second, 4000 bytes, comes after the channel went down with a maximum of 0. Had the
            // 1400 in between been kept, the second would have left as 1400, 1400 and 1200.
            StartServer();
            m_script.answer = SendDataRes::Failed;
            Receive(Counters(0, 1250));
            Connected(true, 1400);
            Connected(false, 0);
            Receive(Counters(0, 1000));
            EXPECT_THAT(SentSizes(), ElementsAre(5000u, 4000u));
            EXPECT_EQ(m_script.sent.front(), BytesOf(Counters(0, 1250)));
            EXPECT_THAT(m_records.Take("R.EchoServer"), Contains("Info: SendDataRes: Failed").Times(2));
        }

        TEST_F(EchoServerUnitTest, RefusedPiecesAreLoggedAndNotSentAgain)
        {
            // 625 numbers are 2500 bytes, which a maximum of 1000 splits into 1000, 1000 and 500.
            // A TryLater for one piece neither holds back the following ones nor has it repeated:
            // three sends, three log records.
            StartServer();
            Connected(true, 1000);
            m_script.answer = SendDataRes::TryLater;
            const Utils::ByteArray packet = Counters(0, 625);
            Receive(packet);
            EXPECT_THAT(SentSizes(), ElementsAre(1000u, 1000u, 500u));
            std::vector<std::uint8_t> joined;
            for (const auto& piece : m_script.sent)
                joined.insert(joined.end(), piece.begin(), piece.end());
            EXPECT_EQ(joined, BytesOf(packet));
            EXPECT_THAT(m_records.Take("R.EchoServer"), Contains("Info: SendDataRes: TryLater").Times(3));
            // Another turn of the thread sends nothing more.
            OnServer([](VdiTestEchoServer&) {});
            EXPECT_EQ(m_script.sent.size(), 3u);
        }

        TEST_F(EchoServerUnitTest, EveryConnectionEventRestartsTheSeries)
        {
            // Each event sets the expected number back to 0. Otherwise the second packet would be
            // reported as a mismatch, expected 100, actual 0. The last packet holds 200 of a
            // series of 10000 numbers, hence 2.0 percent, and 800 bytes.
            StartServer();
            Connected(true, 1400);
            Receive(Counters(0, 100));
            Connected(false, 0);
            Receive(Counters(0, 100));
            Connected(true, 700);
            Receive(Counters(0, 200));
            EXPECT_THAT(OutLines(7), ElementsAre("EchoServer starting.", "OnConnected: true",
                                                 "Packet received, percent: 1.0", "OnConnected: false",
                                                 "Packet received, percent: 1.0", "OnConnected: true",
                                                 "Packet received, percent: 2.0"));
            // Taken once into a local, so that all the checks below look at the same records.
            const std::vector<std::string> records = m_records.Take("R.EchoServer");
            EXPECT_THAT(records, Contains("Info: Client side max buffer lenght: 1400"));
            EXPECT_THAT(records, Contains("Info: Client side max buffer lenght: 0"));
            EXPECT_THAT(records, Contains("Info: Client side max buffer lenght: 700"));
            EXPECT_THAT(records, Contains("Info: OnDataReceived, packet size: 800"));
            EXPECT_THAT(records, Not(Contains(testing::HasSubstr("Test failed"))));
        }

        using EchoServerUnitDeathTest = EchoServerUnitTest;

        // Suites whose names end in DeathTest are run before the others by googletest, while fewer
        // threads are around.
        TEST_F(EchoServerUnitDeathTest, EmptyCreationFunctionIsFatal)
        {
            EXPECT_DEATH(
                {
                    iCore::ThreadRunnerFuncProfile profile;
                    profile.m_name = "EchoServer";
                    iCore::ThreadRunnerFunc runner(profile, [](iCore::MsgThread&) {
                        // A default-constructed creation function is empty. The check that stops
                        // the process names it in its message, which is what the matcher looks
                        // for.
                        new VdiTestEchoServer(VdiCommon::TranspCreationFunc());
                    });
                },
                FatalText("llCreateCallback"));
        }

        TEST_F(EchoServerUnitDeathTest, NullPacketIsFatal)
        {
            // StartServer belongs inside the statement: a forked child has only the thread that
            // forked, so a server started outside would have no thread there to take the packet.
            // The default-constructed array is null, and that is what ends the process.
            EXPECT_DEATH(
                {
                    StartServer();
                    Receive(Utils::ByteArray());
                },
                FatalText("!IsNull()"));
        }
    }
}
