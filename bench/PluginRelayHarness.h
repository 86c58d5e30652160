#pragma once

// The relay end to end for the relay benchmark: the plug-in installed beside
// Sonshim and the stand-in MediaBridge and loaded by sim-ica-host (Relay),
// and the session side in this process on a message thread of its own
// (Phone), with the control requests it sends.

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

namespace RelayBench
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

    enum class Reads
    {
        Frame,
        Packet,
    };

    inline std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at)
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

    inline VdiCommon::CreateChannelFn ChannelMaker(const std::string& path, Reads reads)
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
    inline VolumeRequest MakeVolumeRequest(std::size_t bytes)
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

    inline std::size_t WritesPerPacket(std::size_t controlBytes)
    {
        const std::size_t wire = controlBytes + SessTranspLayer::StlPacket::c_headerSize;
        return (wire + c_maxWrite - 1) / c_maxWrite;
    }

    // The stand-in's pids, from its start lines.
    inline std::vector<pid_t> StandInPids(const fs::path& dir)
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

        // sim-ica-host's output lines so far (the stand-ins' among them).
        std::vector<std::string> HostLines() const { return m_host->Lines(); }
        // False when sim-ica-host's output ended without the line.
        bool WaitForHostLine(const std::string& line) { return m_host->WaitFor(line); }
        // sim-ica-host's own peak resident memory in KiB once it has ended; -1 before.
        long HostPeakKb() const { return PluginTestSupport::HostPeakMemoryKb(m_host->Lines()); }

        // The plug-in's log so far, decoded as far as it goes.
        std::string PluginLog() const
        {
            std::string error;
            return m_install.DecodedLogText(error);
        }

        // A stand-in of the "late-attach" behaviour attaches from now on.
        void LetAttach() const { ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", ""); }

    private:
        PluginInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        bool m_ready = false;
        bool m_ended = false;
        int m_exitCode = -1;
    };

    inline std::size_t CountErrorLines(const std::vector<std::string>& lines)
    {
        return std::size_t(
            std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error ", 0) == 0; }));
    }

    // The session side needs the framework as a program has it: the
    // executable's name, the deferred initialisers and the process-wide
    // configuration (the adapter reads its raw keys). No log output.
    inline void SetUpProcess(int argc, char** argv, const std::string& configDir)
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
