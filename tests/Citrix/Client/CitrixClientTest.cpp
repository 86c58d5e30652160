// The channel transport inside a test driver library that the stand-in
// client loads in process: the client delivers packets and polls, the
// library's responder answers through the transport (see ClientDriver.cpp).

#include <dlfcn.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Client/CitrixClient.h"
#include "Citrix/Client/InboundPackets.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "Support/HostPolls.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "ica-host/IcaHost.h"

namespace CitrixClientTests
{
    namespace
    {
        using Bytes = std::vector<uint8_t>;
        using testing::Contains;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::IsEmpty;
        using testing::Not;

        using TestSupport::c_hostNoData;
        constexpr size_t c_queueLimit = 128;

        Bytes B(const std::string& text)
        {
            return Bytes(text.begin(), text.end());
        }

        std::string S(const Bytes& bytes)
        {
            return std::string(bytes.begin(), bytes.end());
        }

        // The core's warm-up is once per process (the library stays loaded):
        // each case opens a fresh one.
        class ChannelTransportTest : public testing::Test
        {
        protected:
            ChannelTransportTest() : m_host(Options(), [](const std::string&) {}) {}

            static PlatformSim::IcaHostOptions Options()
            {
                PlatformSim::IcaHostOptions options;
                options.driverPath = SONVALE_CLIENT_DRIVER;
                return options;
            }

            // Open, past the core's warm-up, with the responder's "up" read.
            void SetUp() override
            {
                OpenWarm();
                EXPECT_THAT(NextWrites(1), ElementsAre(B("up 1400")));
            }

            void OpenWarm()
            {
                m_host.Load();
                TestSupport::OpenPastWarmUp(m_host);
            }

            void TearDown() override { EXPECT_EQ(m_host.Close(), 0); }

            // Returns once the responder has handled what was delivered.
            static void Settle()
            {
                const auto settle = DriverEntry<void()>("ClientDriverSettle");
                ASSERT_NE(settle, nullptr);
                settle();
            }

            // Holds the transport's thread until Release(): packets wait for it.
            static void Hold()
            {
                const auto hold = DriverEntry<bool()>("ClientDriverHold");
                ASSERT_NE(hold, nullptr);
                ASSERT_TRUE(hold());
            }

            static void Release()
            {
                const auto release = DriverEntry<bool()>("ClientDriverRelease");
                ASSERT_NE(release, nullptr);
                ASSERT_TRUE(release()) << "the transport's thread went on before its release: the hold's 30 s "
                                          "safety limit ended it, and what the case counts no longer holds";
            }

            // Posts a probe behind what waits for the responder's thread;
            // Probed() tells, once Settle() has returned, how many "fill..."
            // packets had reached the responder when it ran.
            static void Probe()
            {
                const auto probe = DriverEntry<void()>("ClientDriverProbe");
                ASSERT_NE(probe, nullptr);
                probe();
            }

            // Returns once the responder has had `count` "fill..." packets.
            static void WaitFills(std::size_t count)
            {
                const auto wait = DriverEntry<bool(std::size_t)>("ClientDriverWaitFills");
                ASSERT_NE(wait, nullptr);
                ASSERT_TRUE(wait(count)) << "the responder had fewer than " << count
                                         << " \"fill...\" packets after 30 s";
            }

            static std::size_t Probed()
            {
                const auto probed = DriverEntry<std::size_t()>("ClientDriverProbed");
                return probed != nullptr ? probed() : 0;
            }

            // The driver library's test entry of that name; the client keeps
            // the library loaded, so the entry stays valid.
            template <class TEntry>
            static TEntry* DriverEntry(const char* name)
            {
                void* library = ::dlopen(SONVALE_CLIENT_DRIVER, RTLD_NOW | RTLD_NOLOAD);
                if (library == nullptr)
                    return nullptr;
                auto* entry = reinterpret_cast<TEntry*>(::dlsym(library, name));
                ::dlclose(library);
                return entry;
            }

            // Polls, as the client does, until `count` packets were written;
            // the responder answers on its own thread meanwhile.
            std::vector<Bytes> NextWrites(size_t count) { return TestSupport::PollForWrites(m_host, count); }

            std::string Report()
            {
                EXPECT_EQ(m_host.Deliver(B("report")), 0);
                const auto writes = NextWrites(1);
                return writes.empty() ? std::string("no report") : S(writes.front());
            }

            PlatformSim::IcaHost m_host;
        };

