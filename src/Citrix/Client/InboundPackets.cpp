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
            if (m_dropping || (!wasEmpty && cost > m_maxBytes - std::min(m_cost, m_maxBytes)))
            {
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
            return wasEmpty;
        }

        InboundPackets::Taken InboundPackets::Take()
        {
            Taken taken;
            std::lock_guard<std::mutex> lock(m_mutex);
            std::swap(taken, m_queued);
            m_cost = 0;
            m_dropping = false;
            return taken;
        }
    }
}
