#pragma once

// Payloads kept for a link that cannot take them yet, oldest first, within
// the bound of payloads in flight (c_mbcMaxInFlightBytes: 32 of the
// protocol's largest packets, however many payloads that is). One that would
// go past it is not kept, with an error record: the owner ends its link then,
// as a drop does, so that the session that carried the payload ends too and
// its sender sends again what went unanswered; nothing is lost alone. The
// shared-memory side keeps what is sent before its peer attaches and what
// its link's queue has no room for yet; the plug-in's relay keeps what its
// channel side carries in while its media bridge side is made again, and
// hands that to the side once it is made. Copies of a payload share its
// buffer.
//
// Threads: one thread at a time; nothing is locked.

#include <cstddef>
#include <deque>
#include <functional>

#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    // Whether a payload of size bytes stays within c_mbcMaxInFlightBytes
    // beside the held bytes a leg holds already. When it does not, the
    // error record goes to log: the leg ends its link and the session.
    bool FitsInFlight(QmLogV2::Log& log, std::size_t held, std::size_t size);

    class KeptPayloads
    {
    public:
        using SendFn = std::function<void(const Utils::ByteArray&)>;

        // log: where a payload not kept is told; it outlives this object.
        explicit KeptPayloads(QmLogV2::Log& log);

        // Kept behind the others; false when it was not (the owner ends its
        // link: see above).
        bool Keep(const Utils::ByteArray& data);
        // Each kept payload to send, oldest first, each let go before the
        // next is sent: a send that copies holds one payload twice at most.
        void HandOver(const SendFn& send);
        // Likewise the oldest kept payloads as long as they fit bytes in
        // all; the rest stay kept. Returns the bytes handed over.
        std::size_t HandOverWithin(std::size_t bytes, const SendFn& send);
        void Clear();
        bool Empty() const { return m_payloads.empty(); }
        std::size_t Bytes() const { return m_bytes; }
        // Of the oldest kept payload; 0 when none is.
        std::size_t OldestSize() const { return m_payloads.empty() ? 0 : m_payloads.front().Size(); }

    private:
        QmLogV2::Log& m_log;
        std::deque<Utils::ByteArray> m_payloads;
        std::size_t m_bytes = 0; // over m_payloads
    };
}
