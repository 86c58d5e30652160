/*
 * Turns a literal address into a TCP or UDP endpoint through one shared template; a false result
 * tells the caller to resolve the address instead.
 */
#include "QmNet/HostAddr2BoostEndpoint.h"

#include "ESS/Assert.h"

namespace QmNet
{
    namespace
    {
        template <class TEndpoint>
        bool TryConvertEndPoint(const HostAddr& addr, TEndpoint& ep)
        {
            ESS_ASSERT(!addr.IsEmpty());
            if (!addr.Service().empty())
                return false;
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address(addr.Host(), ec);
            if (ec)
                return false;
            // The cast loses nothing: without a service, HostAddr's invariant keeps the port in
            // 0..65535.
            ep = TEndpoint(address, static_cast<unsigned short>(addr.Port()));
            return true;
        }
    }

    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep)
    {
        return TryConvertEndPoint(addr, ep);
    }

    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep)
    {
        return TryConvertEndPoint(addr, ep);
    }
}
