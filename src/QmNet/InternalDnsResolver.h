#pragma once

// InternalDnsResolver: the resolver of one network-side implementation
// object. Made on the network thread as a member of that object and used
// there only; a resolution still in flight when it is destroyed completes
// without calling its handler. No resolver flags are given, so a name gives
// every address the system knows for it, IPv6 and IPv4.
//
// Fatal: use or destruction off its thread (the thread checker's "Current()").

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "QmNet/HostAddr.h"
#include "Utils/Memory/AliveCallback.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace QmNet
{
    template <class TProtocol>
    class InternalDnsResolver : boost::noncopyable
    {
    public:
        using Results = typename TProtocol::resolver::results_type;
        using Handler = boost::function<void(boost::system::error_code, Results)>;

        explicit InternalDnsResolver(boost::asio::io_context& ioService) : m_resolver(ioService) {}

        ~InternalDnsResolver() { m_context.Assert(); }

        // The service is the address's service, or else its port in decimal.
        void Resolve(const HostAddr& addr, const Handler& handler)
        {
            m_context.Assert();
            const std::string service = addr.Service().empty() ? std::to_string(addr.Port()) : addr.Service();
            const Handler onResolve = [this, handler](boost::system::error_code ec, Results results) {
                OnResolve(ec, results, handler);
            };
            m_resolver.async_resolve(addr.Host(), service, m_alive(onResolve));
        }

    private:
        void OnResolve(boost::system::error_code ec, const Results& results, const Handler& handler)
        {
            handler(ec, results);
        }

        typename TProtocol::resolver m_resolver;
        Utils::ThreadContextChecker m_context;
        // Destroyed first: a late completion finds it dead.
        Utils::AliveCallback<Utils::details::AliveCallbackStrategyThreadUnsafe> m_alive;
    };
}
