#pragma once

// What the rest of the plug-in sees of the virtual channel driver core: the
// channel's write size, sending, the objects the core keeps alive for the
// channel's lifetime and the packets that arrive on the channel.

#include <cstddef>
#include <memory>

#include <boost/function.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Notification.h"
#include "VdiCommon/SendDataRes.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        // Bytes that somebody else owns: a received packet is valid only
        // while its subscriber runs, a sent one only during SendPacket.
        struct DataPack
        {
            const void* data = nullptr;
            std::size_t size = 0;
        };

        class IVirtualChannelDriver : public Utils::IBasicInterface
        {
        public:
            // The largest packet SendPacket accepts.
            virtual std::size_t GetMaxPacketSize() const = 0;
            // Copies the bytes for a later poll of the client. Any thread.
            virtual VdiCommon::SendDataRes SendPacket(const DataPack& pack) = 0;
            // Kept until the channel closes, destroyed newest first before
            // anything else of the core. Client's thread only.
            virtual void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy>&& object) = 0;
            // The function runs on the client's thread for every arriving
            // packet and must copy the bytes before it returns. Destroying the
            // handle ends the subscription, waiting for a running delivery.
            virtual Utils::NotificationHandle SubscribeOnReceivePacket(const boost::function<void(DataPack)>& fn) = 0;
        };
    }
}
