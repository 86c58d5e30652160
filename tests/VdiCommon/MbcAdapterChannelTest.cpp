// The session-transport adapter over channels that fail, report again, are
// missing, or refuse slices for now (see MbcAdapterTest.cpp for the set-up;
// a channel that takes less than is sent is in MbcAdapterBacklogTest.cpp).

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MbProtocol/PackHeader.h"
#include "Support/FatalText.h"
#include "VdiCommon/MbcAdapterFixture.h"

namespace MbcAdapterTests
{
    namespace
    {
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

        // Through the relay the largest control packet comes in pieces, one
        // per poll of the shared memory, behind a few answers, while the
        // channel takes nothing for now: all of it is let in, and goes out
        // once the channel takes again.
        TEST_P(MbcAdapterTest, LargestControlPacketInPiecesWaitsForABusyChannel)
        {
            m_channel.wires[0].maxPacketSize = 64 * 1024;
            m_channel.wires[1].maxPacketSize = 64 * 1024;
            MakeConnectedPair();
            const std::vector<std::string> answers = {"answer 1", "answer 2", "answer 3"};
            const size_t c_piece = 65535;
            std::string largest(MbProtocol::c_maxPacketSize, '\0');
            for (size_t i = 0; i < largest.size(); ++i)
                largest[i] = char(i % 251);
            const auto busy = std::make_shared<bool>(true);
            OnThread([&]() {
                m_channel.wires[0].answer = [busy](size_t) { return *busy ? SendDataRes::TryLater : SendDataRes::Ok; };
                for (const std::string& answer : answers)
                    m_adapters[0]->SendData(Utils::ByteArray(answer));
                // What one poll of the shared memory reads at most.
                for (size_t at = 0; at < largest.size(); at += c_piece)
                    m_adapters[0]->SendData(Utils::ByteArray(largest.substr(at, c_piece)));
            });
            OnThread([&]() { *busy = false; });
            ASSERT_TRUE(m_notes.Wait("srv data", answers.size() + (largest.size() + c_piece - 1) / c_piece))
                << testing::PrintToString(Texts("Warning"));
            std::vector<std::string> received = m_listeners[1].Received();
            ASSERT_GE(received.size(), answers.size());
            EXPECT_EQ(answers, std::vector<std::string>(received.begin(), received.begin() + std::ptrdiff_t(answers.size())));
            std::string rest;
            for (size_t i = answers.size(); i < received.size(); ++i)
                rest += received[i];
            EXPECT_TRUE(rest == largest) << "received " << rest.size() << " bytes";
            EXPECT_THAT(Texts("Warning"), ElementsAre());
            EXPECT_TRUE(IsConnected(0));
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
    }
}
