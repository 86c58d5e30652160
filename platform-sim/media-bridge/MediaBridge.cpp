#include "media-bridge/MediaBridge.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "ESS/Exception.h"
#include "MediaBridgeControl/DataTypes.h"
#include "QmLogV2/Tag.h"
#include "Utils/StringConv.h"
#include "common/Args.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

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
        else if (word == "never-attach" && rest.empty())
            res.m_kind = NeverAttach;
        else if (word == "stop-ticking" && rest.empty())
            res.m_kind = StopTicking;
        else if (word == "burst")
            res = MediaBridgeBehaviour{Burst, Count(rest)};
        else
            throw std::invalid_argument("unknown behaviour '" + line + "'");
        return res;
    }

    MediaBridge::MediaBridge(iCore::MsgThread& thread, QmLogV2::Log& log, const std::string& segment,
                             const MediaBridgeBehaviour& behaviour, PayloadRecord& payloads, const EndFn& endFn)
        : m_thread(thread), m_log(log, "MediaBridge", false, QmLogV2::ChildrenDetach::Forbidden),
          m_behaviour(behaviour), m_payloads(payloads), m_endFn(endFn)
    {
        if (m_behaviour.m_kind == MediaBridgeBehaviour::NeverAttach)
        {
            MediaBridgeLine("not attaching");
            End(c_exitLinkDown);
            return;
        }
        m_proto = std::make_unique<StandInProto>(
            true, m_log,
            [this](const Utils::ByteArray& bytes) {
                m_payloads.Out(bytes);
                m_transp->SendData(bytes);
            },
            [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
        m_transp = std::make_unique<MediaBridgeControl::ShMemTransp>(
            m_log, Arg(segment), static_cast<MediaBridgeControl::IMbcTranspEvents&>(*this), false);
    }

    MediaBridge::~MediaBridge() = default;

    void MediaBridge::OnStateChanged()
    {
        const MediaBridgeControl::MbcTranspState state = m_transp->GetState();
        MediaBridgeLine("state " + Utils::WstringToUtf8(state.ToString()));
        if (state.state == MediaBridgeControl::TranspState::Connected)
        {
            m_wasConnected = true;
            switch (m_behaviour.m_kind)
            {
            case MediaBridgeBehaviour::StopTicking:
                iCore::MsgThreadFn(m_thread, []() {
                    MediaBridgeLine("stop ticking");
                    for (;;)
                        ::pause();
                });
                break;
            case MediaBridgeBehaviour::Burst:
                SendBurst();
                break;
            default:
                break;
            }
            return;
        }
        End(m_wasConnected ? c_exitLinkDown : c_exitAttachFailed);
    }

    void MediaBridge::OnRecvData(const Utils::ByteArray& data)
    {
        m_payloads.In(data);
        if (m_ending)
            return;
        try
        {
            m_proto->PutData(data);
        }
        catch (const ESS::Exception& e)
        {
            const std::string text = Utils::WstringToUtf8(e.Message());
            m_log.Add(QmLogV2::g_error, "Protocol error, the link ends: {}", text);
            MediaBridgeLine("protocol error " + text);
            End(c_exitProtocolError);
        }
    }

    bool MediaBridge::OnPacket(const MbProtocol::Packet& packet)
    {
        AnswerRequest(*m_proto, packet);
        ++m_answered;
        if (m_behaviour.m_kind == MediaBridgeBehaviour::Disconnect && m_answered == 1)
        {
            // Only now: a server still waiting for the attach would never see it.
            iCore::MsgThreadFn(m_thread, [this]() {
                m_transp.reset();
                MediaBridgeLine("transport destroyed");
            });
        }
        if (m_behaviour.m_kind == MediaBridgeBehaviour::ExitAfter && m_answered == m_behaviour.m_count)
        {
            // The answer is in the ring already (it had room); nothing detaches.
            MediaBridgeLine("exit 0");
            ::_exit(0);
        }
        return true;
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
            m_proto->Send(0, 0, event);
            sent += size;
        }
    }

    void MediaBridge::End(int exitCode)
    {
        if (m_ending)
            return;
        m_ending = true;
        iCore::MsgThreadFn(m_thread, [this, exitCode]() {
            m_transp.reset();
            MediaBridgeLine("exit " + std::to_string(exitCode));
            m_endFn(exitCode);
        });
    }
}
