#include "MediaBridgeControl/KeptPayloads.h"

#include <utility>

#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"

namespace MediaBridgeControl
{
    KeptPayloads::KeptPayloads(QmLogV2::Log& log) : m_log(log) {}

    bool KeptPayloads::Keep(const Utils::ByteArray& data)
    {
        if (data.Size() > c_mbcMaxKeptBytes - m_bytes)
        {
            m_log.Add(QmLogV2::g_error,
                      "Payload of {} bytes not kept: {} bytes are kept already until the peer attaches, {} at most; "
                      "the media bridge side ends, and the session that carried it",
                      data.Size(), m_bytes, c_mbcMaxKeptBytes);
            return false;
        }
        m_payloads.push_back(data);
        m_bytes += data.Size();
        return true;
    }

    void KeptPayloads::HandOver(const SendFn& send)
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

    std::size_t KeptPayloads::HandOverWithin(std::size_t bytes, const SendFn& send)
    {
        // Taken first, each before its send: a send may lead back here.
        std::size_t handed = 0;
        while (!m_payloads.empty() && m_payloads.front().Size() <= bytes - handed)
        {
            const Utils::ByteArray data = std::move(m_payloads.front());
            m_payloads.pop_front();
            m_bytes -= data.Size();
            handed += data.Size();
            send(data);
        }
        return handed;
    }

    void KeptPayloads::Clear()
    {
        m_payloads.clear();
        m_bytes = 0;
    }
}
