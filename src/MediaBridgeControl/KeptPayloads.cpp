#include "MediaBridgeControl/KeptPayloads.h"

#include <utility>

#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"

namespace MediaBridgeControl
{
    KeptPayloads::KeptPayloads(QmLogV2::Log& log) : m_log(log) {}

    bool KeptPayloads::Keep(const Utils::ByteArray& data)
    {
        if (data.Size() > c_mbcMaxQueuedBytes - m_bytes)
        {
            m_log.Add(QmLogV2::g_error,
                      "Payload of {} bytes dropped: {} bytes are kept already until the peer attaches, {} at most",
                      data.Size(), m_bytes, c_mbcMaxQueuedBytes);
            return false;
        }
        m_payloads.push_back(data);
        m_bytes += data.Size();
        return true;
    }

    void KeptPayloads::HandOver(const std::function<void(const Utils::ByteArray&)>& send)
    {
        // The usual case once a link is up, on every send.
        if (m_payloads.empty())
            return;
        // Taken first: a send may lead back here.
        std::deque<Utils::ByteArray> payloads = std::move(m_payloads);
        Clear();
        for (const Utils::ByteArray& data : payloads)
            send(data);
    }

    void KeptPayloads::Clear()
    {
        m_payloads.clear();
        m_bytes = 0;
    }
}
