// The echo test server behind the plug-in's real channel transport and
// driver core, in a test driver library (EchoDriver.cpp) that the stand-in
// client loads in process: the client delivers the peer's packets and polls
// the echoes; the server's report lines are taken from std::wcout.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/HostPolls.h"
#include "Tests/WideOutCapture.h"
#include "ica-host/IcaHost.h"

namespace EchoServerInProcess
{
    namespace
    {
        using Bytes = std::vector<uint8_t>;
        using testing::ElementsAre;
        using testing::ElementsAreArray;

        constexpr size_t c_maxWrite = 1400;

        // The numbers first, first + 1, ... in host byte order, as the peer
        // sends them, then `extra` bytes of 0xEE.
        Bytes Series(uint32_t first, size_t count, size_t extra = 0)
        {
            Bytes bytes(count * sizeof(uint32_t) + extra, 0xEE);
            for (size_t i = 0; i < count; ++i)
            {
                const uint32_t value = first + uint32_t(i);
                std::memcpy(&bytes[i * sizeof(value)], &value, sizeof(value));
            }
            return bytes;
        }

        Bytes WithValueAt(Bytes bytes, size_t index, uint32_t value)
        {
            std::memcpy(&bytes[index * sizeof(value)], &value, sizeof(value));
            return bytes;
        }

        std::string Percent(const char* value)
        {
            return std::string("Packet received, percent: ") + value;
        }

        const char c_seriesDone[] = "===========================";

        class EchoServerTest : public testing::Test
        {
        protected:
            EchoServerTest() : m_host(Options(), [](const std::string&) {}) {}

            static PlatformSim::IcaHostOptions Options()
            {
                PlatformSim::IcaHostOptions options;
                options.driverPath = SONVALE_ECHO_DRIVER;
                options.maxWriteSize = c_maxWrite;
                return options;
            }

            // Open, past the core's warm-up, with the server started and
            // connected.
            void SetUp() override
            {
                m_host.Load();
                TestSupport::OpenPastWarmUp(m_host);
                ASSERT_TRUE(m_out.WaitLines(2));
                ASSERT_THAT(m_out.Lines(), ElementsAre("EchoServer starting.", "OnConnected: true"));
            }

            void TearDown() override
            {
                EXPECT_EQ(m_host.Close(), 0);
                EXPECT_EQ(m_host.Errors(), 0u);
            }

            // The report lines after the start, once there are count of them.
            std::vector<std::string> Reports(size_t count)
            {
                EXPECT_TRUE(m_out.WaitLines(2 + count));
                const std::vector<std::string> lines = m_out.Lines();
                return std::vector<std::string>(lines.begin() + 2, lines.end());
            }

            // Polls until `count` packets were written; the server echoes on
            // its own thread meanwhile.
            std::vector<Bytes> NextWrites(size_t count) { return TestSupport::PollForWrites(m_host, count); }

            // Declared first: std::wcout gets its own buffer back only after
            // the host has closed the driver and with it the server's thread.
            TestSupport::WideOutCapture m_out;
            PlatformSim::IcaHost m_host;
        };

        struct SeriesCase
        {
            const char* name;
            std::vector<Bytes> packets;
            std::vector<std::string> reports;
        };

        std::ostream& operator<<(std::ostream& out, const SeriesCase& c)
        {
            return out << c.name;
        }

