// The session-transport adapter behind a channel that takes less than its
// listener sends: the media bridge writes faster than the client drains, or
// the client stops taking writes for a while (see MbcAdapterTest.cpp for the
// set-up). The client end plays the plug-in's channel side: no automatic
// reconnect. The adapters' timers run on the test's clock: filling the bound
// on a slow machine must not meet the session's keep-alive, which a slice
// refused for good holds back.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MbProtocol/PackHeader.h"
#include "Support/ManualTimers.h"
#include "VdiCommon/MbcAdapterFixture.h"

namespace MbcAdapterTests
{
    namespace
    {
        using testing::AllOf;
        using testing::EndsWith;
        using testing::StartsWith;

        // Large: the bound is reached in a hundred-odd sends.
        constexpr std::size_t c_chunk = 1024 * 1024;

        std::string Payload(std::size_t index)
        {
            std::string payload = std::to_string(index) + ":";
            payload.resize(c_chunk, char('a' + index % 26));
            return payload;
        }

        // "payload N" for Payload(N) received whole; short texts as they are.
        std::vector<std::string> Labels(const std::vector<std::string>& received)
        {
            std::vector<std::string> res;
            for (const std::string& text : received)
            {
                const std::size_t colon = text.find(':');
                if (text.size() != c_chunk || colon == std::string::npos)
                    res.push_back(text.size() <= 16 ? text : "a garbled " + std::to_string(text.size()) + " bytes");
                else if (text == Payload(std::stoul(text.substr(0, colon))))
                    res.push_back("payload " + text.substr(0, colon));
                else
                    res.push_back("a garbled payload " + text.substr(0, colon));
            }
            return res;
        }

        constexpr std::size_t c_bound = VdiCommon::c_mbcAdapterMaxBacklogBytes;
        static_assert(c_bound == 32 * MbProtocol::c_maxPacketSize, "");

        // The record of a payload of size bytes that found held bytes waiting.
        std::string GiveUpRecord(std::size_t size, std::size_t held, std::size_t taken)
        {
            return "Payload of " + std::to_string(size) + " bytes past the send bound: " + std::to_string(held) +
                   " bytes wait for the channel already, " + std::to_string(c_bound) + " at most, and it took " +
                   std::to_string(taken) + " writes since none waited; the session ends";
        }

        // Made before the adapters' thread, which then takes its timers.
        struct OnTheTestsClock
        {
            TestSupport::ManualTimers m_clock;
        };

        class BacklogTest : private OnTheTestsClock, public MbcAdapterTest
        {
        protected:
            void SetUp() override
            {
                MbcAdapterTest::SetUp();
                // Fewer slices keep the cases quick; the bound counts bytes.
                m_channel.wires[0].maxPacketSize = 16 * 1024;
                m_channel.wires[1].maxPacketSize = 16 * 1024;
            }

            // Moves the clock on by ms, a millisecond at a time, the thread
            // running what each one posts.
            void RunClock(Platform::dword ms)
            {
                for (Platform::dword i = 0; i < ms; ++i)
                {
                    m_clock.Advance(1);
                    Settle();
                }
            }

            // Runs the clock until count notes equal note; false if that
            // takes longer than the client's keep-alive (a ping every 12 s).
            bool RunClockUntil(const std::string& note, std::size_t count = 1)
            {
                for (Platform::dword ms = 0; ms < 12000; ++ms)
                {
                    Settle();
                    if (m_notes.Count(note) >= count)
                        return true;
                    m_clock.Advance(1);
                }
                return false;
            }

            // After the session that ended: both ends in a new one, which
            // carries a payload.
            void ExpectANewSessionCarries()
            {
                ASSERT_TRUE(RunClockUntil("cli state Connected", 2));
                ASSERT_TRUE(RunClockUntil("srv state Connected", 2));
                const std::size_t before = m_notes.Count("srv data");
                OnThread([this]() { m_adapters[0]->SendData(Utils::ByteArray(std::string("after"))); });
                ASSERT_TRUE(RunClockUntil("srv data", before + 1));
                EXPECT_EQ(m_listeners[1].Received().back(), "after");
                EXPECT_TRUE(IsConnected(0));
            }

