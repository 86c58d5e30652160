// The session transport end to end, in two processes: sim-ica-host loads the
// probe driver in its session mode (the plug-in's client transport echoing
// every payload) and sim-softphone plays its script as the session side.
// Every run ends at the softphone's own time-out at the latest; the children
// are killed and reaped when a test leaves early.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/HostTestSupport.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"

namespace SoftphoneSession
{
    using testing::Contains;
    using testing::HasSubstr;
    using testing::Not;
    using testing::StartsWith;

    // Both programs end right after joining their threads (see the file).
    const char c_childLsanOptions[] = "LSAN_OPTIONS=suppressions=" SOFTPHONE_CHILD_LSAN_SUPP;

    class SoftphoneSessionTest : public testing::Test
    {
    protected:
        SoftphoneSessionTest()
            : m_socketPath((m_dir.Path() / "ica.sock").string()), m_probeLog((m_dir.Path() / "probe.log").string())
        {
        }

        // The client side: the plug-in's transport behind the stand-in client.
        void StartHost(const std::vector<std::string>& extra)
        {
            // There before the probe appends to it, so that it can be watched.
            std::ofstream(m_probeLog.Path(), std::ios::app).flush();
            std::vector<std::string> args{"--driver", SONVALE_PROBE_DRIVER, "--socket", m_socketPath,
                                          "--period", "1",                  "--max-write", "1400"};
            args.insert(args.end(), extra.begin(), extra.end());
            m_host = std::make_unique<ChildProgram>(SIM_ICA_HOST, args,
                                                    std::vector<std::string>{
                                                        "SONVALE_PROBE_MODE=session",
                                                        "SONVALE_PROBE_LOG=" + m_probeLog.Path(),
                                                        "SONVALE_PROBE_CONFIG_DIR=" + m_dir.Path().string(),
                                                        c_childLsanOptions,
                                                    });
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        void StartPhone(const std::vector<std::string>& extra)
        {
            std::vector<std::string> args{"--socket", m_socketPath, "--timeout", "60"};
            args.insert(args.end(), extra.begin(), extra.end());
            m_phone = std::make_unique<ChildProgram>(SIM_SOFTPHONE, args, std::vector<std::string>{c_childLsanOptions});
        }

        // Runs the softphone to its end; its exit code.
        int RunPhone(const std::vector<std::string>& extra)
        {
            StartPhone(extra);
            return m_phone->Wait();
        }

        // Waits until the probe has logged text, woken by each change of its
        // log file; false after the safety limit.
        bool WaitForProbeLog(const std::string& text)
        {
            const int fd = ::inotify_init1(IN_CLOEXEC);
            if (fd < 0)
                return false;
            const bool watched = ::inotify_add_watch(fd, m_probeLog.Path().c_str(), IN_MODIFY) >= 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool found = false;
            while (watched && !(found = m_probeLog.Count(text) > 0))
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{fd, POLLIN, 0};
                if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                    break;
                char events[4096];
                if (::read(fd, events, sizeof(events)) <= 0)
                    break;
            }
            ::close(fd);
            return found;
        }

        // Closes the stand-in client; its exit code.
        int StopHost()
        {
            m_host->CloseInput();
            return m_host->Wait();
        }

        std::vector<std::string> PhoneLines() const { return m_phone->Lines(); }

        size_t HostLinesStarting(const std::string& prefix) const
        {
            const std::vector<std::string> lines = m_host->Lines();
            return size_t(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
        }

        ScopedTempDir m_dir;
        std::string m_socketPath;
        ProbeLogFile m_probeLog;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    TEST_F(SoftphoneSessionTest, DefaultScriptComesBackInOneSession)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        EXPECT_EQ(RunPhone({}), 0);
        EXPECT_THAT(PhoneLines(), Contains("session 1 up"));
        EXPECT_THAT(PhoneLines(), Contains("payloads 11 sent 11 resent 0 received 11 intact 11 mismatches 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 1: open"));
        EXPECT_THAT(PhoneLines(), Contains(StartsWith("round-trip p50 ")));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));
        EXPECT_EQ(PhoneLines().back(), "exit 0");

