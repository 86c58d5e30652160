#include "media-bridge/MediaBridge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/LogLevel.h"
#include "QmLogV2/Tag.h"
#include "Utils/Text/StringConv.h"
#include "common/Args.h"
#include "common/LargestPacket.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimerEx.h"

namespace PlatformSim
{
    namespace
    {
        // The plug-in's mode; the stand-in has no application set-up to ask.
        MediaBridgeControl::ShMemArg Arg(const std::string& segment)
        {
            MediaBridgeControl::ShMemArg arg;
            arg.name = segment;
            arg.buff = 65536;
            arg.chunks = 4;
            return arg;
        }

        std::size_t Count(const std::string& text)
        {
            return ParseNumber(text, 0, std::numeric_limits<unsigned long>::max(), NumberSyntax{10, "bad count "});
        }
    }

    void MediaBridgeLine(const std::string& text)
    {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    MediaBridgeBehaviour MediaBridgeBehaviour::Parse(const std::string& text)
    {
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::size_t blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        MediaBridgeBehaviour res;
        if ((word == "echo" || word.empty()) && rest.empty())
            res.m_kind = Echo;
        else if (word == "exit-after")
            res = MediaBridgeBehaviour{ExitAfter, Count(rest)};
        else if (word == "disconnect" && rest.empty())
            res.m_kind = Disconnect;
        else if (word == "never-attach")
        {
            res.m_kind = NeverAttach;
            if (!rest.empty())
            {
                res.m_count = Count(rest);
                if (res.m_count == 0)
                    throw std::invalid_argument("never-attach count out of range: '" + line + "'");
            }
        }
        else if (word == "stop-ticking" && rest.empty())
            res.m_kind = StopTicking;
        else if (word == "burst")
            res = MediaBridgeBehaviour{Burst, Count(rest)};
        else if (word == "flood")
        {
            const std::size_t blank2 = rest.find(' ');
            if (blank2 == std::string::npos)
                throw std::invalid_argument("flood takes bytes, a period and maybe a count: '" + line + "'");
            const std::size_t blank3 = rest.find(' ', blank2 + 1);
            const std::string period = rest.substr(blank2 + 1, blank3 - (blank2 + 1));
            res = MediaBridgeBehaviour{Flood, Count(rest.substr(0, blank2)), Count(period)};
            if (blank3 != std::string::npos)
            {
                res.m_stopAfter = Count(rest.substr(blank3 + 1));
                if (res.m_stopAfter == 0)
                    throw std::invalid_argument("flood count out of range: '" + line + "'");
            }
            if (res.m_periodMs == 0 || res.m_periodMs > 3600000)
                throw std::invalid_argument("flood period out of range: '" + line + "'");
        }
        else if (word == "largest-answer" && rest.empty())
            res.m_kind = LargestAnswer;
        else if (word == "late-attach" && rest.empty())
            res.m_kind = LateAttach;
        else
            throw std::invalid_argument("unknown behaviour '" + line + "'");
        return res;
    }

    namespace
    {
        // The shared-memory transport in client mode with every block it
        // carries recorded. The stand-in never asks its client to disconnect,
        // so a Disconnect means the client ends the link over bad bytes; what
        // follows is the transport's to do.
        class RecordingTransp : public MediaBridgeControl::IMbcTransp, private MediaBridgeControl::IMbcTranspEvents
        {
        public:
            RecordingTransp(const MediaBridgeControl::MbcTranspCtorParams& params, const std::string& segment,
                            PayloadRecord& payloads, const std::function<void()>& onDisconnect, int peerTimeoutMs)
                : m_events(params.events), m_payloads(payloads), m_onDisconnect(onDisconnect),
                  m_transp(params.log, Arg(segment), static_cast<MediaBridgeControl::IMbcTranspEvents&>(*this), false,
                           peerTimeoutMs)
            {
            }

            void SendData(const Utils::ByteArray& data) override
            {
                m_payloads.Out(data);
                m_transp.SendData(data);
            }

            MediaBridgeControl::MbcTranspState GetState() const override { return m_transp.GetState(); }

            void Disconnect(bool restart) override
            {
                m_onDisconnect();
                m_transp.Disconnect(restart);
            }

        private:
            void OnStateChanged() override { m_events.OnStateChanged(); }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                m_payloads.In(data);
                m_events.OnRecvData(data);
            }

            MediaBridgeControl::IMbcTranspEvents& m_events;
            PayloadRecord& m_payloads;
            const std::function<void()> m_onDisconnect;
            MediaBridgeControl::ShMemTransp m_transp; // last: its events reach the members above
        };
    }

