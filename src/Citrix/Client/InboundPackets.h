#pragma once

// The channel packets that the client's thread has handed the channel
// transport and the transport's message thread has not taken yet, each an
// exact copy, in order, up to a bound on the memory they take. The client
// hands packets over as they arrive and its thread must never wait for ours:
// while ours is busy (a media bridge start, a large hand-over to the shared
// memory), packets wait here. One that would go past the bound is dropped,
// and so is every packet after it until the queue has been taken whole: one
// gap, which the session transport finds (a packet number or a CRC that does
// not match) and ends the session with; its sender sends again what went
// unanswered, as past any other bound on the way.
//
//     InboundPackets queue(c_maxBytes);
//     if (queue.Put(data, size))               // the client's thread
//         PostToTransportThread(take);
//     InboundPackets::Taken taken = queue.Take(); // the transport's thread
//
// Threads: Put and Take may come from any threads; the queue is guarded by
// one mutex, held for a packet's copy or a Take's swap.

#include <cstddef>
#include <deque>
#include <mutex>

#include "Platform/Mutex.h"
#include "Utils/Memory/ByteArray.h"

namespace Citrix
{
    namespace Client
    {
        class InboundPackets
        {
        public:
            // What a queued packet costs beside its bytes: its block's header,
            // the allocator's and its slot in the queue. Empty packets count.
            static constexpr std::size_t c_packetCost = 64;

            // maxBytes: what the queued packets may cost in all; an empty
            // queue takes any packet.
            explicit InboundPackets(std::size_t maxBytes);

            InboundPackets(const InboundPackets&) = delete;
            InboundPackets& operator=(const InboundPackets&) = delete;

            // Queues a copy of the size bytes at data (null only for 0), or
            // drops it (see above). True when the queue was empty before and
            // holds the packet now: the caller asks for a Take.
            bool Put(const void* data, std::size_t size);

            struct Taken
            {
                std::deque<Utils::ByteArray> packets; // oldest first
                // Dropped since the previous Take.
                std::size_t droppedPackets = 0;
                std::size_t droppedBytes = 0;
            };

            // Everything queued; the queue is empty afterwards and takes
            // packets again.
            Taken Take();

        private:
            const std::size_t m_maxBytes;
            Platform::Mutex m_mutex;
            Taken m_queued;        // guarded by m_mutex
            std::size_t m_cost = 0; // guarded by m_mutex; of m_queued.packets
            bool m_dropping = false; // guarded by m_mutex; until the next Take
        };
    }
}
