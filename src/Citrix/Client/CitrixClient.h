#pragma once

// The plug-in's virtual channel as a low-level transport: the driver core's
// received packets become OnDataRecv events on a message thread, and sends go
// to the core's queue, which the client's polls drain.
//
// The transport reports OnConnected(true, the core's maximum write size) once
// per Start() and never reports a loss: the channel lasts as long as the core.
// SendPacket answers at once, before it returns: Ok, TryLater while the core's
// queue is full, Failed for a packet over the maximum write size.
//
// Ownership: a driver core must exist for the whole life of the transport;
// the core's kept objects, which own the transport in the plug-in, are
// destroyed before the core.
//
// Threads: the transport is made, started and destroyed on `thread`, where
// its events arrive in the order the client delivered the packets; SendPacket
// may be called from any thread (it only takes the core's queue lock).
//
// Fatal: no driver core ("g_core"); a null packet to SendPacket.

#include <memory>

#include "Citrix/QmVirtChannel/DriverCoreBase.h"
#include "VdiCommon/LowLevelTransport.h"

namespace Citrix
{
    namespace Client
    {
        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(
            iCore::MsgThread& thread, QmLogV2::Log& log, VdiCommon::ILowLevelTransportEvents& events);

        // The process's driver core.
        QmVirtChannel::DriverCoreBase& GetDriver();
    }
}