    MediaBridge::MediaBridge(iCore::MsgThread& thread, QmLogV2::Log& log, const std::string& segment,
                             const MediaBridgeBehaviour& behaviour, PayloadRecord& payloads, const EndFn& endFn,
                             int peerTimeoutMs)
        : m_thread(thread), m_log(log, "MediaBridge", false, QmLogV2::ChildrenDetach::Forbidden),
          m_behaviour(behaviour), m_payloads(payloads), m_endFn(endFn)
    {
        if (m_behaviour.m_kind == MediaBridgeBehaviour::NeverAttach)
        {
            MediaBridgeLine("not attaching");
            End(c_exitLinkDown);
            return;
        }
        if (m_behaviour.m_kind == MediaBridgeBehaviour::LargestAnswer)
        {
            // Made before the attach, and the client's records of a packet's
            // whole text left out: either would hold this thread past the
            // plug-in's peer time-out when the packet is sent.
            m_largest = std::make_unique<MediaBridgeControl::ClientEvent>(
                LargestRecord<MediaBridgeControl::ClientEvent>([](std::size_t size) {
                    MediaBridgeControl::ClientEvent event;
                    event.m_sender = c_largestSender;
                    event.m_type = MediaBridgeControl::ClientEventType::DtmfDetected;
                    event.m_data = {std::string(size, 'L')};
                    return event;
                }));
            m_log.SetLevel(QmLogV2::LevelToMask(static_cast<QmLogV2::LogLevel>(QmLogV2::KnownLogLevel::Info)), true);
        }
        m_client = MediaBridgeControl::CreateClient(
            m_log, *this, nullptr,
            [this, segment, peerTimeoutMs](const MediaBridgeControl::MbcTranspCtorParams& params) {
                return std::make_unique<RecordingTransp>(params, segment, m_payloads, [this]() { OnProtocolError(); },
                                                         peerTimeoutMs);
            });
    }

    MediaBridge::~MediaBridge() = default;

    void MediaBridge::OnStateChanged()
    {
        const MediaBridgeControl::MbcTranspState state = m_client->GetState();
        MediaBridgeLine("state " + Utils::WstringToUtf8(state.ToString()));
        if (state.state == MediaBridgeControl::TranspState::Connected)
        {
            m_wasConnected = true;
            switch (m_behaviour.m_kind)
            {
            case MediaBridgeBehaviour::StopTicking:
                StopTicking();
                break;
            case MediaBridgeBehaviour::Burst:
                SendBurst();
                break;
            case MediaBridgeBehaviour::Flood:
                m_floodTimer = std::make_unique<iCore::MsgTimerEx>(m_thread);
                m_floodTimer->Start([this]() { SendFloodEvent(); }, int(m_behaviour.m_periodMs), true);
                break;
            default:
                break;
            }
            return;
        }
        End(m_protocolError ? c_exitProtocolError : m_wasConnected ? c_exitLinkDown : c_exitAttachFailed);
    }

    void MediaBridge::OnStreamStartData(const MediaBridgeControl::StreamStartData&)
    {
        Refuse<MediaBridgeControl::StreamStartData>();
    }

    void MediaBridge::OnStreamStopData(const MediaBridgeControl::StreamStopData&)
    {
        Refuse<MediaBridgeControl::StreamStopData>();
    }

    void MediaBridge::OnGlobalState(const MediaBridgeControl::GlobalState&)
    {
        Refuse<MediaBridgeControl::GlobalState>();
    }

    void MediaBridge::OnDtmfData(const MediaBridgeControl::DtmfData&)
    {
        Refuse<MediaBridgeControl::DtmfData>();
    }

    void MediaBridge::OnDtmfPlayer(const MediaBridgeControl::DtmfPlayer&)
    {
        Refuse<MediaBridgeControl::DtmfPlayer>();
    }

    void MediaBridge::OnDtmfDetector(const MediaBridgeControl::DtmfDetector&)
    {
        Refuse<MediaBridgeControl::DtmfDetector>();
    }

    void MediaBridge::OnSetAudioDeviceRequest(const MediaBridgeControl::SetAudioDeviceRequest&)
    {
        Refuse<MediaBridgeControl::SetAudioDeviceRequest>();
    }

