#pragma once

// The control transports over TCP: a server that listens and serves one
// client at a time, and a client that connects to such a server. Both carry
// the control protocol's bytes unchanged (no framing, no keep-alive); the only
// bytes they add are the disconnect marker, the 17 bytes "TcpTranspCmd Disc"
// that Disconnect sends and that make the peer let go of its connection. A
// received block that is exactly those bytes is the marker; the same bytes
// with others in one block are data.
//
//     QmNet::HostAddr bound;
//     auto server = CreateTcpServerTransp(log, 0, serverEvents, &bound); // 127.0.0.1:<system's port>
//     auto client = CreateTcpClientTransp(log, bound, clientEvents);
//
// States of a connection: Connected while the link is up; FatalError
// "sock error: <text>" after a socket error (the peer closing is one);
// Disconnected "Disconnected by TcpTranspCmd from remote side" after the
// marker, "Disconnected by user" after our own Disconnect. Data sent or
// received outside Connected is dropped with a warning. Neither transport
// reconnects: Disconnect(true) warns "Restart isn`t supported" and acts as
// Disconnect(false). Disconnect on a live link sends the marker and lets the
// connection go once its socket reports the marker sent (nothing more is
// sent after it), so a peer that ignores the marker cannot keep the link, nor
// the server's one place; a peer that heeds it lets go on it. The state moves
// then, with the listener's OnStateChanged.
//
// The server shows its client's state while one is attached, Disconnected
// while none is, and FatalError "Can't listen" or "server error <text>" from
// its failed listener on whenever none is. It keeps listening after a client
// leaves and drops a second client while one is attached.
//
// Threads: made, called and destroyed on the message thread of the factory's
// caller, which must have one; the listener hears everything on that thread.
// The listener must not destroy the transport inside one of its events.
//
// Fatal: a factory called off a message thread ("p"); a call from another
// thread ("getMsgThread().InCurrentThreadContext()"); a port outside 0..65535
// ("IsConsistent()"); a listen address that is not a literal IP address
// ("Wrong local address").

#include <memory>

#include "MediaBridgeControl/MbcTransport.h"
#include "QmNet/HostAddr.h"

namespace QmLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    // Listens on 127.0.0.1 and port (0: the system chooses): the port is an
    // unauthenticated control channel, so only local processes may reach it.
    // log: parent of the server's log "MbcSrvTcpTransp". Never empty: a failed
    // listen leaves the server in FatalError "Can't listen", announced later.
    // boundAddr, when given, receives the bound address after a good listen.
    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(QmLogV2::Log& log, int port, IMbcTranspEvents& events,
                                                      QmNet::HostAddr* boundAddr);

    // The same, listening exactly on listenAddr, a literal IP address and a
    // port; "0.0.0.0" opens the control channel to every IPv4 interface.
    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(QmLogV2::Log& log, const QmNet::HostAddr& listenAddr,
                                                      IMbcTranspEvents& events, QmNet::HostAddr* boundAddr);

    // Starts connecting to addr; the outcome comes as a state change.
    // log: parent of the client's log "MbcTcpTransp".
    std::unique_ptr<IMbcTransp> CreateTcpClientTransp(QmLogV2::Log& log, const QmNet::HostAddr& addr,
                                                      IMbcTranspEvents& events);
}
