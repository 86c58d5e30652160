#pragma once

// The plug-in's virtual channel as a low-level transport: the driver core's
// received packets become OnDataRecv events on a message thread, and sends go
// to the core's queue, which the client's polls drain.
//
// Received packets wait for the message thread in a queue of their own
// (InboundPackets.h), up to c_maxInboundBytes: past that they are dropped
// until the thread has taken the queue, with an error record, and the
// session transport above ends its session at the gap.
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

#include <cstddef>
#include <memory>

#include "Citrix/QmVirtChannel/DriverCoreBase.h"
#include "MbProtocol/PackHeader.h"
#include "VdiCommon/LowLevelTransport.h"

namespace Citrix
{
    namespace Client
    {
        // What received packets may take while they wait for the message
        // thread: four of the control protocol's largest packets, what the
        // channel brings in while that thread is held up for a while (a media
        // bridge start, the hand-over of what was kept for the attach). The
        // relay behind it holds its own bound.
        constexpr std::size_t c_maxInboundBytes = 4 * MbProtocol::c_maxPacketSize;

        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(
            iCore::MsgThread& thread, QmLogV2::Log& log, VdiCommon::ILowLevelTransportEvents& events);

        // The process's driver core.
        QmVirtChannel::DriverCoreBase& GetDriver();
    }
}
