#pragma once

// The plug-in's virtual channel as a low-level transport: the driver core's
// received packets become OnDataRecv events on a message thread, and sends go
// to the core's queue, which the client's polls drain.
//
// Received packets wait for the message thread in a queue of their own
// (InboundPackets.h), up to c_maxInboundBytes: past that they are dropped
// until the thread has taken the queue, with an error record, and the
// session transport above ends its session at the gap. The thread takes them
// c_inboundSliceBytes at a time, one message each, so that its timers (the
// shared memory's poll, whose tick the media bridge watches) run between the
// slices of a burst.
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
#include "MediaBridgeControl/MbcTransport.h"
#include "VdiCommon/LowLevelTransport.h"

namespace Citrix
{
    namespace Client
    {
        // What received packets may take while they wait for the message
        // thread, which a media bridge start or the hand-over of what was
        // kept for the attach holds up for a while: all a softphone may have
        // in flight, and a quarter again for what each packet costs beside
        // its bytes (InboundPackets::c_packetCost, a quarter of a 256-byte
        // packet) and the session's headers. A softphone within the bound
        // does not meet it however long the thread is held up; the relay
        // behind it holds the bound itself.
        constexpr std::size_t c_maxInboundBytes =
            MediaBridgeControl::c_mbcMaxInFlightBytes + MediaBridgeControl::c_mbcMaxInFlightBytes / 4;

        // What one message of the thread takes of the waiting packets at
        // most (their bytes and InboundPackets::c_packetCost each), beside
        // what the packet that completes a session packet sets off.
        constexpr std::size_t c_inboundSliceBytes = 64 * 1024;

        // maxInboundBytes: a test's own, where the bound's worth of packets
        // would take a loaded machine too long.
        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(
            iCore::MsgThread& thread, QmLogV2::Log& log, VdiCommon::ILowLevelTransportEvents& events,
            std::size_t maxInboundBytes = c_maxInboundBytes);

        // The process's driver core.
        QmVirtChannel::DriverCoreBase& GetDriver();
    }
}