            // What the server took: a run of the payloads from the first on,
            // each whole, then "after". Every other payload was counted as
            // dropped.
            void ExpectWholePrefixThenAfter(std::size_t sent)
            {
                std::vector<std::string> received = m_listeners[1].Received();
                ASSERT_FALSE(received.empty());
                EXPECT_EQ(received.back(), "after");
                received.pop_back();
                ASSERT_LE(received.size(), sent);
                for (std::size_t i = 0; i < received.size(); ++i)
                    EXPECT_TRUE(received[i] == Payload(i)) << "payload " << i << " of " << received.size();
                EXPECT_THAT(Texts("Warning", 0),
                            Contains(std::to_string(sent - received.size()) +
                                     " payloads dropped: their session ended before they were sent"));
            }

            // That side's channel refuses writes while its listener sends
            // three payloads and then its own disconnect; the switch that
            // makes the channel take them is returned.
            std::shared_ptr<bool> SendThreeThenDisconnectBehindARefusingChannel(bool restart, int side = 0)
            {
                const auto refusing = std::make_shared<bool>(true); // the adapters' thread only
                OnThread([&]() {
                    m_channel.wires[side].answer = [refusing](size_t) {
                        return *refusing ? SendDataRes::TryLater : SendDataRes::Ok;
                    };
                    for (std::size_t i = 0; i < 3; ++i)
                        m_adapters[side]->SendData(Utils::ByteArray(Payload(i)));
                    m_adapters[side]->Disconnect(restart);
                });
                return refusing;
            }

            // The server's channel takes no write (one that answers later
            // holds its first) while the listener sends 32 of the protocol's
            // largest packets, the bound to the byte, and then one byte
            // more: only that one ends the session, which drops it and the
            // 31 waiting whole.
            void ExpectTheServerToEndItsSessionOnlyPastTheBound()
            {
                const std::size_t ended = m_notes.Count("srv state Disconnected");
                const Utils::ByteArray largest(MbProtocol::c_maxPacketSize, 0x5A);
                OnThread([&]() {
                    m_channel.wires[1].hold = true;
                    m_channel.wires[1].answer = [](size_t) { return SendDataRes::TryLater; };
                    for (std::size_t i = 0; i < 32; ++i)
                        m_adapters[1]->SendData(largest);
                });
                EXPECT_THAT(Texts("Warning", 1), ElementsAre());
                OnThread([&]() { m_adapters[1]->SendData(Utils::ByteArray(std::string("x"))); });
                ASSERT_TRUE(RunClockUntil("srv state Disconnected", ended + 1));
                EXPECT_THAT(Texts("Warning", 1),
                            ElementsAre(GiveUpRecord(1, c_bound, 0),
                                        "32 payloads dropped: their session ended before they were sent"));
            }

            // Both ends' records of the session's end: the client's own
            // disconnect, answered, and the restart it asked for.
            void ExpectDisconnectAndRestart()
            {
                EXPECT_THAT(Texts("Info", 1), Contains(HasSubstr("cause: dcDiscRemote")));
                EXPECT_THAT(Texts("Info", 0), Contains(HasSubstr("cause: dcDiscByUser")));
                EXPECT_THAT(Texts("Info", 0), Contains("Trying to reconnect in 50 ms"));
                EXPECT_EQ(m_notes.Count("srv state Disconnected"), 1u);
            }
        };

        INSTANTIATE_TEST_SUITE_P(Answers, BacklogTest, testing::Values(Answers::AtOnce, Answers::Later),
                                 AnswersName);