        std::vector<SeriesCase> SeriesCases()
        {
            std::vector<Bytes> tenPackets;
            std::vector<std::string> tenReports;
            for (uint32_t i = 0; i < 10; ++i)
                tenPackets.push_back(Series(i * 1000, 1000));
            for (const char* p : {"10.0", "20.0", "30.0", "40.0", "50.0", "60.0", "70.0", "80.0", "90.0"})
                tenReports.push_back(Percent(p));
            tenReports.push_back(Percent("100"));
            tenReports.push_back(c_seriesDone);

            Bytes beyondTheEnd = Series(5000, 5000);
            const Bytes stray = Series(77, 2);
            beyondTheEnd.insert(beyondTheEnd.end(), stray.begin(), stray.end());

            return {
                {"ThousandValuesAfterConnect", {Series(0, 1000)}, {Percent("10.0")}},
                {"SeriesContinuesAcrossPackets",
                 {Series(0, 1000), Series(1000, 1000), Series(2000, 500)},
                 {Percent("10.0"), Percent("20.0"), Percent("25.0")}},
                {"WholeSeriesInTenPackets", tenPackets, tenReports},
                // Values after 9999 are not compared and the next series starts at 0.
                {"CompletedSeriesRestarts",
                 {Series(0, 5000), beyondTheEnd, Series(0, 1000)},
                 {Percent("50.0"), Percent("100"), c_seriesDone, Percent("10.0")}},
                {"PacketsUnderFourBytesCheckNothing",
                 {Bytes{9, 9, 9}, Series(0, 250), Bytes{7}, Bytes{7, 7}, Bytes{}},
                 {Percent("0.0"), Percent("2.5"), Percent("2.5"), Percent("2.5"), Percent("2.5")}},
                {"TrailingBytesAreIgnored",
                 {Series(0, 100, 3), Series(100, 100, 1)},
                 {Percent("1.0"), Percent("2.0")}},
                {"MismatchAtFirstValueKeepsTheCounter",
                 {Series(0, 1000), Series(5, 10), Series(1000, 1000)},
                 {Percent("10.0"), "Test failed. Invalid number sequence, expected 1000, actual 5.", Percent("10.0"),
                  Percent("20.0")}},
                // The values before the mismatch count; the rest of the packet is skipped.
                {"MismatchInsideAPacketKeepsWhatMatched",
                 {WithValueAt(Series(0, 200), 100, 7), Series(100, 100)},
                 {"Test failed. Invalid number sequence, expected 100, actual 7.", Percent("1.0"), Percent("2.0")}},
            };
        }

        class EchoServerSeriesTest : public EchoServerTest, public testing::WithParamInterface<SeriesCase>
        {
        };

        INSTANTIATE_TEST_SUITE_P(Cases, EchoServerSeriesTest, testing::ValuesIn(SeriesCases()),
                                 [](const testing::TestParamInfo<SeriesCase>& param)
                                 { return std::string(param.param.name); });

        TEST_P(EchoServerSeriesTest, ReportsTheProgressOfEachPacket)
        {
            const SeriesCase& c = GetParam();
            for (const Bytes& packet : c.packets)
                ASSERT_EQ(m_host.Deliver(packet), 0);
            EXPECT_THAT(Reports(c.reports.size()), ElementsAreArray(c.reports));
        }

        // Each packet comes back in pieces of the channel's maximum, in order,
        // the last holding the rest, and nothing else is written between.
        TEST_F(EchoServerTest, LongPacketsComeBackInPiecesOfTheMaximum)
        {
            const struct
            {
                Bytes packet;
                std::vector<size_t> pieces;
            } cases[] = {
                {Series(0, 350), {1400}},
                {Series(350, 350, 1), {1400, 1}},
                {Series(700, 1000), {1400, 1400, 1200}},
                {Series(1700, 5002),
                 {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 408}},
            };
            for (const auto& c : cases)
            {
                SCOPED_TRACE(c.packet.size());
                ASSERT_EQ(m_host.Deliver(c.packet), 0);
                const std::vector<Bytes> writes = NextWrites(c.pieces.size());
                std::vector<size_t> sizes;
                Bytes joined;
                for (const Bytes& write : writes)
                {
                    sizes.push_back(write.size());
                    joined.insert(joined.end(), write.begin(), write.end());
                }
                EXPECT_THAT(sizes, ElementsAreArray(c.pieces));
                EXPECT_EQ(joined, c.packet);
            }
            const Bytes last{'e', 'n', 'd'};
            ASSERT_EQ(m_host.Deliver(last), 0);
            EXPECT_THAT(NextWrites(1), ElementsAre(last));
        }

        TEST_F(EchoServerTest, EveryPacketIsEchoedWhateverItsCheckSays)
        {
            const std::vector<Bytes> packets{Series(5, 10), Bytes{1, 2, 3}, Bytes{}, Series(0, 10)};
            for (const Bytes& packet : packets)
                ASSERT_EQ(m_host.Deliver(packet), 0);
            EXPECT_THAT(NextWrites(packets.size()), ElementsAreArray(packets));
            EXPECT_THAT(Reports(5), ElementsAre("Test failed. Invalid number sequence, expected 0, actual 5.",
                                                Percent("0.0"), Percent("0.0"), Percent("0.0"), Percent("0.1")));
        }
    }
}
