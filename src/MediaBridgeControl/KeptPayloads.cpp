/*
 * Holds payloads in arrival order under a byte limit: Keep adds at the back once FitsInFlight
 * agrees, the hand-over methods take from the front, and m_bytes follows both.
 */
#include "MediaBridgeControl/KeptPayloads.h"

#include <utility>

#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"

namespace MediaBridgeControl
{
    bool FitsInFlight(QmLogV2::Log& log, std::size_t held, std::size_t size)
    {
        // The first test keeps the subtraction from wrapping; with a limit of 100 and 70 held, 30
        // more fit and 31 do not.
        if (held <= c_mbcMaxInFlightBytes && size <= c_mbcMaxInFlightBytes - held)
            return true;
        log.Add(QmLogV2::g_error,
                "Payload of {} bytes not taken: {} bytes are held for the peer already, {} at most in flight; "
                "the link ends, and the session that carried it",
                size, held, c_mbcMaxInFlightBytes);
        return false;
    }

    KeptPayloads::KeptPayloads(QmLogV2::Log& log) : m_log(log) {}

    bool KeptPayloads::Keep(const Utils::ByteArray& data)
    {
        if (!FitsInFlight(m_log, m_bytes, data.Size()))
            return false;
        m_payloads.push_back(data);
        m_bytes += data.Size();
        return true;
    }

    void KeptPayloads::HandOver(const SendFn& send)
    {
        HandOverWithin(m_bytes, send);
    }

    std::size_t KeptPayloads::HandOverWithin(std::size_t bytes, const SendFn& send)
    {
        // Taken out before its send: a send may lead back here.
        std::size_t handed = 0;
        // Stops at the first payload too large for the rest, even if a later one would fit: sizes
        // 40, 50, 20 within 100 hand over 90.
        while (!m_payloads.empty() && m_payloads.front().Size() <= bytes - handed)
        {
            const Utils::ByteArray data = std::move(m_payloads.front());
            m_payloads.pop_front();
            // Lowered before the send, so a Keep called from it sees the true room.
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
