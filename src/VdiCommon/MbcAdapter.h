#pragma once

// The session-transport adapter: a control transport (IMbcTransp) made of one
// session-transport connection over a low-level packet channel. It picks the
// connection's parameters (client or server, the packet size from the channel,
// an optional cap and the raw key "MbcAdapterMaxPacketSize", time-outs 8000,
// 12000 and 1200 ms), rebuilds the connection when the channel's packet size
// changes, reconnects after a disconnect that asked for a restart (or after
// every one with m_autoReconnect) with the delays of RetryDelays.h (50, 100,
// 250, 500, 1000, 3000, then 12000 ms), the sequence starting again at every
// Connected, and runs the packet-loss emulator ("MbcAdapterLoss") on what the
// channel delivers. A client's Disconnect(true) while no session is open or
// closing builds the link again too: it schedules the reconnect, unless one
// is scheduled already or the channel is down (the session then opens when
// the channel is back). A server opens no session: its restart only ends one.
//
// Slices go to the channel one at a time, the next once the previous one's
// answer is in, however late that comes; the others wait in a backlog. A slice
// that the channel refuses with TryLater or RemoteNotReady is kept and offered
// again before any later slice, on a short timer, until the channel takes it.
// A payload waits whole, not yet numbered by the connection, until every slice
// before it has gone to the channel. A payload is let in while it and the
// payload bytes waiting in either form (a slice counts until the channel has
// taken it) stay within c_mbcAdapterMaxBacklogBytes, so any one packet goes
// through a channel that takes it; the connection's own packets and headers,
// few and small, always are. A payload past the bound ends the session:
// the waiting payloads are dropped (nothing numbered is, so the peer finds no
// gap), and behind the packet under way a client sends the session
// transport's disconnect, so that the peer ends its session too, and asks for
// a restart; a server closes its own session. A peer that ends the session
// while the channel refuses writes (it gave up the rest of a packet) is
// reconnected like a restart. However a session ends, its payload packets
// not yet begun go with it (the packet under way is finished, the
// connection's own packets still go), so that the next session's connect
// never waits behind them. A Failed send gives the channel up: the
// connection hears "Unrecoverable ll-transport error." and what it sends is
// dropped until its session has closed.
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
    // The payload bytes that may wait for the channel; past them the adapter
    // ends the session. The bound of every leg that a request or its answer
    // crosses: a softphone may have that much unanswered.
    constexpr std::size_t c_mbcAdapterMaxBacklogBytes = MediaBridgeControl::c_mbcMaxInFlightBytes;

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
