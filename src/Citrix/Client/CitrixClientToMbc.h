#pragma once

// The channel-side control transport: the session-transport adapter in
// client mode over the plug-in's virtual channel, without a packet-size cap
// and without automatic reconnect. MediaBridgeControl::CreateClientMbcTransport
// (declared with the control transport types) is defined here: whatever its
// argument asks for, the client transport of the plug-in is this one. So is
// the exported MediaBridgeControl::CreateClient, the control client over it.
//
// Threads: call on `thread`, where the transport then lives. A driver core
// must exist (see CitrixClient.h).

#include <memory>

#include "MediaBridgeControl/MbcTransport.h"

namespace Citrix
{
    namespace Client
    {
        std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(iCore::MsgThread& thread, QmLogV2::Log& log,
                                                                        MediaBridgeControl::IMbcTranspEvents& events);
    }
}
