/*
 * A mutex-guarded queue of packet copies with a bound on its cost. After the first packet that
 * does not fit, Put refuses all others until Take has emptied the queue, so the packets handed out
 * have no hole among them. Put asks for a take by returning true once, and the taker must then go
 * on until more is false.
 */
#include "Citrix/Client/InboundPackets.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Citrix
{
    namespace Client
    {
        InboundPackets::InboundPackets(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

        bool InboundPackets::Put(const void* data, std::size_t size)
        {
            const std::size_t cost = size + c_packetCost;
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool wasEmpty = m_queued.packets.empty();
            // An empty queue accepts a packet of any size. Otherwise, with m_maxBytes 1000 and
            // m_cost 900, a cost of 100 fits and 101 is refused. The min keeps the subtraction
            // from wrapping once an oversized packet has pushed m_cost past the bound.
            if (m_dropping || (!wasEmpty && cost > m_maxBytes - std::min(m_cost, m_maxBytes)))
            {
                // A take is asked for already: the queue is not empty.
                m_dropping = true;
                ++m_queued.droppedPackets;
                m_queued.droppedBytes += size;
                return false;
            }
            Utils::ByteArray copy(size, 0);
            if (size != 0)
                std::memcpy(copy.Data(), data, size);
            m_queued.packets.push_back(copy);
            m_cost += cost;
            return !std::exchange(m_takeAsked, true);
        }

        InboundPackets::Taken InboundPackets::Take(std::size_t maxBytes)
        {
            Taken taken;
            std::lock_guard<std::mutex> lock(m_mutex);
            std::deque<Utils::ByteArray>& queued = m_queued.packets;
            // Counted as the queue counts them: a slice of many empty
            // packets is bounded too.
            std::size_t cost = 0;
            while (!queued.empty())
            {
                const std::size_t next = queued.front().Size() + c_packetCost;
                // The first packet is taken whatever it costs, so a call on a non-empty queue
                // always makes progress.
                if (!taken.packets.empty() && next > maxBytes - std::min(cost, maxBytes))
                    break;
                cost += next;
                m_cost -= next;
                taken.packets.push_back(std::move(queued.front()));
                queued.pop_front();
            }
            taken.droppedPackets = std::exchange(m_queued.droppedPackets, 0);
            taken.droppedBytes = std::exchange(m_queued.droppedBytes, 0);
            taken.more = !queued.empty();
            if (!taken.more)
            {
                // Reset under the same lock that saw the queue empty, so the next Put asks for a
                // take again and no packet is left waiting without one.
                m_dropping = false;
                m_takeAsked = false;
            }
            return taken;
        }
    }
}
