#pragma once

// A HostAddr as an asio endpoint, for the network thread's own translation
// units (this header brings asio in). Only a literal host without a service
// converts; anything else must go through the resolver.
//
// Fatal: the empty address ("!addr.IsEmpty()").

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "QmNet/HostAddr.h"

namespace QmNet
{
    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep);
    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep);

    // The endpoint as a HostAddr (dotted IPv4, standard IPv6 with its scope).
    template <class TEndpoint>
    HostAddr EndpointToHostAddr(const TEndpoint& ep)
    {
        return HostAddr(ep.address(), ep.port());
    }
}
