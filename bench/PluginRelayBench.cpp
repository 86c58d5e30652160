// The relay end to end as the client runs it: sim-ica-host loads Sonshim,
// which loads the Sonvale beside it; the plug-in starts the stand-in
// MediaBridge beside itself; the session side runs in this process (the
// session-transport adapter in server mode over the server-side channel
// transport, which reads sim-ica-host's socket every 50 ms) and speaks the
// control protocol as the requesting side.
//
// BM_RoundTrip: a DevVolume request of 64 B, 1 KiB or 16 KiB (the control
// packet's size) answered by the stand-in with the same DevVolume, at the
// client poll periods 1, 10 and 50 ms. Model bound 3 x 50 ms + n x P: the
// session side's read, the stand-in's and the plug-in's shared-memory polls,
// and one poll per channel write (n = the session packet's 1400-byte
// slices). frame_reads is the session side of sim-softphone (one frame a
// read, so an answer of n frames takes n reads); packet_reads joins the
// frames of one session packet into a read, as the model counts it.
//
// BM_OutboundBurst: the stand-in sends 480000 bytes of events at once; the
// bytes the channel takes per poll at P = 1 ms against the maximum write of
// 1400 B, beside the shared-memory bound (65535 B per 50 ms poll).
//
// BM_IdleResidentMemory: the resident memory of sim-ica-host with the
// plug-in and an idle session.
//
// Every wait has a safety limit that only turns a hang into an error; no
// process is left behind.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"
#include "Citrix/Plugin/PluginInstall.h"
#include "ESS/Exception.h"
#include "MbProtocol/MbProto.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "SessTranspLayer/StlPacket.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"
#include "VdiCommon/MbcAdapter.h"
#include "VdiCommon/VdiServer.h"
#include "common/FrameSocket.h"
#include "common/SocketChannelHandle.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "softphone/SessionSide.h"

namespace
{
    namespace fs = boost::filesystem;
    using Clock = std::chrono::steady_clock;
    using PluginTestSupport::PluginInstall;
    using RequesterProto = MbProtocol::MbProto<1, MediaBridgeControl::RequestList, MediaBridgeControl::RespList>;

    // Only turns a hang into an error.
    constexpr auto c_safetyLimit = std::chrono::seconds(60);
    // The session side's channel read, and both ends of the shared memory.
    constexpr double c_pollMs = 50;
    constexpr std::size_t c_maxWrite = 1400;
    // A poll moves at most one ring's size less one byte.
    constexpr double c_shmBytesPerPoll = 65535;
    constexpr std::size_t c_burstBytes = 480000;
    constexpr double c_memoryLimitMb = 20;

    enum class Reads
    {
        Frame,
        Packet,
    };