    void MediaBridge::OnSetSpkDigitalLevel(const MediaBridgeControl::SetSpkDigitalLevel&)
    {
        Refuse<MediaBridgeControl::SetSpkDigitalLevel>();
    }

    void MediaBridge::OnSetMicDigitalLevel(const MediaBridgeControl::SetMicDigitalLevel&)
    {
        Refuse<MediaBridgeControl::SetMicDigitalLevel>();
    }

    void MediaBridge::OnDevVolume(const MediaBridgeControl::DevVolume& volume)
    {
        m_client->SendPlatformDevLevelChaned(volume);
        Answered();
    }

    void MediaBridge::OnMicLevelTrackingEnable(const MediaBridgeControl::MicLevelTrackingEnable&)
    {
        Refuse<MediaBridgeControl::MicLevelTrackingEnable>();
    }

    void MediaBridge::OnAgcCtrl(const MediaBridgeControl::AgcCtrl&)
    {
        Refuse<MediaBridgeControl::AgcCtrl>();
    }

    void MediaBridge::OnTestAudioDev(const MediaBridgeControl::TestAudioDev&)
    {
        Refuse<MediaBridgeControl::TestAudioDev>();
    }

    void MediaBridge::OnSpkMp3Binary(const MediaBridgeControl::SpkMp3Binary&)
    {
        if (m_largest)
            m_client->SendEvent(*m_largest);
        Refuse<MediaBridgeControl::SpkMp3Binary>();
    }

    void MediaBridge::Answered()
    {
        ++m_answered;
        if (m_behaviour.m_kind == MediaBridgeBehaviour::Disconnect && m_answered == 1)
        {
            // Only now: a server still waiting for the attach would never see it.
            iCore::MsgThreadFn(m_thread, [this]() {
                m_client.reset();
                MediaBridgeLine("transport destroyed");
                // Runs after whatever the destruction queued here.
                iCore::MsgThreadFn(m_thread, []() { MediaBridgeLine("staying"); });
            });
        }
        if (m_behaviour.m_kind == MediaBridgeBehaviour::ExitAfter && m_answered == m_behaviour.m_count)
        {
            // The answer is in the ring already (it had room); nothing detaches.
            MediaBridgeLine("exit 0");
            ::_exit(0);
        }
    }

    void MediaBridge::OnProtocolError()
    {
        if (m_ending || m_protocolError)
            return;
        m_protocolError = true;
        MediaBridgeLine("protocol error");
    }

    void MediaBridge::SendBurst()
    {
        std::size_t sent = 0;
        for (std::size_t index = 0; sent < m_behaviour.m_count; ++index)
        {
            const std::size_t size = std::min(c_burstPieceBytes, m_behaviour.m_count - sent);
            MediaBridgeControl::ClientEvent event;
            event.m_sender = c_burstSender;
            event.m_type = MediaBridgeControl::ClientEventType::DtmfDetected;
            event.m_data = {std::to_string(index), std::string(size, static_cast<char>('a' + index % 26))};
            m_client->SendEvent(event);
            sent += size;
        }
    }

    void MediaBridge::SendFloodEvent()
    {
        if (m_ending || !m_client)
            return;
        MediaBridgeControl::ClientEvent event;
        event.m_sender = c_burstSender;
        event.m_type = MediaBridgeControl::ClientEventType::DtmfDetected;
        event.m_data = {std::to_string(m_floodSent),
                        std::string(m_behaviour.m_count, static_cast<char>('a' + m_floodSent % 26))};
        ++m_floodSent;
        m_client->SendEvent(event);
        if (m_floodSent == m_behaviour.m_stopAfter)
        {
            // A firing already queued would send one more.
            m_floodTimer->Stop();
            StopTicking();
        }
    }

    void MediaBridge::StopTicking()
    {
        iCore::MsgThreadFn(m_thread, []() {
            MediaBridgeLine("stop ticking");
            for (;;)
                ::pause();
        });
    }

    void MediaBridge::End(int exitCode)
    {
        if (m_ending)
            return;
        m_ending = true;
        if (m_floodTimer)
            m_floodTimer->Stop();
        iCore::MsgThreadFn(m_thread, [this, exitCode]() {
            m_client.reset();
            MediaBridgeLine("exit " + std::to_string(exitCode));
            m_endFn(exitCode);
        });
    }
}
