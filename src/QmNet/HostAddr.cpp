/*
 * Builds address values from text, an asio address or a special-host code, and writes them back as
 * text. Whatever the source, the parts land in the same host, service and port fields, and each
 * constructor that takes values ends in AssertConsistent, so a missing host or bad port stops at
 * construction and not at connect time. No name is resolved here; a host is parsed only to
 * recognise an IPv6 literal.
 */
#include "QmNet/HostAddr.h"

#include <boost/asio/ip/address.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Memory/ManagedList.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"

namespace QmNet
{
    HostAddr::Addr::Addr(const std::string& text)
    {
        Utils::ManagedList<std::string> pieces(true, false);
        Utils::StringParser(text, "://", pieces, true);
        if (pieces.Size() == 1)
        {
            m_host = *pieces[0];
        }
        else if (pieces.Size() == 2)
        {
            m_service = *pieces[0];
            m_host = *pieces[1];
        }
        else
        {
            ESS_THROW(ESS::Exception, Utils::LocaleStringToUnicode(text) + L" is an incorrect address");
        }
    }

    HostAddr::Addr::Addr(const boost::asio::ip::address& address)
    {
        boost::system::error_code ec;
        m_host = address.to_string(ec);
        ESS_ASSERT(!ec);
    }

    HostAddr::HostAddr(const std::string& text, int port) : m_addr(text), m_port(port)
    {
        AssertConsistent();
    }

    HostAddr::HostAddr(const boost::asio::ip::address& address, int port) : m_addr(address), m_port(port)
    {
        AssertConsistent();
    }

    HostAddr::HostAddr(SpecHost host, int port) : m_port(port)
    {
        m_addr.m_host = SpecHost2Str(host);
        AssertConsistent();
    }

    std::string HostAddr::SpecHost2Str(SpecHost host)
    {
        switch (host)
        {
        case LoopbackV4:
            return "127.0.0.1";
        case LoopbackV6:
            return "::1";
        case BroadcastV4:
            return "255.255.255.255";
        case AnyV4:
            return "0.0.0.0";
        case AnyV6:
            return "::";
        }
        ESS_HALT("Wrong enum");
    }

    bool HostAddr::IsEmpty() const
    {
        return m_port == -1 && m_addr.m_service.empty() && m_addr.m_host.empty();
    }

    bool HostAddr::IsConsistent() const
    {
        // Tested first, because the empty address with its port of -1 would fail the rule for
        // addresses without a service.
        if (IsEmpty())
            return true;
        if (m_addr.m_service.empty())
            return !m_addr.m_host.empty() && m_port >= 0 && m_port <= 65535;
        return m_port != -1;
    }

    bool HostAddr::IsV6Literal() const
    {
        if (!m_addr.m_service.empty())
            return false;
        // The error_code overload makes a host name an ordinary "no" instead of an exception.
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(m_addr.m_host, ec);
        return !ec && address.is_v6();
    }

    std::string HostAddr::ToString() const
    {
        std::string res = m_addr.m_service.empty() ? std::string() : m_addr.m_service + "://";
        // Brackets keep the literal's colons apart from the port's: "::1" with port 80 becomes
        // "[::1]:80".
        res += IsV6Literal() ? "[" + m_addr.m_host + "]" : m_addr.m_host;
        return res + ":" + std::to_string(m_port);
    }

    bool HostAddr::operator==(const HostAddr& other) const
    {
        // Hosts compare as text, so "::1" and "0:0:0:0:0:0:0:1" are different addresses here.
        return m_addr.m_host == other.m_addr.m_host && m_addr.m_service == other.m_addr.m_service &&
               m_port == other.m_port;
    }

    void HostAddr::AssertConsistent() const
    {
        ESS_ASSERT(IsConsistent());
    }
}
