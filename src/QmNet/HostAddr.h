#pragma once

// HostAddr: every address that crosses the network layer's interfaces. A host
// as text (a literal IPv4 or IPv6 address or a name), an optional service
// name (the text before "://") and a port (-1 for none). The port always
// travels as an integer, never inside the text.
//
// Invariant, checked by every constructor that takes values: the empty
// address {"", "", -1}; or no service, a non-empty host and a port 0..65535;
// or a service and a port other than -1 (carried, not used to resolve).
//
// A plain value: copy it into posted commands and events; any thread.
//
// Fatal: an inconsistent result ("IsConsistent()"); a special host outside
// the table ("Wrong enum"); an asio address that cannot be written ("!ec").
// A text without host or with three or more pieces throws ESS::Exception
// ("<text> is an incorrect address").

#include <string>

namespace boost
{
    namespace asio
    {
        namespace ip
        {
            class address;
        }
    }
}

namespace QmNet
{
    class HostAddr
    {
    public:
        enum SpecHost
        {
            LoopbackV4 = 0,
            LoopbackV6 = 1,
            BroadcastV4 = 2,
            AnyV4 = 3,
            AnyV6 = 4,
        };

        class Addr
        {
        public:
            Addr() = default;
            // "host" or "service://host"; empty pieces are dropped.
            explicit Addr(const std::string& text);
            explicit Addr(const boost::asio::ip::address& address);

            const std::string& Host() const { return m_host; }
            const std::string& Service() const { return m_service; }

        private:
            friend class HostAddr;

            std::string m_host;
            std::string m_service;
        };

        HostAddr() = default;
        HostAddr(const std::string& text, int port);
        HostAddr(const boost::asio::ip::address& address, int port);
        HostAddr(SpecHost host, int port);

        static std::string SpecHost2Str(SpecHost host);

        bool IsEmpty() const;
        bool IsConsistent() const;
        // The host is a literal IPv6 address (no service).
        bool IsV6Literal() const;

        const std::string& Host() const { return m_addr.m_host; }
        const std::string& Service() const { return m_addr.m_service; }
        int Port() const { return m_port; }

        // "host:port", "service://host:port"; "[v6]:port" for an IPv6 literal.
        std::string ToString() const;

        bool operator==(const HostAddr& other) const;
        bool operator!=(const HostAddr& other) const { return !(*this == other); }

    private:
        void AssertConsistent() const;

        Addr m_addr;
        int m_port = -1;
    };
}
