// Hostile input from both sides of the plug-in, end to end through the main
// job's chain (sim-ica-host -> Sonshim -> Sonvale -> media bridge): channel
// bytes from a session side that breaks the session transport, frames that
// the client itself damages, and a media bridge that breaks the shared
// segment's layout. None of it may end the client's process: the plug-in
// drops what it cannot use, rebuilds what it lost, then answers a real
// sim-softphone --control, and the client closes it normally. Throughout,
// the client joins frames and answers writes late, as a real one does.
//
// Every wait has a safety limit that only turns a hang into a failure. No
// media bridge process outlives a test: they are not our children, so they
// are killed by the pids they record.

#include <poll.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Citrix/Plugin/RawSessionSide.h"
#include "Citrix/Plugin/RelayEndToEnd.h"
#include "SessTranspLayer/StlPacket.h"
#include "Support/ChildProgram.h"
#include "Utils/Archive/Crc32.h"
#include "common/FrameSocket.h"

namespace HostileInput
{
    using PluginTestSupport::Count;
    using PluginTestSupport::PluginInstall;
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;
    using testing::Contains;
    using testing::HasSubstr;
    using testing::Not;

    namespace fs = boost::filesystem;

    using RelayEndToEnd::Bytes;
    using RelayEndToEnd::Frames;
    using RelayEndToEnd::RawSessionSide;

    using RelayEndToEnd::c_safetyLimit;
    // Every tag of the channel side's logs, so that its per-packet records
    // are formatted from hostile bytes too.
    const char c_channelLevels[] = "LogNodes = \"R = 3; R.Bridge_to_prc.MbcAdapter = 4\"\r\n";
    constexpr std::size_t c_requests = 12;

