// The echo test across processes: sim-ica-host loads the echo driver (the
// echo test server behind the plug-in's channel transport, EchoDriver.cpp)
// and sim-softphone plays the number series against it in its raw echo-test
// mode. The softphone connects once the host listens, so nothing waits for
// the host's "ready". The children are killed and reaped when a test leaves
// early. The server's report lines share the host's standard output with the
// host's own lines; each is written whole, so lines are matched whole.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"

namespace EchoSoftphone
{
    namespace
    {
        using testing::Contains;
        using testing::ElementsAreArray;
        using testing::HasSubstr;
        using testing::Not;
        using testing::StartsWith;

        // Both programs end right after joining their threads (see the file).
        const char c_echoChildLsanOptions[] = "LSAN_OPTIONS=suppressions=" ECHO_CHILD_LSAN_SUPP;
        const char c_reportPrefix[] = "Packet received, percent: ";

        class EchoSoftphoneTest : public testing::Test
        {
        protected:
            EchoSoftphoneTest() : m_socketPath((m_dir.Path() / "ica.sock").string()) {}

            void StartHost(const std::vector<std::string>& extra)
            {
                std::vector<std::string> args{"--driver", SONVALE_ECHO_DRIVER, "--socket",    m_socketPath,
                                              "--period", "1",                 "--max-write", "1400"};
                args.insert(args.end(), extra.begin(), extra.end());
                m_host = std::make_unique<ChildProgram>(SIM_ICA_HOST, args,
                                                        std::vector<std::string>{c_echoChildLsanOptions});
            }

            // Runs the softphone's echo test to its end; its exit code.
            int RunPhone(const std::vector<std::string>& extra)
            {
                std::vector<std::string> args{"--socket", m_socketPath, "--echo-test"};
                args.insert(args.end(), extra.begin(), extra.end());
                m_phone = std::make_unique<ChildProgram>(SIM_SOFTPHONE, args,
                                                         std::vector<std::string>{c_echoChildLsanOptions});
                return m_phone->Wait();
            }

            // Closes the stand-in client; its exit code.
            int StopHost()
            {
                m_host->CloseInput();
                return m_host->Wait();
            }

            std::vector<std::string> PhoneLines() const { return m_phone->Lines(); }

            size_t HostLinesEqual(const std::string& text) const
            {
                const std::vector<std::string> lines = m_host->Lines();
                return size_t(std::count(lines.begin(), lines.end(), text));
            }

            // The server's progress values, in order.
            std::vector<std::string> Progress() const
            {
                std::vector<std::string> res;
                for (const std::string& line : m_host->Lines())
                {
                    if (line.rfind(c_reportPrefix, 0) == 0)
                        res.push_back(line.substr(sizeof(c_reportPrefix) - 1));
                }
                return res;
            }

            ScopedTempDir m_dir;
            std::string m_socketPath;
            std::unique_ptr<ChildProgram> m_host;
            std::unique_ptr<ChildProgram> m_phone;
        };

        struct SizeCase
        {
            const char* name;
            const char* packetSize;
            const char* series;      // the softphone's first line
            const char* counts;      // its summary of packets
            const char* bytes;       // and of bytes and pieces
            size_t fullPieces;       // pieces of 1400 bytes written by the plug-in
            std::vector<std::string> progress;
        };

        std::ostream& operator<<(std::ostream& out, const SizeCase& c)
        {
            return out << c.name;
        }

        std::vector<std::string> ProgressOf(size_t packets, size_t valuesPerPacket)
        {
            std::vector<std::string> res;
            for (size_t i = 1; i < packets; ++i)
            {
                char text[16];
                std::snprintf(text, sizeof(text), "%.1f", double(i * valuesPerPacket) / 100.0);
                res.emplace_back(text);
            }
            res.emplace_back("100");
            return res;
        }

        const SizeCase c_sizeCases[] = {
            {"Default", nullptr, "echo-test 10 packets of 4000 bytes", "packets 10 sent 10 echoed 10 mismatches 0",
             "bytes sent 40000 received 40000 pieces 30 largest 1400", 20, ProgressOf(10, 1000)},
            // 350 values a packet; the last holds the remaining 200.
            {"AtTheMaximum", "1400", "echo-test 29 packets of 1400 bytes", "packets 29 sent 29 echoed 29 mismatches 0",
             "bytes sent 40000 received 40000 pieces 29 largest 1400", 28, ProgressOf(29, 350)},
            {"WholeSeriesInOnePacket", "40000", "echo-test 1 packets of 40000 bytes",
             "packets 1 sent 1 echoed 1 mismatches 0", "bytes sent 40000 received 40000 pieces 29 largest 1400", 28,
             ProgressOf(1, 10000)},
        };

        class EchoSoftphoneSizeTest : public EchoSoftphoneTest, public testing::WithParamInterface<SizeCase>
        {
        };