        SONVALE_OWN_PROCESS_SUITE(ChannelTransportTest);

        TEST_F(ChannelTransportTest, DeliveredPacketsReachTheListenerInOrderAsExactCopies)
        {
            const Bytes binary{0, 1, 0xFF, 0x80, 0};
            for (const Bytes& packet : {B("first"), Bytes(), binary, B("last")})
                EXPECT_EQ(m_host.Deliver(packet), 0);
            // A null block of length 0 is an empty packet too.
            EXPECT_EQ(m_host.DeliverNull(0), 0);

            Bytes withBinary = B("rx 5 ");
            withBinary.insert(withBinary.end(), binary.begin(), binary.end());
            EXPECT_THAT(NextWrites(5),
                        ElementsAre(B("rx 5 first"), B("rx 0 "), withBinary, B("rx 4 last"), B("rx 0 ")));
            EXPECT_EQ(Report(), "ok 6 later 0 failed 0 late 0 offthread 0");
            EXPECT_EQ(m_host.Errors(), 0u);
        }

        // The transport with a bound of its own on what waits for its
        // thread, small enough that filling it holds on a loaded machine,
        // and its log records in a file.
        class SmallInboundTest : public ChannelTransportTest
        {
        protected:
            static constexpr std::size_t c_bound = 6 * Citrix::Client::c_inboundSliceBytes;

            std::vector<std::string> LogLines() const
            {
                std::ifstream in(m_logFile);
                std::vector<std::string> lines;
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
                return lines;
            }

            ScopedTempDir m_logDir;
            const std::string m_logFile = (m_logDir.Path() / "client.log").string();
            ScopedEnvVar m_bound{"SONVALE_CLIENT_DRIVER_INBOUND_BYTES", std::to_string(c_bound)};
            ScopedEnvVar m_log{"SONVALE_CLIENT_LOG", m_logFile};
        };

        SONVALE_OWN_PROCESS_SUITE(SmallInboundTest);

        // While the transport's thread is held up, the packets that wait for
        // it take at most the bound: past that they are dropped, and so is
        // every later one, however small, until the thread has taken the
        // queue (one gap, which the session transport above ends its session
        // at, as the error record says); the packets after that reach it
        // again.
        TEST_F(SmallInboundTest, PacketsPastWhatMayWaitAreDroppedUntilTheThreadTakesThem)
        {
            using Citrix::Client::InboundPackets;
            Bytes big = B("fill");
            big.resize(6000, 0x5A);
            const std::size_t cost = big.size() + InboundPackets::c_packetCost;
            const std::size_t fitting = c_bound / cost;

            ASSERT_NO_FATAL_FAILURE(Hold());
            for (std::size_t i = 0; i < fitting + 3; ++i)
                EXPECT_EQ(m_host.Deliver(big), 0);
            EXPECT_EQ(m_host.Deliver(B("fill")), 0);
            ASSERT_NO_FATAL_FAILURE(Release());
            // The thread has taken the queue whole once the last of it came.
            ASSERT_NO_FATAL_FAILURE(WaitFills(fitting));
            EXPECT_EQ(m_host.Deliver(B("fill")), 0);
            EXPECT_EQ(m_host.Deliver(B("filled")), 0);

            EXPECT_THAT(NextWrites(1), ElementsAre(B("filled " + std::to_string(fitting + 1) + " " +
                                                     std::to_string(fitting * big.size() + 4))));
            EXPECT_EQ(m_host.Errors(), 0u);
            EXPECT_THAT(LogLines(), Contains("Error: 4 channel packets of 18004 bytes dropped: more than " +
                                             std::to_string(c_bound) +
                                             " bytes waited for this thread; the session ends at the gap"));
        }

        // Up to the bound, packets wait for a held-up thread and reach it
        // whole, in order, however many slices the thread takes them in.
        TEST_F(SmallInboundTest, PacketsWithinWhatMayWaitAllReachAHeldUpThread)
        {
            Bytes packet = B("fill");
            packet.resize(1400, 0x5A);
            const std::size_t count = c_bound / (packet.size() + Citrix::Client::InboundPackets::c_packetCost);

            ASSERT_NO_FATAL_FAILURE(Hold());
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(m_host.Deliver(packet), 0);
            ASSERT_NO_FATAL_FAILURE(Release());
            Settle();
            EXPECT_EQ(m_host.Deliver(B("filled")), 0);

            const std::string filled = "filled " + std::to_string(count) + " " + std::to_string(count * packet.size());
            EXPECT_THAT(NextWrites(1), ElementsAre(B(filled)));
            EXPECT_EQ(m_host.Errors(), 0u);
            EXPECT_THAT(LogLines(), Not(Contains(HasSubstr("dropped"))));
        }