    std::string ReadText(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The pids of the "pid=<pid>..." lines of a starts file.
    // The cause of the first session close that the channel side did not
    // ask for; "" when there is none. The relay asks for one after a media
    // bridge drop, which a loaded machine can bring about (a peer time-out).
    std::string FirstClose(const std::string& log)
    {
        const std::string record = "|Close session: ";
        for (size_t at = log.find(record); at != std::string::npos; at = log.find(record, at + 1))
        {
            const size_t begin = at + record.size();
            const std::string cause = log.substr(begin, log.find_first_of("\r\n", begin) - begin);
            if (cause != "dcDiscByUser")
                return cause;
        }
        return std::string();
    }

    // One install with the loader beside the plug-in; the client and the
    // softphone as processes.
    class HostileTest : public testing::Test
    {
    protected:
        HostileTest() : m_install(c_channelLevels)
        {
            // Without the marker: beside Sonshim it would turn on the loader's
            // own log, a fixed path in /tmp that other tests lock. The
            // plug-in's log is then scrambled (PluginLog decodes it).
            fs::remove(m_install.PluginDir() / "debug.mode");
            fs::copy_file(SONSHIM, m_install.PluginDir() / "libSonshim.so");
        }

        // The media bridges write to the client's output: they go first, or
        // its reader would wait for them.
        ~HostileTest() override
        {
            m_phone.reset();
            KillBridges();
            m_host.reset();
            KillBridges();
        }

        void StartHost(const std::vector<std::string>& extraArgs)
        {
            m_host = RelayEndToEnd::StartRelayHost(m_install, SocketPath(), extraArgs);
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        // A real softphone: every request must be answered, in however many
        // sessions it takes; window: requests in flight at most. The
        // softphone's lines.
        std::vector<std::string> PhoneGetsEveryAnswer(std::size_t window = 4)
        {
            m_phone = RelayEndToEnd::StartPhone(SocketPath(), {"--requests", std::to_string(c_requests), "--window",
                                                               std::to_string(window), "--timeout", "60"});
            EXPECT_EQ(0, m_phone->Wait());
            const std::vector<std::string> lines = m_phone->Lines();
            EXPECT_THAT(lines, Contains(HasSubstr("answered " + std::to_string(c_requests) +
                                                  " unanswered 0 events 0")));
            EXPECT_THAT(lines, Contains("result pass"));
            return lines;
        }

        // The plug-in never ended the client: it is closed and ends as usual.
        void CloseHost()
        {
            RelayEndToEnd::CloseHost(*m_host);
            EXPECT_THAT(m_host->Lines(), Contains("exit 0"));
        }

        // The plug-in's log as text.
        std::string PluginLog() const { return RelayEndToEnd::PluginLogText(m_install); }

        void KillBridges()
        {
            for (const char* file : {"media-bridge.starts", "hostile-bridge.starts"})
                RelayEndToEnd::KillStarted(m_install.PluginDir() / file);
        }

        std::string SocketPath() const { return (m_install.PluginDir() / "ica.sock").string(); }

        PluginInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    // ---- the session side sends junk ----

    Bytes Flip(Bytes bytes, size_t at)
    {
        bytes.at(at) ^= 0x5A;
        return bytes;
    }

    // A header whose own CRC is right, announcing dataSize bytes.
    Bytes Header(std::uint32_t session, std::uint16_t num, std::uint32_t dataSize)
    {
        Bytes h = RawSessionSide::Packet(RawSessionSide::c_srcId, session, num, StlCmd::cmdData);
        for (int i = 0; i < 4; ++i)
            h[20 + i] = std::uint8_t(dataSize >> (24 - 8 * i));
        const std::uint32_t crc = Utils::UpdateCRC32(h.data(), 28, 0xFFFFFFFF, true);
        for (int i = 0; i < 4; ++i)
            h[28 + i] = std::uint8_t(crc >> (24 - 8 * i));
        return h;
    }

    Frames OneByteFrames(const Bytes& bytes)
    {
        Frames frames;
        for (const std::uint8_t b : bytes)
            frames.push_back(Bytes{b});
        return frames;
    }

    Frames Concat(Frames a, const Frames& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // The packet number no session of these tests reaches.
    constexpr std::uint16_t c_kickNum = 0xBEEF;

    struct SessionCase
    {
        const char* name;
        // Sent before the connect answer instead of after it.
        bool beforeAnswer;
        // The frames, given the session id the plug-in chose.
        std::function<Frames(std::uint32_t)> frames;
        // The cause of the plug-in's first session close; none: not checked.
        const char* firstClose;
        // Texts the plug-in's log holds, and does not hold.
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
        // The plug-in's answer the session side waits for before it leaves.
        boost::optional<std::uint16_t> awaited = boost::none;
    };

    std::string SessionCaseName(const testing::TestParamInfo<SessionCase>& param)
    {
        return param.param.name;
    }

    class SessionSideJunkTest : public HostileTest, public testing::WithParamInterface<SessionCase>
    {
    };

    using R = RawSessionSide;
    constexpr std::uint64_t c_src = R::c_srcId;

    INSTANTIATE_TEST_SUITE_P(
        Inputs, SessionSideJunkTest,
        testing::Values(
            SessionCase{"RandomBytes", false,
                        [](std::uint32_t) {
                            std::mt19937 random(20261215);
                            Frames frames;
                            for (int f = 0; f < 3; ++f)
                            {
                                Bytes frame(1400);
                                for (auto& b : frame)
                                    b = std::uint8_t(random());
                                frames.push_back(frame);
                            }
                            return frames;
                        },
                        "dcBadPacket", {}, {}},
            SessionCase{"BadHeaderCrc", false,
                        [](std::uint32_t s) { return Frames{Flip(R::Packet(c_src, s, 1, StlCmd::cmdData, "abc"), 29)}; },
                        "dcBadPacket", {}, {}},
            SessionCase{"BadDataCrc", false,
                        [](std::uint32_t s) { return Frames{Flip(R::Packet(c_src, s, 1, StlCmd::cmdData, "abc"), 33)}; },
                        "dcBadPacket", {}, {}},
            // Accepted in sequence, named by number, and without an event.
            SessionCase{"UnknownCommands", false,
                        [](std::uint32_t s) {
                            return Frames{R::Packet(c_src, s, 1, 7), R::Packet(c_src, s, 2, 8),
                                          R::Packet(c_src, s, 3, 0xFFFF, "xyz")};
                        },
                        "dcWrongHeader",
                        {"Rx: Cmd:nonInitialize, SessionId:", "Rx: Cmd:8, SessionId:", "Rx: Cmd:65535, SessionId:",
                         "Wrong packet num 48879"},
                        {"Wrong packet num 2", "Wrong packet num 3"}},
            SessionCase{"UnknownCommandAsConnectAnswer", true,
                        [](std::uint32_t s) { return Frames{R::Packet(c_src, s, 0, 0xFFFF)}; }, "dcWrongHeader",
                        {"Wrong type of initial packet 65535"}, {}},
            // Waiting for so much would hold every later packet back.
            SessionCase{"SizeAboveCap", false,
                        [](std::uint32_t s) { return Frames{Header(s, 1, StlPacketSerializer::c_maxDataSize + 1)}; },
                        "dcBadPacket", {}, {}},
            SessionCase{"SizeAllOnes", false, [](std::uint32_t s) { return Frames{Header(s, 1, 0xFFFFFFFF)}; },
                        "dcBadPacket", {}, {}},
            SessionCase{"TruncatedData", false,
                        [](std::uint32_t s) {
                            Bytes cut = Header(s, 1, 60000);
                            cut.resize(cut.size() + 100, 0x33);
                            return Frames{cut};
                        },
                        "dcPacketRecvTimeout", {}, {}},
            SessionCase{"TruncatedHeader", false,
                        [](std::uint32_t s) {
                            Bytes cut = R::Packet(c_src, s, 1, StlCmd::cmdData, "abc");
                            cut.resize(20);
                            return Frames{cut};
                        },
                        "dcBadPacket", {}, {}},
            // The unfinished packet swallows the answer; the fragmentation
            // time-out drops it, and the repeated connect opens the session.
            SessionCase{"TruncatedBeforeTheAnswer", true,
                        [](std::uint32_t s) {
                            Bytes cut = Header(s, 1, 60000);
                            cut.resize(cut.size() + 100, 0x33);
                            return Frames{cut};
                        },
                        nullptr, {"Unfinished packet dropped after 1200 ms", "Connection timeout. Try connect again."},
                        {}},
            // Two packets in one frame: the second, out of sequence, is
            // taken at once, not when a next frame comes; the session side
            // waits for the plug-in's new session before it sends more.
            SessionCase{"SecondPacketOfAFrameOutOfSequence", false,
                        [](std::uint32_t s) {
                            Bytes both = R::Packet(c_src, s, 1, StlCmd::cmdPong);
                            const Bytes next = R::Packet(c_src, s, 5, StlCmd::cmdPong);
                            both.insert(both.end(), next.begin(), next.end());
                            return Frames{both};
                        },
                        "dcWrongHeader", {"Wrong packet num 5"}, {"Wrong packet num 48879"},
                        std::uint16_t(StlCmd::cmdConnect)},
            SessionCase{"ManyTinyFrames", false,
                        [](std::uint32_t) {
                            Frames frames;
                            for (int i = 0; i < 2000; ++i)
                                frames.push_back(Bytes{std::uint8_t(i * 7)});
                            return frames;
                        },
                        "dcBadPacket", {}, {}},
            SessionCase{"PacketInOneByteFrames", false,
                        [](std::uint32_t s) { return OneByteFrames(R::Packet(c_src, s, 1, StlCmd::cmdPong)); },
                        "dcWrongHeader", {"Wrong packet num 48879"}, {"Wrong packet num 1"}},
            SessionCase{"EmptyFrames", false,
                        [](std::uint32_t s) {
                            return Concat(Frames(50, Bytes()), {R::Packet(c_src, s, 1, StlCmd::cmdPong)});
                        },
                        "dcWrongHeader", {"OnDataRecv ignored, data is empty", "Wrong packet num 48879"}, {}},
            SessionCase{"ForeignSession", false,
                        [](std::uint32_t s) { return Frames{R::Packet(c_src, s + 1, 1, StlCmd::cmdData, "abc")}; },
                        "dcWrongHeader", {"Unexpected session id ", "Wrong packet num 48879"}, {}},
            SessionCase{"ForeignSource", false,
                        [](std::uint32_t s) { return Frames{R::Packet(c_src + 1, s, 1, StlCmd::cmdData, "abc")}; },
                        "dcWrongHeader", {"Unexpected source id "}, {}},
            // Commands that only a client sends, or only before the session.
            SessionCase{"CommandsOfTheOtherSide", false,
                        [](std::uint32_t s) {
                            return Frames{R::Packet(c_src, s, 1, StlCmd::cmdConnect),
                                          R::Packet(c_src, s, 2, StlCmd::cmdPing),
                                          R::Packet(c_src, s, 3, StlCmd::cmdConnected)};
                        },
                        "dcWrongHeader", {"Wrong packet num 48879"}, {"Wrong packet num 2", "Wrong packet num 3"}}),
        &SessionCaseName);

    // The test is the session side first: it opens the plug-in's session and
    // sends the case's frames, then a packet out of sequence that makes a
    // session still open close at once; then it leaves, and a real softphone
    // connects.
    TEST_P(SessionSideJunkTest, PluginDropsItAndAnswersARealSoftphoneAfterwards)
    {
        const SessionCase& c = GetParam();
        fs::copy_file(MEDIA_BRIDGE, m_install.PluginDir() / "MediaBridge");
        StartHost({});
        {
            RawSessionSide side(SocketPath(), c_safetyLimit);
            boost::optional<std::uint32_t> session;
            if (c.beforeAnswer)
            {
                const auto connect = side.NextPacket();
                ASSERT_TRUE(connect);
                ASSERT_EQ(std::uint16_t(StlCmd::cmdConnect), connect->m_cmd);
                session = connect->m_sessionId;
                ASSERT_TRUE(side.Send(c.frames(*session)));
                ASSERT_TRUE(side.Send({R::Packet(c_src, *session, 0, StlCmd::cmdConnected)}));
            }
            else
            {
                session = side.AcceptSession();
                ASSERT_TRUE(session);
                ASSERT_TRUE(side.Send(c.frames(*session)));
            }
            if (c.awaited)
            {
                auto p = side.NextPacket();
                while (p && p->m_cmd != *c.awaited)
                    p = side.NextPacket();
                ASSERT_TRUE(p) << "no " << SessTranspLayer::StlCmdName(*c.awaited) << " from the plug-in";
            }
            ASSERT_TRUE(side.Send({R::Packet(c_src, *session, c_kickNum, StlCmd::cmdPong)}));
        }
        PhoneGetsEveryAnswer();
        CloseHost();

        const std::string log = PluginLog();
        if (c.firstClose != nullptr)
        {
            EXPECT_EQ(c.firstClose, FirstClose(log));
        }
        for (const std::string& text : c.logged)
            EXPECT_THAT(log, HasSubstr(text));
        for (const std::string& text : c.notLogged)
            EXPECT_THAT(log, Not(HasSubstr(text)));
    }

    // ---- the client damages the frames toward the plug-in ----

    struct ClientFault
    {
        const char* name;
        std::vector<std::string> hostArgs;
        // The client's line that shows the fault was applied.
        const char* faultLine;
        // The cause the plug-in's session closes with; none: no session closes
        // but for the media bridge side.
        const char* close;
        std::vector<std::string> logged;
        // Requests in flight at most.
        std::size_t window;
    };

    std::string ClientFaultName(const testing::TestParamInfo<ClientFault>& param)
    {
        return param.param.name;
    }

    class ClientFaultTest : public HostileTest, public testing::WithParamInterface<ClientFault>
    {
    };

    // The first frame is the session's connect answer; requests follow.
    INSTANTIATE_TEST_SUITE_P(
        Faults, ClientFaultTest,
        testing::Values(ClientFault{"SplitEveryThird", {"--split", "3"}, "fault split ", nullptr, {}, 4},
                        ClientFault{"MergeEveryThird", {"--merge", "3"}, "fault merge", nullptr, {}, 4},
                        // The first request, a whole packet: the next one is out of sequence.
                        ClientFault{"NullDataOnce",
                                    {"--null-data", "2", "--once"},
                                    "deliver-null ",
                                    "dcWrongHeader",
                                    {"ICADataArrival, null data with length "},
                                    4},
                        ClientFault{"CorruptOnceSplitEverySecond",
                                    {"--corrupt", "6", "--once", "--split", "2"},
                                    "fault corrupt ",
                                    "dcBadPacket",
                                    {},
                                    4}),
        &ClientFaultName);

    TEST_P(ClientFaultTest, PluginKeepsTheClientUpAndAnswersEveryRequest)
    {
        const ClientFault& c = GetParam();
        fs::copy_file(MEDIA_BRIDGE, m_install.PluginDir() / "MediaBridge");
        StartHost(c.hostArgs);
        const std::vector<std::string> phone = PhoneGetsEveryAnswer(c.window);
        // A fault that loses a packet costs the session it hit.
        if (c.close != nullptr)
        {
            EXPECT_THAT(phone, Contains("session 2 up"));
        }
        CloseHost();
        EXPECT_THAT(m_host->Lines(), Contains(HasSubstr(c.faultLine)));

        const std::string log = PluginLog();
        EXPECT_EQ(c.close != nullptr ? c.close : "", FirstClose(log));
        for (const std::string& text : c.logged)
            EXPECT_THAT(log, HasSubstr(text));
    }

    // ---- the media bridge breaks the segment ----

    struct BridgeCase
    {
        // The case of helper/HostileBridge.cpp.
        const char* name;
        // What the plug-in's shared-memory side reports.
        const char* fault;
        // The media bridge side's state as the relay logs it.
        const char* state;
    };

    std::string BridgeCaseName(const testing::TestParamInfo<BridgeCase>& param)
    {
        std::string name;
        bool upper = true;
        for (const char ch : std::string(param.param.name))
        {
            if (ch == '-')
            {
                upper = true;
                continue;
            }
            name.push_back(upper ? char(std::toupper(ch)) : ch);
            upper = false;
        }
        return name;
    }

    class HostileBridgeTest : public HostileTest, public testing::WithParamInterface<BridgeCase>
    {
    };

    // Ring sizes are 65536 in the plug-in's mode.
    INSTANTIATE_TEST_SUITE_P(
        Segments, HostileBridgeTest,
        testing::Values(BridgeCase{"ring-b-write-at-size", "ring B write offset 65536 ", "FatalError"},
                        BridgeCase{"ring-b-write-all-ones", "ring B write offset 4294967295 ", "FatalError"},
                        BridgeCase{"ring-a-read-at-size", "ring A read offset 65536 ", "FatalError"},
                        BridgeCase{"ring-a-read-int-min", "ring A read offset 2147483648 ", "FatalError"},
                        BridgeCase{"ring-a-write-all-ones", "ring A write offset 4294967295 ", "FatalError"},
                        BridgeCase{"ring-b-read-int-max", "ring B read offset 2147483647 ", "FatalError"},
                        BridgeCase{"sizes-forged", "ring B write offset 70000 ", "FatalError"},
                        BridgeCase{"link-state-junk", "Disc by header value", "Disconnected"}),
        &BridgeCaseName);

    // The first media bridge breaks the segment once the plug-in polls it;
    // the plug-in takes that as the media bridge's drop, starts the next one
    // (the stand-in) from its budget, and the requests are answered there.
    TEST_P(HostileBridgeTest, PluginTakesItAsADropAndTheNextMediaBridgeAnswers)
    {
        const BridgeCase& c = GetParam();
        fs::copy_file(HOSTILE_BRIDGE, m_install.PluginDir() / "MediaBridge");
        fs::copy_file(MEDIA_BRIDGE, m_install.PluginDir() / "MediaBridge.stand-in");
        ScopedTempDir::WriteFile(m_install.PluginDir() / "hostile-bridge.case", std::string(c.name) + "\n");
        StartHost({});
        EXPECT_THAT(PhoneGetsEveryAnswer(), Contains("session 2 up"));
        CloseHost();

        const std::string name = c.name;
        EXPECT_THAT(m_host->Lines(), Contains("hostile-bridge " + name + " wrote"));
        EXPECT_THAT(m_host->Lines(), Contains("hostile-bridge " + name + " dropped"));
        // The later starts became the stand-in.
        const size_t starts = RelayEndToEnd::StartedPids(m_install.PluginDir() / "hostile-bridge.starts").size();
        EXPECT_LE(2u, starts);
        EXPECT_EQ(starts - 1, RelayEndToEnd::StartedPids(m_install.PluginDir() / "media-bridge.starts").size());

        const std::string log = PluginLog();
        EXPECT_THAT(log, HasSubstr(c.fault));
        // The first drop, from a full budget; on a loaded machine a peer
        // time-out of the stand-in may take another.
        EXPECT_THAT(log, HasSubstr(std::string("OnStateChanged, TcpServer: ") + c.state + " RestartLimit: 3"));
        EXPECT_LE(1u, Count(log, "On Disc from client (MediaBrige) side. Restart: true"));
        EXPECT_LE(2u, Count(log, "LaunchMediaExe: success"));
    }
}
