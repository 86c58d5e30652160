#include "MediaBridgeControl/ShMemTransp.h"

#include <variant>
#include <vector>

#include "ESS/Assert.h"
#include "QmLogV2/Tag.h"
#include "Utils/Text/StringConv.h"

namespace MediaBridgeControl
{
    namespace
    {
        const int c_pollMs = 50;

        using ShmState = QtSharedMemTransp::Status::State;
    }

    ShMemTransp::ShMemTransp(QmLogV2::Log& log, const ShMemArg& arg, IMbcTranspEvents& events, bool isServer,
                             int peerTimeoutMs)
        : m_log(log, "ShMemTransp", false, QmLogV2::ChildrenDetach::Forbidden),
          m_arg(arg),
          m_events(&events),
          m_pending(m_log)
    {
        ESS_ASSERT(m_arg.chunks > 0);
        m_log.Add(QmLogV2::g_info, L"{} {}", isServer ? L"Server" : L"Client", m_arg.ToString());

        const std::wstring name = Utils::LocaleStringToUnicode(m_arg.name);
        const QtSharedMemTransp::EventFn eventFn = [this](const QtSharedMemTransp::EventVariant& event) {
            OnTranspEvent(event);
        };
        if (isServer)
        {
            QtSharedMemTransp::ServerProfile profile;
            profile.m_name = name;
            profile.m_eventFn = eventFn;
            profile.m_pollMs = c_pollMs;
            profile.m_peerTimeoutMs = peerTimeoutMs;
            profile.m_sendQueueBytes = c_mbcMaxQueuedBytes;
            profile.m_sizeA = m_arg.buff;
            profile.m_sizeB = m_arg.buff;
            m_transp = QtSharedMemTransp::CreateServer(profile);
        }
        else
        {
            QtSharedMemTransp::ClientProfile profile;
            profile.m_name = name;
            profile.m_eventFn = eventFn;
            profile.m_pollMs = c_pollMs;
            profile.m_peerTimeoutMs = peerTimeoutMs;
            profile.m_sendQueueBytes = c_mbcMaxQueuedBytes;
            profile.m_keyDir = m_arg.keyDir;
            m_transp = QtSharedMemTransp::CreateClient(profile);
        }
    }

    // The kept payloads go first, then the shared-memory transport (members
    // die in reverse order).
    ShMemTransp::~ShMemTransp() = default;

    void ShMemTransp::SendData(const Utils::ByteArray& data)
    {
        const ShmState state = m_transp->GetStatus().m_state;
        if (state == ShmState::Initial)
        {
            // What is kept fits the queue of the link once it is up.
            m_pending.Keep(data);
            return;
        }
        // The link is up in the poll that finds the peer, and its event
        // comes in a later message: what was kept goes first.
        if (state == ShmState::Connected)
            SendPending();
        SendByChunks(data);
    }

    bool ShMemTransp::Failed() const
    {
        return m_transp->GetStatus().m_state == ShmState::Error;
    }

    MbcTranspState ShMemTransp::GetState() const
    {
        return ConvertState(m_transp->GetStatus());
    }

    void ShMemTransp::Disconnect(bool restart)
    {
        // The segment is the server's: only its owner can build a new one.
        if (restart)
            m_log.Add(QmLogV2::g_warning, "Restart isn`t supported");
        m_pending.Clear();
        m_transp->Disconnect();
    }

    void ShMemTransp::OnTranspEvent(const QtSharedMemTransp::EventVariant& event)
    {
        if (std::holds_alternative<QtSharedMemTransp::Event::StateChanged>(event))
        {
            const QtSharedMemTransp::Status status = m_transp->GetStatus();
            m_log.Add(QmLogV2::g_info, L"STATE {} >> {}", status.ToString(), ConvertState(status).ToString());
            if (status.m_state == ShmState::Connected)
                SendPending();
            m_events->OnStateChanged();
        }
        else if (const auto* data = std::get_if<QtSharedMemTransp::Event::Data>(&event))
        {
            m_events->OnRecvData(data->m_bytes);
        }
    }

    void ShMemTransp::SendPending()
    {
        m_pending.HandOver([this](const Utils::ByteArray& data) { SendByChunks(data); });
    }

    void ShMemTransp::SendByChunks(const Utils::ByteArray& data)
    {
        for (const Utils::ByteArray& piece : data.SplitBySize(m_arg.buff / m_arg.chunks))
            m_transp->Send(piece);
    }

    MbcTranspState ShMemTransp::ConvertState(const QtSharedMemTransp::Status& status) const
    {
        TranspState state;
        switch (status.m_state.CastToInt())
        {
        case ShmState::Connected:
            state = TranspState::Connected;
            break;
        case ShmState::Disconnected:
            state = TranspState::Disconnected;
            break;
        default: // Initial, Error
            state = TranspState::FatalError;
            break;
        }
        return MbcTranspState(state, status.m_text);
    }
}
