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
// The thread takes the queue in slices of a bounded size, one message each,
// so that its other work (the shared memory's poll above all) runs between
// them however much has waited. Put asks for a take once; a take that leaves
// packets behind says so, and its caller asks for the next one itself.
//
//     InboundPackets queue(c_maxBytes);
//     if (queue.Put(data, size))                  // the client's thread
//         PostToTransportThread(take);
//     InboundPackets::Taken taken = queue.Take(c_sliceBytes); // ours
//     ...
//     if (taken.more)
//         PostToTransportThread(take);
//
// Threads: Put and Take may come from any threads; the queue is guarded by
// one mutex, held for a packet's copy or a slice's move.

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
            // drops it (see above). True when no take was asked for since the
            // last take that left the queue empty: the caller asks for one.
            bool Put(const void* data, std::size_t size);

            struct Taken
            {
                std::deque<Utils::ByteArray> packets; // oldest first
                // Dropped since the previous Take.
                std::size_t droppedPackets = 0;
                std::size_t droppedBytes = 0;
                // Packets are left: the caller asks for the next take.
                bool more = false;
            };

            // The oldest packets as long as they cost (bytes and
            // c_packetCost each) maxBytes at most, and always the oldest one. Once the queue has been
            // taken whole it takes packets again, and the next Put asks for
            // a take.
            Taken Take(std::size_t maxBytes);

        private:
            const std::size_t m_maxBytes;
            Platform::Mutex m_mutex;
            Taken m_queued;            // guarded by m_mutex
            std::size_t m_cost = 0;    // guarded by m_mutex; of m_queued.packets
            bool m_dropping = false;   // guarded by m_mutex; until the queue is taken whole
            bool m_takeAsked = false;  // guarded by m_mutex; until a take leaves it empty
        };
    }
}