        // The listener sends one payload of 65 slices a message, and the
        // channel takes at most one slice for each: the backlog outgrows its
        // bound. The record counts the writes the channel took meanwhile;
        // the payload under way still goes out whole, then the session
        // transport's disconnect, so the peer ends its session; the client
        // asks for a restart and a new session starts.
        TEST_P(BacklogTest, SenderFasterThanTheChannelEndsTheSessionAndANewOneStarts)
        {
            MakeConnectedPair();
            const auto credit = std::make_shared<std::size_t>(0); // the adapters' thread only
            const auto taken = std::make_shared<std::size_t>(0);
            std::size_t sent = 0;
            std::size_t takenAtGiveUp = 0;
            bool givenUp = false;
            OnThread([&]() {
                m_channel.wires[0].answer = [credit, taken](size_t) {
                    if (*credit == 0)
                        return SendDataRes::TryLater;
                    --*credit;
                    ++*taken;
                    return SendDataRes::Ok;
                };
            });
            // Bounded: far more than the bound.
            while (!givenUp && sent < 4 * c_bound / c_chunk)
            {
                OnThread([&]() {
                    ++*credit;
                    m_adapters[0]->SendData(Utils::ByteArray(Payload(sent++)));
                    takenAtGiveUp = *taken;
                });
                // A refused slice is offered again only after a delay.
                RunClock(10);
                givenUp = testing::Value(Texts("Warning", 0), Contains(HasSubstr("past the send bound")));
            }
            // From here the channel takes every write.
            OnThread([&]() { m_channel.wires[0].answer = [](size_t) { return SendDataRes::Ok; }; });
            ASSERT_TRUE(givenUp);
            EXPECT_GT(takenAtGiveUp, 0u);
            ASSERT_NO_FATAL_FAILURE(ExpectANewSessionCarries());
            EXPECT_THAT(Texts("Warning", 0), Contains(HasSubstr("past the send bound")).Times(1));
            const std::string start = "Payload of " + std::to_string(c_chunk) + " bytes past the send bound: ";
            const std::string end =
                " at most, and it took " + std::to_string(takenAtGiveUp) + " writes since none waited; the session ends";
            EXPECT_THAT(Texts("Warning", 0), Contains(AllOf(StartsWith(start), EndsWith(end))));
            ExpectWholePrefixThenAfter(sent);
            ExpectDisconnectAndRestart();
        }

        // The client takes no write at all while payloads pile up to the
        // bound, to the byte (the session's headers count against nothing),
        // and one past it; once it takes writes again the session ends as
        // above and a new one starts.
        TEST_P(BacklogTest, ClientRefusingEveryWriteThenTakingThemGetsANewSession)
        {
            MakeConnectedPair();
            const auto refusing = std::make_shared<bool>(true); // the adapters' thread only
            const std::size_t whole = c_bound / c_chunk;
            const std::size_t rest = c_bound - whole * c_chunk;
            const std::size_t sent = whole + 3; // the rest, a byte past it and one more
            OnThread([&]() {
                m_channel.wires[0].answer = [refusing](size_t) {
                    return *refusing ? SendDataRes::TryLater : SendDataRes::Ok;
                };
                for (std::size_t i = 0; i < whole; ++i)
                    m_adapters[0]->SendData(Utils::ByteArray(Payload(i)));
                m_adapters[0]->SendData(Utils::ByteArray(std::string(rest, 'r')));
            });
            EXPECT_THAT(Texts("Warning", 0), ElementsAre());
            OnThread([&]() {
                m_adapters[0]->SendData(Utils::ByteArray(std::string("x")));
                m_adapters[0]->SendData(Utils::ByteArray(std::string("y")));
            });
            EXPECT_THAT(Texts("Warning", 0), ElementsAre(GiveUpRecord(1, c_bound, 0)));
            // The disconnect waits behind the refused slices, however often
            // they are offered again.
            RunClock(100);
            EXPECT_EQ(m_notes.Count("cli state Disconnected"), 0u);
            OnThread([&]() { *refusing = false; });

            ASSERT_NO_FATAL_FAILURE(ExpectANewSessionCarries());
            ExpectWholePrefixThenAfter(sent);
            EXPECT_EQ(m_listeners[1].Received().size(), 2u); // the one under way, and "after"
            ExpectDisconnectAndRestart();
        }

        // The client stops taking writes in the middle of a packet: the peer
        // gives the packet up after its fragmentation time-out and ends the
        // session with its disconnect. The channel refused what was left, so
        // this is the channel's drop, not the peer's wish: once the client
        // takes writes again, a new session starts.
        TEST_P(BacklogTest, PeerEndingTheSessionWhileTheClientRefusesWritesGetsANewSession)
        {
            MakeConnectedPair();
            const auto released = std::make_shared<bool>(false); // the adapters' thread only
            OnThread([&]() {
                const size_t first = m_channel.links[0]->Sent();
                m_channel.wires[0].answer = [released, first](size_t n) {
                    return n > first && !*released ? SendDataRes::TryLater : SendDataRes::Ok;
                };
                m_adapters[0]->SendData(Utils::ByteArray(Payload(0)));
            });
            ASSERT_TRUE(RunClockUntil("cli state Disconnected"));
            EXPECT_THAT(Texts("Info", 1), Contains("Close session: dcPacketRecvTimeout"));
            EXPECT_THAT(Texts("Info", 0), Contains(HasSubstr("cause: dcDiscRemote")));
            OnThread([&]() { *released = true; });

            ASSERT_NO_FATAL_FAILURE(ExpectANewSessionCarries());
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre("after"));
            EXPECT_THAT(Texts("Info", 0), Contains("Trying to reconnect in 50 ms"));
        }