        EXPECT_EQ(StopHost(), 0);
        EXPECT_EQ(m_probeLog.Count("Start new session with id="), 1u);
        EXPECT_THAT(m_probeLog.Since(), Not(HasSubstr("Close session:")));
    }

    // A real client joins frames that arrive together and answers some
    // writes only from a later poll: with payloads in flight together, every
    // one comes back in the session it went out in. The small payloads come
    // last, one frame each: a packet left behind in a joined frame would
    // wait for frames that no longer come.
    TEST_F(SoftphoneSessionTest, JoinedFramesAndLateWritesKeepTheSessionAndEveryPayload)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({"--merge", "1", "--late-writes", "2"}));
        EXPECT_EQ(RunPhone({"--script", "3000x2,100x16", "--window", "8"}), 0);
        EXPECT_THAT(PhoneLines(), Contains("payloads 18 sent 18 resent 0 received 18 intact 18 mismatches 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 1: open"));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));

        EXPECT_EQ(StopHost(), 0);
        EXPECT_GE(HostLinesStarting("fault merge"), 1u);
        EXPECT_GE(HostLinesStarting("write 1400 later 5"), 1u);
        EXPECT_THAT(m_probeLog.Since(), Not(HasSubstr("Close session:")));
    }

    // The softphone makes the process-wide configuration from its directory:
    // the adapter's raw key caps the slices it sends, while the plug-in, which
    // has no such key, still slices at the channel's 1400 bytes.
    TEST_F(SoftphoneSessionTest, ConfiguredMaxPacketSizeCapsTheSoftphonesSlices)
    {
        const auto configDir = m_dir.Path() / "phone";
        ScopedTempDir::WriteFile(configDir / "config.ini", "MbcAdapterMaxPacketSize = 700\r\n");
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        EXPECT_EQ(RunPhone({"--script", "3000", "--config-dir", configDir.string()}), 0);
        EXPECT_THAT(PhoneLines(), Contains("result pass"));

        EXPECT_EQ(StopHost(), 0);
        // 3032 bytes of packet: four slices of 700 and one of 232.
        EXPECT_EQ(HostLinesStarting("deliver 700 status 0"), 4u);
        EXPECT_EQ(HostLinesStarting("deliver 232 status 0"), 1u);
        EXPECT_EQ(HostLinesStarting("write 1400 status 0"), 2u);
    }

    // A frame toward the plug-in spoilt by the client: the plug-in closes the
    // session with the cause and, as the client, opens the next one; the
    // payload that the first session lost is sent again.
    struct FrameFault
    {
        const char* name;
        const char* hostSwitch;
        const char* clientCause;
    };

    std::ostream& operator<<(std::ostream& out, const FrameFault& fault)
    {
        return out << fault.name;
    }

    class SoftphoneFrameFaultTest : public SoftphoneSessionTest, public testing::WithParamInterface<FrameFault>
    {
    };

    // Frame 1 is the session's cmdConnected; the 3000-byte payload takes
    // frames 2 to 4, the 20000-byte one frames 5 to 19: frame 10 is in its
    // middle, and nothing follows it until its echo.
    const FrameFault c_frameFaults[] = {
        // The rest of the packet never comes.
        {"Drop", "--drop", "dcPacketRecvTimeout"},
        // The data check fails and the bytes are skipped.
        {"Corrupt", "--corrupt", "dcBadPacket"},
    };

    INSTANTIATE_TEST_SUITE_P(Faults, SoftphoneFrameFaultTest, testing::ValuesIn(c_frameFaults),
                             [](const testing::TestParamInfo<FrameFault>& param) { return std::string(param.param.name); });

    TEST_P(SoftphoneFrameFaultTest, ClientOpensANewSessionAndTheScriptCompletes)
    {
        const FrameFault& fault = GetParam();
        ASSERT_NO_FATAL_FAILURE(StartHost({fault.hostSwitch, "10", "--once"}));
        EXPECT_EQ(RunPhone({"--script", "3000,20000,5000"}), 0);
        EXPECT_THAT(PhoneLines(), Contains("session 1 down dcDiscRemote"));
        EXPECT_THAT(PhoneLines(), Contains("session 2 up"));
        EXPECT_THAT(PhoneLines(), Contains("payloads 3 sent 3 resent 1 received 3 intact 3 mismatches 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 2: dcDiscRemote, open"));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));

        EXPECT_EQ(StopHost(), 0);
        EXPECT_EQ(HostLinesStarting("fault "), 1u);
        EXPECT_EQ(m_probeLog.Count(std::string("Close session: ") + fault.clientCause), 1u);
        EXPECT_EQ(m_probeLog.Count("Start new session with id="), 2u);
    }

    // While the client refuses the plug-in's writes, the driver core's queue
    // fills and the channel answers TryLater: the adapter keeps the refused
    // slices and offers them again, so nothing is lost or reordered.
    TEST_F(SoftphoneSessionTest, BurstThroughRefusedWritesArrivesIntactAndInOrder)
    {
        // The first write is the session's cmdConnect; from the second on the
        // client refuses until released. The 36 echoes of 4 slices each are
        // more than the core's queue holds.
        ASSERT_NO_FATAL_FAILURE(StartHost({"--refuse-after", "1", "--refuse-writes", "4000000000"}));
        StartPhone({"--script", "5000x36", "--window", "36"});
        ASSERT_TRUE(WaitForProbeLog("Send queue overrun."));
        ASSERT_TRUE(m_host->WriteInput("release\n"));
        EXPECT_EQ(m_phone->Wait(), 0);
        EXPECT_THAT(PhoneLines(), Contains("payloads 36 sent 36 resent 0 received 36 intact 36 mismatches 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 1: open"));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));

        EXPECT_EQ(StopHost(), 0);
        EXPECT_GE(HostLinesStarting("write 1400 refused 5"), 1u);
        EXPECT_EQ(m_probeLog.Count("Start new session with id="), 1u);
    }
}