    std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at)
    {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
               std::uint32_t(bytes[at + 3]);
    }

    // The session side's channel over sim-ica-host's socket, a read taking
    // every frame that has arrived of one session packet. The client writes
    // a packet's slices as frames of their own, so a frame never holds the
    // end of one packet and the start of the next, and a read never hands
    // the session transport two packets (it takes one out of each read).
    class PacketReadHandle : public VdiCommon::IChannelHandle
    {
    public:
        PacketReadHandle(int fd, std::size_t buffLen) : m_socket(fd), m_buffLen(buffLen) {}

        std::size_t GetBuffLen() override { return m_buffLen; }

        ReadResult Read() override
        {
            m_socket.Flush();
            ReadResult res;
            std::vector<std::uint8_t> bytes;
            std::vector<std::uint8_t> frame;
            for (;;)
            {
                const auto status = m_socket.TryRead(frame);
                if (status == PlatformSim::FrameSocket::ReadStatus::Closed && bytes.empty())
                {
                    res.status = 1;
                    return res;
                }
                if (status != PlatformSim::FrameSocket::ReadStatus::Frame)
                    break;
                if (m_packetLeft == 0)
                    m_packetLeft = PacketBytes(frame);
                bytes.insert(bytes.end(), frame.begin(), frame.end());
                m_packetLeft -= std::min(m_packetLeft, frame.size());
                if (m_packetLeft == 0)
                    break;
            }
            if (!bytes.empty())
            {
                res.status = 0;
                res.data = Utils::ByteArray(bytes.data(), bytes.size());
            }
            return res;
        }

        VdiCommon::SendDataRes Write(Utils::ByteArray const& data) override
        {
            if (data.Size() > m_buffLen)
                return VdiCommon::SendDataRes::Failed;
            switch (m_socket.TryWrite(data.IsNull() ? nullptr : data.Data(), data.Size()))
            {
            case PlatformSim::FrameSocket::WriteStatus::Ok:
                return VdiCommon::SendDataRes::Ok;
            case PlatformSim::FrameSocket::WriteStatus::WouldBlock:
                return VdiCommon::SendDataRes::TryLater;
            case PlatformSim::FrameSocket::WriteStatus::Closed:
                break;
            }
            return VdiCommon::SendDataRes::Failed;
        }

    private:
        // The wire size of the packet that frame starts; a frame without the
        // packet magic stands alone.
        static std::size_t PacketBytes(const std::vector<std::uint8_t>& frame)
        {
            using SessTranspLayer::StlPacket;
            if (frame.size() < StlPacket::c_headerSize || BigEndian32(frame, 0) != StlPacket::c_magic)
                return frame.size();
            return StlPacket::c_headerSize + BigEndian32(frame, 20);
        }

        PlatformSim::FrameSocket m_socket;
        const std::size_t m_buffLen;
        std::size_t m_packetLeft = 0; // bytes of the current packet still to come
    };

    VdiCommon::CreateChannelFn ChannelMaker(const std::string& path, Reads reads)
    {
        if (reads == Reads::Frame)
            return PlatformSim::SocketChannelMaker(path, c_maxWrite);
        return [path](QmLogV2::Log&) -> std::unique_ptr<VdiCommon::IChannelHandle> {
            try
            {
                return std::make_unique<PacketReadHandle>(PlatformSim::ConnectUnix(path), c_maxWrite);
            }
            catch (const std::system_error&)
            {
                // Nobody listens yet: the next poll tries again.
                return nullptr;
            }
        };
    }

    struct SideFigures
    {
        unsigned sessionsUp = 0;
        unsigned sessionsDown = 0;
        std::size_t answers = 0;
        double lastRttMs = 0;
        std::size_t lastAnswerChars = 0;
        std::size_t burstBytes = 0;
        std::size_t otherPackets = 0;
        std::string protocolError;

        bool Broken() const { return sessionsDown != 0 || !protocolError.empty(); }
    };

    // What the session side's thread reports to the benchmark's thread.
    class SideState
    {
    public:
        template <class TChange>
        void Change(const TChange& change)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                change(m_figures);
            }
            m_changed.notify_all();
        }

        SideFigures Get() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_figures;
        }

        // False when the safety limit came first.
        template <class TPred>
        bool WaitFor(const TPred& pred)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_until(lock, Clock::now() + c_safetyLimit, [&] { return pred(m_figures); });
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        SideFigures m_figures; // guarded by m_mutex
    };

    // Lives on the phone's thread: the adapter in server mode over the
    // server-side channel transport, and the protocol object of the current
    // session.
    class SessionSide : private MediaBridgeControl::IMbcTranspEvents
    {
    public:
        SessionSide(iCore::MsgThread& thread, QmLogV2::Log& log, const VdiCommon::CreateChannelFn& maker,
                    SideState& state)
            : m_log(log), m_state(state)
        {
            auto createFn = [maker](const VdiCommon::LlEnvToCreate& ll) {
                VdiCommon::VdiServerEnv env{ll.thread, ll.log, ll.events,
                                            []() -> boost::optional<VdiCommon::VdiInfo> {
                                                return VdiCommon::VdiInfo{VdiCommon::VdiKind::Citrix, L"bench-session",
                                                                          L"bench-client"};
                                            },
                                            maker};
                return VdiCommon::CreateLowLevelTransport(env);
            };
            m_transport = VdiCommon::CreateTransport(
                VdiCommon::MbcAdapterEnv{thread, log, true, *this, createFn, boost::none, false});
        }

        // Ends the transport first: no callback runs from then on.
        ~SessionSide() override { m_transport.reset(); }

        SessionSide(const SessionSide&) = delete;
        SessionSide& operator=(const SessionSide&) = delete;

        void Send(const std::vector<std::uint8_t>& packet)
        {
            m_sentAt = Clock::now();
            m_transport->SendData(Utils::ByteArray(packet.data(), packet.size()));
        }

    private:
        void OnStateChanged() override
        {
            const bool connected = m_transport->GetState().state == MediaBridgeControl::TranspState::Connected;
            if (connected == m_connected)
                return;
            m_connected = connected;
            if (!connected)
                m_proto.reset();
            m_state.Change([connected](SideFigures& f) { ++(connected ? f.sessionsUp : f.sessionsDown); });
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            // A session's payloads may come before its state change.
            if (!m_proto)
                m_proto = std::make_unique<RequesterProto>(
                    false, m_log, [this](const Utils::ByteArray& bytes) { m_transport->SendData(bytes); },
                    [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
            try
            {
                m_proto->PutData(data);
            }
            catch (const ESS::Exception& e)
            {
                const std::string text = Utils::WstringToUtf8(e.Message());
                m_state.Change([&text](SideFigures& f) { f.protocolError = text; });
            }
        }

        bool OnPacket(const MbProtocol::Packet& packet)
        {
            const Clock::time_point now = Clock::now();
            if (const auto volume = packet.As<MediaBridgeControl::DevVolume>())
            {
                const double ms = std::chrono::duration<double, std::milli>(now - m_sentAt).count();
                const std::size_t chars = volume->m_deviceName.size();
                m_state.Change([ms, chars](SideFigures& f) {
                    ++f.answers;
                    f.lastRttMs = ms;
                    f.lastAnswerChars = chars;
                });
                return true;
            }
            const auto event = packet.As<MediaBridgeControl::ClientEvent>();
            if (event && event->m_sender == "burst" && event->m_data.size() == 2)
            {
                const std::size_t bytes = event->m_data[1].size();
                m_state.Change([bytes](SideFigures& f) { f.burstBytes += bytes; });
                return true;
            }
            m_state.Change([](SideFigures& f) { ++f.otherPackets; });
            return true;
        }

        QmLogV2::Log& m_log;
        SideState& m_state;
        bool m_connected = false;
        Clock::time_point m_sentAt;
        std::unique_ptr<RequesterProto> m_proto; // of the current session, once used
        // Last: destroyed first by the destructor's own reset.
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transport;
    };

    // The session side on a message thread of its own, driven from the
    // benchmark's thread.
    class Phone
    {
    public:
        Phone(const std::string& socketPath, Reads reads)
            : m_log(QmLogV2::RootNode(), "RelayBench", false, QmLogV2::ChildrenDetach::Forbidden),
              m_thread("Softphone", Platform::Thread::NormalPriority, true, 0)
        {
            const VdiCommon::CreateChannelFn maker = ChannelMaker(socketPath, reads);
            iCore::MsgThreadFnBlocked(
                m_thread, [&]() { m_side = std::make_unique<SessionSide>(m_thread, m_log, maker, m_state); });
        }

        ~Phone()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_side.reset(); });
        }

        Phone(const Phone&) = delete;
        Phone& operator=(const Phone&) = delete;

        bool WaitUp()
        {
            return m_state.WaitFor([](const SideFigures& f) { return f.sessionsUp != 0 || f.Broken(); }) &&
                   !m_state.Get().Broken();
        }

        // One request to its answer; false when the session broke or the
        // safety limit came first.
        bool RoundTrip(const std::vector<std::uint8_t>& request, double& ms)
        {
            const std::size_t before = m_state.Get().answers;
            iCore::MsgThreadFn(m_thread, [this, request]() { m_side->Send(request); });
            if (!m_state.WaitFor([before](const SideFigures& f) { return f.answers > before || f.Broken(); }))
                return false;
            const SideFigures f = m_state.Get();
            ms = f.lastRttMs;
            return f.answers > before && !f.Broken();
        }

        bool WaitBurst(std::size_t bytes)
        {
            return m_state.WaitFor([bytes](const SideFigures& f) { return f.burstBytes >= bytes || f.Broken(); }) &&
                   m_state.Get().burstBytes == bytes;
        }

        SideFigures Figures() const { return m_state.Get(); }

    private:
        QmLogV2::Log m_log;
        SideState m_state;
        iCore::MsgThread m_thread;
        std::unique_ptr<SessionSide> m_side; // made, used and destroyed on m_thread
    };

    struct VolumeRequest
    {
        std::vector<std::uint8_t> packet;
        std::size_t nameChars = 0;
    };

    // A DevVolume request whose control packet is bytes long (or the longest
    // below it when no name length gives that size exactly).
    VolumeRequest MakeVolumeRequest(std::size_t bytes)
    {
        QmLogV2::Log log(QmLogV2::RootNode(), "RelayBenchSizing", false, QmLogV2::ChildrenDetach::Forbidden);
        std::vector<std::uint8_t> packet;
        RequesterProto proto(
            false, log, [&packet](const Utils::ByteArray& b) { packet.assign(b.Data(), b.Data() + b.Size()); },
            [](const MbProtocol::Packet&) { return true; });
        auto build = [&](long chars) {
            MediaBridgeControl::DevVolume volume;
            volume.m_deviceType = 0;
            volume.m_deviceName.assign(std::size_t(chars), L'v');
            volume.m_deviceVolume = 0.5f;
            proto.Send(0, 0, volume);
            return long(packet.size());
        };
        const long want = long(bytes);
        long chars = 0;
        long size = build(chars);
        if (size > want)
            throw std::invalid_argument("a DevVolume request is longer than " + std::to_string(bytes) + " bytes");
        // The name's length header grows at some lengths: a few steps settle it.
        for (int step = 0; step < 8 && size != want; ++step)
        {
            chars = std::max(0L, chars + want - size);
            size = build(chars);
        }
        while (size > want)
            size = build(--chars);
        return VolumeRequest{packet, std::size_t(chars)};
    }

    std::size_t WritesPerPacket(std::size_t controlBytes)
    {
        const std::size_t wire = controlBytes + SessTranspLayer::StlPacket::c_headerSize;
        return (wire + c_maxWrite - 1) / c_maxWrite;
    }

    // The stand-in's pids, from its start lines.
    std::vector<pid_t> StandInPids(const fs::path& dir)
    {
        std::vector<pid_t> pids;
        std::ifstream in((dir / "media-bridge.starts").string());
        for (std::string line; std::getline(in, line);)
        {
            if (line.rfind("pid=", 0) == 0)
                pids.push_back(pid_t(std::stol(line.substr(4))));
        }
        return pids;
    }

    // The plug-in installed beside Sonshim and the stand-in, loaded by
    // sim-ica-host. A stand-in ends by itself once the segment says the
    // plug-in is gone; it is not our child, so it is watched by pid and
    // killed if it outlives the safety limit.
    class Relay
    {
    public:
        Relay(unsigned periodMs, const std::string& behaviour, const std::vector<std::string>& hostOptions = {})
            : m_install("")
        {
            // Without the marker: beside Sonshim it would turn on the loader's
            // own log, a fixed path in /tmp.
            fs::remove(m_install.PluginDir() / "debug.mode");
            fs::copy_file(SONSHIM, m_install.PluginDir() / "libSonshim.so");
            fs::copy_file(MEDIA_BRIDGE, m_install.PluginDir() / "MediaBridge");
            if (!behaviour.empty())
                ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.behaviour", behaviour + "\n");
            std::vector<std::string> args{"--driver",    (m_install.PluginDir() / "libSonshim.so").string(),
                                          "--socket",    SocketPath(),
                                          "--period",    std::to_string(periodMs),
                                          "--max-write", std::to_string(c_maxWrite)};
            args.insert(args.end(), hostOptions.begin(), hostOptions.end());
            m_host = std::make_unique<ChildProgram>(SIM_ICA_HOST, args, m_install.Env(), c_safetyLimit);
            m_ready = m_host->WaitFor("ready");
        }

        ~Relay() { End(); }

        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;

        // sim-ica-host has loaded and opened the plug-in and listens.
        bool Ready() const { return m_ready; }
        std::string SocketPath() const { return (m_install.PluginDir() / "ica.sock").string(); }
        pid_t HostPid() const { return m_host->Pid(); }

        // Closes the driver and waits for sim-ica-host and the stand-ins;
        // sim-ica-host's exit code (-1 when it had to be killed).
        int End()
        {
            if (m_ended)
                return m_exitCode;
            m_ended = true;
            m_host->CloseInput();
            m_exitCode = m_host->Wait();
            for (const pid_t pid : StandInPids(m_install.PluginDir()))
            {
                const Clock::time_point deadline = Clock::now() + c_safetyLimit;
                while (::kill(pid, 0) == 0 && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ::kill(pid, SIGKILL);
            }
            return m_exitCode;
        }

        // sim-ica-host's output lines so far.
        std::vector<std::string> HostLines() const { return m_host->Lines(); }

    private:
        PluginInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        bool m_ready = false;
        bool m_ended = false;
        int m_exitCode = -1;
    };

    std::size_t CountErrorLines(const std::vector<std::string>& lines)
    {
        return std::size_t(
            std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error ", 0) == 0; }));
    }

    // deliverAtPoll: sim-ica-host holds each frame for its next poll, so
    // the model gains a P.
    void BM_RoundTrip(benchmark::State& state, Reads reads, bool deliverAtPoll)
    {
        const std::size_t bytes = std::size_t(state.range(0));
        const unsigned periodMs = unsigned(state.range(1));
        const VolumeRequest volume = MakeVolumeRequest(bytes);
        const std::vector<std::uint8_t>& request = volume.packet;
        const std::size_t writes = WritesPerPacket(request.size());
        const double boundMs = 3 * c_pollMs + double(writes * periodMs);

        Relay relay(periodMs, "",
                    deliverAtPoll ? std::vector<std::string>{"--deliver-at-poll"} : std::vector<std::string>{});
        if (!relay.Ready())
        {
            state.SkipWithError("sim-ica-host did not get ready");
            return;
        }
        Phone phone(relay.SocketPath(), reads);
        if (!phone.WaitUp())
        {
            state.SkipWithError("no session");
            return;
        }
        // The first answers wait for the stand-in's start.
        double ms = 0;
        for (int i = 0; i < 2; ++i)
        {
            if (!phone.RoundTrip(request, ms))
            {
                state.SkipWithError("no answer before the runs");
                return;
            }
        }
        // A pause of 0 to 50 ms before each request, off the clock, so that
        // the requests meet the three 50 ms polls at every phase.
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> pauseUs(0, 50000);
        std::vector<double> rtts;
        for (auto _ : state)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            if (!phone.RoundTrip(request, ms))
            {
                state.SkipWithError("an answer was lost or the session broke");
                break;
            }
            rtts.push_back(ms);
            state.SetIterationTime(ms / 1000);
        }
        const SideFigures figures = phone.Figures();
        if (figures.otherPackets != 0 || figures.lastAnswerChars != volume.nameChars)
            state.SkipWithError("the session side got packets other than the answers");
        const double p99 = PlatformSim::Percentile(rtts, 0.99);
        state.counters["bytes"] = double(request.size());
        state.counters["writes"] = double(writes);
        state.counters["p50_ms"] = PlatformSim::Percentile(rtts, 0.50);
        state.counters["p99_ms"] = p99;
        state.counters["bound_ms"] = boundMs;
        state.counters["p99_per_bound"] = p99 / boundMs;
    }
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads, Reads::Frame, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{64, 1024}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // An answer of 12 frames takes 12 reads of 50 ms here: fewer runs.
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads, Reads::Frame, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{16384}, {1, 10, 50}})
        ->Iterations(40)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    BENCHMARK_CAPTURE(BM_RoundTrip, packet_reads, Reads::Packet, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{16384}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // The cost of a client that delivers at its poll only.
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads_deliver_at_poll, Reads::Frame, true)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{64}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // The writes of a stretch of polls, from sim-ica-host's lines.
    struct WriteRun
    {
        unsigned firstPoll = 0;
        unsigned endPoll = 0; // one past the last
        std::size_t bytes = 0;
        std::size_t writes = 0;
        bool data = false; // a write longer than a bare session header
    };

    // The driver writes one packet a poll at most, and a line "poll S at N"
    // comes only when the status changes, after that poll's write line. So
    // the writes from the one before "poll 0 at N" up to the next poll line
    // (of another status, at M) are those of polls N to M - 1.
    std::vector<WriteRun> WriteRuns(const std::vector<std::string>& lines)
    {
        std::vector<WriteRun> runs;
        WriteRun current;
        bool inRun = false;
        for (const std::string& line : lines)
        {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "write")
            {
                std::size_t length = 0;
                std::string status;
                in >> length >> status;
                if (status != "status")
                    continue;
                current.bytes += length;
                ++current.writes;
                current.data = current.data || length > SessTranspLayer::StlPacket::c_headerSize;
                continue;
            }
            if (word != "poll")
                continue;
            int status = -1;
            std::string at;
            unsigned poll = 0;
            in >> status >> at >> poll;
            if (inRun)
            {
                current.endPoll = poll;
                runs.push_back(current);
            }
            inRun = status == 0;
            if (inRun)
            {
                // Keeps the write of poll N, counted already.
                current.firstPoll = poll;
                continue;
            }
            current = WriteRun();
        }
        return runs;
    }

    void BM_OutboundBurst(benchmark::State& state)
    {
        const unsigned periodMs = 1;
        double bytesSum = 0;
        double pollsSum = 0;
        double errors = 0;
        for (auto _ : state)
        {
            Relay relay(periodMs, "burst " + std::to_string(c_burstBytes));
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            SideFigures figures;
            {
                Phone phone(relay.SocketPath(), Reads::Packet);
                if (!phone.WaitUp() || !phone.WaitBurst(c_burstBytes))
                {
                    state.SkipWithError("the burst did not arrive whole");
                    break;
                }
                figures = phone.Figures();
            }
            const int exitCode = relay.End();
            const std::vector<std::string> lines = relay.HostLines();
            // One session from start to end, nothing the host calls an error.
            errors += double(figures.sessionsUp - 1 + figures.sessionsDown) + double(CountErrorLines(lines)) +
                      (exitCode == 0 ? 0 : 1);

            const std::vector<WriteRun> runs = WriteRuns(lines);
            const auto first = std::find_if(runs.begin(), runs.end(), [](const WriteRun& r) { return r.data; });
            const auto last = std::find_if(runs.rbegin(), runs.rend(), [](const WriteRun& r) { return r.data; });
            if (first == runs.end())
            {
                state.SkipWithError("no data written");
                break;
            }
            std::size_t bytes = 0;
            bool consistent = true;
            for (auto run = first; run != last.base(); ++run)
            {
                bytes += run->bytes;
                consistent = consistent && run->writes == run->endPoll - run->firstPoll;
            }
            if (!consistent)
            {
                state.SkipWithError("sim-ica-host's write and poll lines do not add up");
                break;
            }
            const unsigned polls = last->endPoll - first->firstPoll;
            bytesSum += double(bytes);
            pollsSum += double(polls);
            state.SetIterationTime(double(polls) * periodMs / 1000);
        }
        const double perPoll = pollsSum > 0 ? bytesSum / pollsSum : 0;
        state.counters["bytes_per_poll"] = perPoll;
        state.counters["per_max_write"] = perPoll / double(c_maxWrite);
        state.counters["shm_bound_per_poll"] = c_shmBytesPerPoll * periodMs / c_pollMs;
        state.counters["session_errors"] = errors;
    }
    BENCHMARK(BM_OutboundBurst)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

    struct ResidentKb
    {
        long total = 0;
        // What sim-ica-host maps by itself: its executable, the loader, the C
        // and C++ runtimes, the main thread's stack and the kernel's pages.
        long host = 0;
        // libSonvale.so's own mappings.
        long sonvale = 0;
    };

    ResidentKb ReadResident(pid_t pid)
    {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string exe = fs::read_symlink(proc + "/exe").string();
        auto hostOwn = [&exe](const std::string& path) {
            static const char* const c_runtime[] = {"ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so"};
            if (path == exe || path == "[stack]" || path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]")
                return true;
            const std::string name = fs::path(path).filename().string();
            return std::any_of(std::begin(c_runtime), std::end(c_runtime),
                               [&name](const char* lib) { return name.rfind(lib, 0) == 0; });
        };
        ResidentKb kb;
        std::ifstream in(proc + "/smaps");
        std::string path;
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream fields(line);
            std::string first;
            fields >> first;
            if (first.find('-') != std::string::npos && first.back() != ':')
            {
                // "address perms offset dev inode [path]"
                std::string skip;
                fields >> skip >> skip >> skip >> skip;
                // Anonymous mappings have none.
                path.clear();
                std::getline(fields >> std::ws, path);
                continue;
            }
            if (first != "Rss:")
                continue;
            long size = 0;
            fields >> size;
            kb.total += size;
            if (hostOwn(path))
                kb.host += size;
            if (fs::path(path).filename() == "libSonvale.so")
                kb.sonvale += size;
        }
        return kb;
    }

    // The plug-in's share is an upper bound: every mapping a bare
    // sim-ica-host would not have counts, the heap and the anonymous memory
    // whole (sim-ica-host's own allocations are a few kilobytes), and so do
    // the pages of the libraries that sim-ica-host is linked with too (Qt,
    // Boost) but touches only when the plug-in uses them. Read from
    // /proc/<pid>/smaps after a session is up, the stand-in attached and a
    // second of idling.
    void BM_IdleResidentMemory(benchmark::State& state)
    {
        ResidentKb kb;
        for (auto _ : state)
        {
            Relay relay(10, "");
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            Phone phone(relay.SocketPath(), Reads::Packet);
            double ms = 0;
            const std::vector<std::uint8_t> request = MakeVolumeRequest(64).packet;
            if (!phone.WaitUp() || !phone.RoundTrip(request, ms) || !phone.RoundTrip(request, ms))
            {
                state.SkipWithError("no session");
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kb = ReadResident(relay.HostPid());
        }
        constexpr double c_kbPerMb = 1024;
        state.counters["vmrss_mb"] = double(kb.total) / c_kbPerMb;
        state.counters["plugin_mb"] = double(kb.total - kb.host) / c_kbPerMb;
        state.counters["sonvale_lib_mb"] = double(kb.sonvale) / c_kbPerMb;
        state.counters["limit_mb"] = c_memoryLimitMb;
    }
    BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

    // The session side needs the framework as a program has it: the
    // executable's name, the deferred initialisers and the process-wide
    // configuration (the adapter reads its raw keys). No log output.
    void SetUpProcess(int argc, char** argv, const std::string& configDir)
    {
        Utils::ExeName::Init(argc, argv, "{", "}");
        Utils::DelayInitHost::Inst().DoInit();
        QmLogV2::DeleteDefaultTmpFile();
        QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("mem-store"); });
        AppUtils::AppConfigParams params;
        params.m_dirPath = configDir;
        AppUtils::AppConfigInstanceSet(params);
    }
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A peer that went away must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    const ScopedTempDir configDir;
    SetUpProcess(argc, argv, configDir.Path().string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