        // What waited for a held-up thread reaches it a slice a message: a
        // message queued behind the waiting packets (as the shared memory's
        // poll is) runs after the first slice, not after all of them.
        TEST_F(ChannelTransportTest, WaitingPacketsLetTheThreadsOtherMessagesInBetweenTheirSlices)
        {
            Bytes packet = B("fill");
            packet.resize(1400, 0x5A);
            const std::size_t perSlice =
                Citrix::Client::c_inboundSliceBytes / (packet.size() + Citrix::Client::InboundPackets::c_packetCost);
            const std::size_t count = 4 * perSlice;

            ASSERT_NO_FATAL_FAILURE(Hold());
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(m_host.Deliver(packet), 0);
            ASSERT_NO_FATAL_FAILURE(Probe());
            ASSERT_NO_FATAL_FAILURE(Release());
            Settle();
            EXPECT_EQ(Probed(), perSlice);
            EXPECT_EQ(m_host.Deliver(B("filled")), 0);
            EXPECT_THAT(NextWrites(1), ElementsAre(B("filled " + std::to_string(count) + " " +
                                                     std::to_string(count * packet.size()))));
        }

        TEST_F(ChannelTransportTest, EachStartReportsTheChannelAgain)
        {
            EXPECT_EQ(m_host.Deliver(B("start")), 0);
            EXPECT_THAT(NextWrites(1), ElementsAre(B("up 1400")));
        }

        // The core's queue holds 128 packets: the rest of a burst is refused
        // before SendPacket returns and never written; a packet over the
        // channel's maximum fails.
        TEST_F(ChannelTransportTest, SendsAnswerAtOnceWithTheQueuesVerdict)
        {
            EXPECT_EQ(m_host.Deliver(B("burst 130")), 0);
            EXPECT_EQ(m_host.Deliver(B("big")), 0);
            // All sent before the first poll makes room.
            Settle();
            const std::vector<Bytes> writes = NextWrites(c_queueLimit);
            ASSERT_EQ(writes.size(), c_queueLimit);
            EXPECT_EQ(S(writes.front()), "b0");
            EXPECT_EQ(S(writes.back()), "b127");
            // "up" counted once; nothing of the burst or "big" is left over.
            EXPECT_EQ(Report(), "ok 129 later 2 failed 1 late 0 offthread 0");
            EXPECT_EQ(m_host.Poll(), c_hostNoData);
            EXPECT_THAT(m_host.TakeWrites(), IsEmpty());
        }
    }
}

namespace CitrixClientTests
{
    namespace
    {
        // Whatever the factory's argument names, the control transport is
        // the session transport over the virtual channel: its first packet on
        // the channel is a session-transport cmdConnect. So it is under the
        // exported control client ("client").
        class ControlTransportFactoryTest : public ChannelTransportTest, public testing::WithParamInterface<const char*>
        {
        protected:
            void SetUp() override
            {
                ::setenv("SONVALE_CLIENT_DRIVER_MODE", GetParam(), 1);
                ::setenv("SONVALE_CLIENT_CONFIG_DIR", m_configDir.Path().string().c_str(), 1);
                OpenWarm();
            }

            ScopedTempDir m_configDir;
        };

        INSTANTIATE_TEST_SUITE_P(Args, ControlTransportFactoryTest, testing::Values("none", "tcp", "shmem", "client"),
                                 [](const testing::TestParamInfo<const char*>& param)
                                 { return std::string(param.param); });

        SONVALE_OWN_PROCESS_SUITE(ControlTransportFactoryTest);

        TEST_P(ControlTransportFactoryTest, AnyArgumentGivesTheSessionTransportOnTheChannel)
        {
            const std::vector<Bytes> writes = NextWrites(1);
            ASSERT_EQ(writes.size(), 1u);
            const Bytes& packet = writes.front();
            ASSERT_EQ(packet.size(), 32u); // a header without data
            EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), (Bytes{0x45, 0x00, 0x6F, 0xA9}));
            EXPECT_EQ(packet[18], 0); // cmdConnect
            EXPECT_EQ(packet[19], 0);
        }
    }
}
