#pragma once

// The session-transport adapter: a control transport (IMbcTransp) made of one
// session-transport connection over a low-level packet channel. It picks the
// connection's parameters (client or server, the packet size from the channel,
// an optional cap and the raw key "MbcAdapterMaxPacketSize", time-outs 8000,
// 12000 and 1200 ms), rebuilds the connection when the channel's packet size
// changes, reconnects after a disconnect that asked for a restart (or after
// every one with m_autoReconnect) with the delays 50, 100, 250, 500, 1000,
// 3000, then 12000 ms, the sequence starting again at every Connected, and runs
// the packet-loss emulator ("MbcAdapterLoss") on what the channel delivers.
//
// A slice that the channel refuses with TryLater is kept and offered again
// before any later slice, on a short timer, until the channel takes it; slices
// go to the channel one at a time, the next once the previous one's answer is
// in. Only a backlog above c_mbcAdapterMaxBacklogBytes is given up like a
// Failed send: the connection hears "Unrecoverable ll-transport error.".
//
// Ownership: the adapter owns the low-level transport that m_createFn makes
// and the connection; the caller keeps the thread, the log and the listener
// alive for the adapter's life. The process-wide configuration must exist.
//
// Threads: made, used and destroyed on m_thread; the channel's events and
// answers and the listener's calls all come there. Nothing is locked.
//
// Fatal: CreateTransport off m_thread; an empty m_createFn ("env.m_createFn");
// a second registration of the connection ("!IsStlTransport2OwnerSet()"); a
// null, empty or oversize slice from the connection.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransport.h"
#include "VdiCommon/LowLevelTransport.h"

namespace VdiCommon
{
    // Refused slices the adapter keeps before it gives the channel up.
    constexpr std::size_t c_mbcAdapterMaxBacklogBytes = 4 * 1024 * 1024;

    struct MbcAdapterEnv
    {
        iCore::MsgThread& m_thread;
        QmLogV2::Log& m_log; // parent of the adapter's log "MbcAdapter"
        bool m_isServer;
        MediaBridgeControl::IMbcTranspEvents& m_events;
        TranspCreationFunc m_createFn; // may return nothing: the adapter is then FatalError
        boost::optional<std::uint64_t> m_maxPacketSizeLimit;
        bool m_autoReconnect;
    };

    // Never empty; the low-level transport is started before this returns and
    // answers later on the thread.
    std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(const MbcAdapterEnv& env);
}
