#pragma once

// Payloads kept for a link that is not up yet, oldest first, up to
// c_mbcMaxQueuedBytes in all: what the link queues unsent once it is up, so
// that whatever is kept fits there. One that would go past that is dropped
// with an error record; the kept ones stay as they are. The shared-memory
// server keeps what is sent before its peer attaches; the plug-in's relay
// keeps what its channel side carries in while its media bridge side is made
// again, and hands that to the side once it is made. Copies of a payload
// share its buffer.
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
    class KeptPayloads
    {
    public:
        // log: where a dropped payload is told; it outlives this object.
        explicit KeptPayloads(QmLogV2::Log& log);

        // Kept behind the others; false when it was dropped.
        bool Keep(const Utils::ByteArray& data);
        // Each kept payload to send, oldest first; none is kept afterwards,
        // whatever send does meanwhile.
        void HandOver(const std::function<void(const Utils::ByteArray&)>& send);
        void Clear();
        bool Empty() const { return m_payloads.empty(); }

    private:
        QmLogV2::Log& m_log;
        std::deque<Utils::ByteArray> m_payloads;
        std::size_t m_bytes = 0; // over m_payloads
    };
}