        INSTANTIATE_TEST_SUITE_P(Sizes, EchoSoftphoneSizeTest, testing::ValuesIn(c_sizeCases),
                                 [](const testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

        TEST_P(EchoSoftphoneSizeTest, SeriesComesBackWholeFromThePlugInsPieces)
        {
            const SizeCase& c = GetParam();
            StartHost({});
            std::vector<std::string> extra{"--timeout", "60"};
            if (c.packetSize != nullptr)
                extra.insert(extra.end(), {"--packet-size", c.packetSize});
            EXPECT_EQ(RunPhone(extra), 0);
            EXPECT_THAT(PhoneLines(), Contains(c.series));
            EXPECT_THAT(PhoneLines(), Contains("channel up max " + std::string(c.packetSize ? c.packetSize : "4000")));
            EXPECT_THAT(PhoneLines(), Contains(c.counts));
            EXPECT_THAT(PhoneLines(), Contains(c.bytes));
            EXPECT_THAT(PhoneLines(), Contains(StartsWith("round-trip p50 ")));
            EXPECT_THAT(PhoneLines(), Contains("result pass"));
            EXPECT_EQ(PhoneLines().back(), "exit 0");

            EXPECT_EQ(StopHost(), 0);
            EXPECT_EQ(HostLinesEqual("write 1400 status 0"), c.fullPieces);
            EXPECT_EQ(HostLinesEqual("EchoServer starting."), 1u);
            EXPECT_EQ(HostLinesEqual("OnConnected: true"), 1u);
            EXPECT_THAT(Progress(), ElementsAreArray(c.progress));
            EXPECT_EQ(HostLinesEqual("==========================="), 1u);
            EXPECT_THAT(m_host->Lines(), Not(Contains(HasSubstr("Test failed"))));
        }

        // A packet spoilt on its way to the plug-in: the server reports the
        // break in the series and still echoes the packet as it got it, and
        // the softphone finds the echo changed; later packets keep failing
        // the server's check (its counter waits at the broken value) but come
        // back intact.
        TEST_F(EchoSoftphoneTest, SpoiltPacketFailsBothSides)
        {
            // Frame 3 carries 2000 to 2999; its middle byte is in the value 2500.
            StartHost({"--corrupt", "3", "--once"});
            EXPECT_EQ(RunPhone({"--timeout", "60"}), 2);
            EXPECT_THAT(PhoneLines(), Contains("mismatch 2 got 4000 bytes, expected 4000"));
            EXPECT_THAT(PhoneLines(), Contains("packets 10 sent 10 echoed 9 mismatches 1"));
            EXPECT_THAT(PhoneLines(), Contains("result fail packets"));
            EXPECT_EQ(PhoneLines().back(), "exit 2");

            EXPECT_EQ(StopHost(), 0);
            EXPECT_EQ(HostLinesEqual("Test failed. Invalid number sequence, expected 2500, actual 3000."), 1u);
            EXPECT_THAT(Progress(), ElementsAreArray(std::vector<std::string>{"10.0", "20.0", "25.0", "25.0", "25.0",
                                                                              "25.0", "25.0", "25.0", "25.0", "25.0"}));
        }

        // A packet that reaches the plug-in in two halves is checked as two
        // packets and echoed as pieces of each; joined, it is the packet.
        TEST_F(EchoSoftphoneTest, PacketInHalvesStillComesBackWhole)
        {
            StartHost({"--split", "3", "--once"});
            EXPECT_EQ(RunPhone({"--timeout", "60"}), 0);
            // Nine packets in pieces of 1400, 1400, 1200; halves of 2000 in 1400 and 600.
            EXPECT_THAT(PhoneLines(), Contains("bytes sent 40000 received 40000 pieces 31 largest 1400"));
            EXPECT_THAT(PhoneLines(), Contains("result pass"));

            EXPECT_EQ(StopHost(), 0);
            EXPECT_THAT(Progress(), ElementsAreArray(std::vector<std::string>{"10.0", "20.0", "25.0", "30.0", "40.0",
                                                                              "50.0", "60.0", "70.0", "80.0", "90.0",
                                                                              "100"}));
        }

        // A packet that never reaches the plug-in is never echoed: the run
        // fails at its time-out instead of passing on what came back.
        TEST_F(EchoSoftphoneTest, LostPacketFailsAtTheTimeOut)
        {
            StartHost({"--drop", "3", "--once"});
            EXPECT_EQ(RunPhone({"--timeout", "10"}), 2);
            EXPECT_THAT(PhoneLines(), Contains(StartsWith("packets 10 sent ")));
            EXPECT_THAT(PhoneLines(), Contains("result fail timeout"));
            EXPECT_THAT(PhoneLines(), Not(Contains("result pass")));
            EXPECT_EQ(StopHost(), 0);
        }

        // The client going away ends the run at once, as a failure.
        TEST_F(EchoSoftphoneTest, LostChannelEndsTheRun)
        {
            // The third packet never arrives, so the run is still waiting for it.
            StartHost({"--drop", "3", "--once"});
            m_phone = std::make_unique<ChildProgram>(
                SIM_SOFTPHONE, std::vector<std::string>{"--socket", m_socketPath, "--echo-test", "--timeout", "60"},
                std::vector<std::string>{c_echoChildLsanOptions});
            ASSERT_TRUE(m_host->WaitFor("fault drop 4000"));
            EXPECT_EQ(StopHost(), 0);
            EXPECT_EQ(m_phone->Wait(), 2);
            EXPECT_THAT(PhoneLines(), Contains("channel down"));
            EXPECT_THAT(PhoneLines(), Contains("packets 10 sent 3 echoed 2 mismatches 0"));
            EXPECT_THAT(PhoneLines(), Contains("result fail channel"));
        }
    }
}
