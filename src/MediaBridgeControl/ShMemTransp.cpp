#include "MediaBridgeControl/ShMemTransp.h"

#include <algorithm>
#include <cstddef>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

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
            profile.m_sendQueueBytes = c_shMemMaxQueuedBytes;
            profile.m_sendRoomBytes = MbProtocol::c_maxPacketSize;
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
            profile.m_sendQueueBytes = c_shMemMaxQueuedBytes;
            profile.m_sendRoomBytes = MbProtocol::c_maxPacketSize;
            profile.m_keyDir = m_arg.keyDir;
            m_transp = QtSharedMemTransp::CreateClient(profile);
        }
    }

    // The kept payloads go first, then the shared-memory transport (members
    // die in reverse order).
    ShMemTransp::~ShMemTransp() = default;

    void ShMemTransp::SendData(const Utils::ByteArray& data)
    {
        // The link was ended for what it could not take: its sender's
        // session ends with it, and sends again.
        if (!m_overflow.empty())
            return;
        const ShmState state = m_transp->GetStatus().m_state;
        // Down: the link refuses it and says so.
        if (state != ShmState::Initial && state != ShmState::Connected)
        {
            SendByChunks(data);
            return;
        }
        // What is kept and what the link holds for its ring: one bound.
        if (!FitsInFlight(m_log, m_pending.Bytes() + m_transp->QueuedBytes(), data.Size()))
        {
            EndForOverflow();
            return;
        }
        // Behind what is kept, whatever the link's queue could take: the
        // link is up in the poll that finds the peer, and its event comes
        // in a later message.
        m_pending.Keep(data);
        SendPending();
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

    void ShMemTransp::EndForOverflow()
    {
        m_overflow = fmt::format(L"more than {} bytes in flight to the peer", c_mbcMaxInFlightBytes);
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
        else if (std::holds_alternative<QtSharedMemTransp::Event::SendRoom>(event) ||
                 std::holds_alternative<QtSharedMemTransp::Event::SendBuffEmpty>(event))
        {
            SendPending();
        }
        else if (const auto* data = std::get_if<QtSharedMemTransp::Event::Data>(&event))
        {
            m_events->OnRecvData(data->m_bytes);
        }
    }

    void ShMemTransp::SendPending()
    {
        // Measured again after each handover: the ring may have taken part
        // of it at once, and the room that leaves raises no SendRoom.
        for (;;)
        {
            if (m_pending.Empty() || m_transp->GetStatus().m_state != ShmState::Connected)
                return;
            // Within the link's queue limit; an empty queue takes the oldest
            // whatever its size (one past the limit ends the link there).
            const std::size_t queued = m_transp->QueuedBytes();
            const std::size_t room = queued == 0 ? std::max(c_shMemMaxQueuedBytes, m_pending.OldestSize())
                                                 : c_shMemMaxQueuedBytes - std::min(queued, c_shMemMaxQueuedBytes);
            if (m_pending.HandOverWithin(room, [this](const Utils::ByteArray& data) { SendByChunks(data); }) == 0)
                return;
        }
    }

    void ShMemTransp::SendByChunks(const Utils::ByteArray& data)
    {
        for (const Utils::ByteArray& piece : data.SplitBySize(m_arg.buff / m_arg.chunks))
            m_transp->Send(piece);
    }

    MbcTranspState ShMemTransp::ConvertState(const QtSharedMemTransp::Status& status) const
    {
        if (!m_overflow.empty())
            return MbcTranspState(TranspState::FatalError, m_overflow);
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