        // What the listener sent before its own disconnect still goes out
        // before it, although it waited unnumbered behind a refusing channel.
        TEST_P(BacklogTest, PayloadsSentBeforeADisconnectGoOutBeforeIt)
        {
            MakeConnectedPair();
            const std::shared_ptr<bool> refusing = SendThreeThenDisconnectBehindARefusingChannel(false);
            OnThread([&]() { *refusing = false; });
            ASSERT_TRUE(RunClockUntil("cli state Disconnected"));
            EXPECT_THAT(m_listeners[1].Received(), ElementsAre(Payload(0), Payload(1), Payload(2)));
            EXPECT_THAT(Texts("Info", 1), Contains(HasSubstr("cause: dcDiscRemote")));
            EXPECT_THAT(Texts("Warning", 0), ElementsAre());
        }

        // The session ends while the channel still refuses what the listener
        // sent before its disconnect (the client's answer time-out closes
        // it): the packet under way is finished once the channel takes
        // writes, the others of that session are dropped, and the new
        // session's connect does not wait behind them.
        TEST_P(BacklogTest, SessionEndingBehindARefusingChannelDropsThePacketsNotStarted)
        {
            MakeConnectedPair();
            const std::shared_ptr<bool> refusing = SendThreeThenDisconnectBehindARefusingChannel(true);
            ASSERT_TRUE(RunClockUntil("cli state Disconnected"));
            EXPECT_THAT(Texts("Info", 0), Contains("Close session: dcRspTimeout"));
            EXPECT_THAT(Texts("Warning", 0),
                        ElementsAre("2 payloads dropped: their session ended before they were sent"));
            OnThread([&]() { *refusing = false; });

            ASSERT_NO_FATAL_FAILURE(ExpectANewSessionCarries());
            EXPECT_THAT(Labels(m_listeners[1].Received()), ElementsAre("payload 0", "after"));
        }

        // A server cannot start a session: past the bound (32 of the
        // protocol's largest packets, to the byte) it closes its own, and
        // the client finds it closed by its own checks. A slice the channel
        // has not answered yet is still held.
        TEST_P(BacklogTest, ServerPastTheBoundClosesItsOwnSession)
        {
            MakeConnectedPair();
            ASSERT_NO_FATAL_FAILURE(ExpectTheServerToEndItsSessionOnlyPastTheBound());
            EXPECT_THAT(Texts("Info", 1), Contains(HasSubstr("cause: dcTranspErr")));
            RunClock(100);
            EXPECT_EQ(m_notes.Count("cli state Disconnected"), 0u);
        }

        // The server's listener sends three payloads and its own disconnect
        // while the channel has not answered the first write (one that
        // answers later holds it, one that answers at once refuses it); the
        // server's answer time-out ends the session. The packet under way is
        // finished, the two not begun go with the session, and so do their
        // bytes: the next session takes the whole bound, to the byte.
        TEST_P(BacklogTest, ServerSessionEndingBehindTheChannelLeavesTheNextOneTheWholeBound)
        {
            MakeConnectedPair();
            OnThread([&]() { m_channel.wires[1].hold = true; });
            const std::shared_ptr<bool> refusing = SendThreeThenDisconnectBehindARefusingChannel(false, 1);
            ASSERT_TRUE(RunClockUntil("srv state Disconnected"));
            EXPECT_THAT(Texts("Info", 1), Contains("Close session: dcRspTimeout"));
            EXPECT_THAT(Texts("Warning", 1),
                        ElementsAre("2 payloads dropped: their session ended before they were sent"));
            OnThread([&]() {
                *refusing = false;
                m_channel.wires[1].hold = false;
                m_channel.links[1]->ReleaseHeld();
            });
            // The session's disconnect follows the packet under way; the
            // client finds the gap before it and starts a new session.
            ASSERT_TRUE(RunClockUntil("cli state Disconnected"));
            EXPECT_THAT(Labels(m_listeners[0].Received()), ElementsAre("payload 0"));
            ASSERT_NO_FATAL_FAILURE(ExpectANewSessionCarries());

            Forget();
            ExpectTheServerToEndItsSessionOnlyPastTheBound();
        }
    }
}
