/*
 * Checks how HostAddr turns text, special hosts and Asio addresses into a host, a service and a
 * port, and when such an address converts to a Boost endpoint. A parameterised table covers text
 * that is accepted, and single tests cover text that throws, fixed special hosts and printed
 * forms. Malformed text raises an exception the caller can catch, while a port out of range or an
 * empty address given to a conversion ends the process, so those cases run as death tests.
 */
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "QmNet/HostAddr.h"
#include "QmNet/HostAddr2BoostEndpoint.h"
#include "Support/FatalText.h"

namespace
{
    using QmNet::HostAddr;

    struct TextCase
    {
        std::string text;
        int port;
        std::string host;
        std::string service;
        bool literal; // converts to an endpoint
    };

    class HostAddrTextTest : public testing::TestWithParam<TextCase>
    {
    };

    TEST_P(HostAddrTextTest, SplitsServiceAndHostAndConvertsOnlyLiterals)
    {
        const TextCase& c = GetParam();
        const HostAddr addr(c.text, c.port);
        EXPECT_EQ(addr.Host(), c.host);
        EXPECT_EQ(addr.Service(), c.service);
        EXPECT_EQ(addr.Port(), c.port);
        EXPECT_FALSE(addr.IsEmpty());
        boost::asio::ip::tcp::endpoint tcpEp;
        boost::asio::ip::udp::endpoint udpEp;
        EXPECT_EQ(QmNet::TryConvertTcpEndPoint(addr, tcpEp), c.literal);
        EXPECT_EQ(QmNet::TryConvertUdpEndPoint(addr, udpEp), c.literal);
        // A refused conversion promises nothing about the endpoints, so they are read after a
        // successful one alone.
        if (c.literal)
        {
            EXPECT_EQ(tcpEp.address().to_string(), c.host);
            EXPECT_EQ(tcpEp.port(), c.port);
            EXPECT_EQ(udpEp.port(), c.port);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Cases, HostAddrTextTest,
                             testing::Values(TextCase{"10.0.0.5", 5060, "10.0.0.5", "", true},
                                             TextCase{"sip://mediahost", 5060, "mediahost", "sip", false},
                                             TextCase{"sip://10.0.0.5", 5060, "10.0.0.5", "sip", false},
                                             TextCase{"sip://", 1, "sip", "", false},
                                             TextCase{"://mediahost", 1, "mediahost", "", false},
                                             TextCase{"mediahost", 0, "mediahost", "", false},
                                             TextCase{"::1", 65535, "::1", "", true},
                                             TextCase{"fe80::1", 80, "fe80::1", "", true}));

    TEST(HostAddrTest, TextWithoutHostOrWithThreePiecesThrows)
    {
        // The message is the input followed by a fixed tail, so the empty input leaves a message
        // that starts with a space.
        const std::vector<std::pair<std::string, std::wstring>> cases = {
            {"", L" is an incorrect address"},
            {"://", L":// is an incorrect address"},
            {"a://b://c", L"a://b://c is an incorrect address"},
        };
        for (const auto& c : cases)
        {
            try
            {
                HostAddr(c.first, 1);
                // Reached when the constructor did not throw; it names the text and lets the loop
                // go on to the next case.
                ADD_FAILURE() << c.first;
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_EQ(e.Message(), c.second);
            }
        }
    }

    TEST(HostAddrTest, SpecialHostsAndAsioAddressesGiveTheirText)
    {
        const HostAddr any(HostAddr::AnyV4, 0);
        EXPECT_EQ(any.Host(), "0.0.0.0");
        EXPECT_EQ(any.Service(), "");
        EXPECT_EQ(any.Port(), 0);
        EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::LoopbackV4), "127.0.0.1");
        EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::LoopbackV6), "::1");
        EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::BroadcastV4), "255.255.255.255");
        EXPECT_EQ(HostAddr::SpecHost2Str(HostAddr::AnyV6), "::");

        boost::asio::ip::tcp::endpoint ep;
        ASSERT_TRUE(QmNet::TryConvertTcpEndPoint(HostAddr(HostAddr::LoopbackV6, 80), ep));
        EXPECT_TRUE(ep.address().is_v6());

        const HostAddr v4(boost::asio::ip::make_address("192.168.1.7"), 40000);
        EXPECT_EQ(v4.Host(), "192.168.1.7");
        EXPECT_EQ(v4.Port(), 40000);
        EXPECT_EQ(v4.ToString(), "192.168.1.7:40000");
        const HostAddr v6(boost::asio::ip::make_address("::1"), 7);
        EXPECT_TRUE(v6.IsV6Literal());
        // The brackets keep the port's colon apart from those of the address.
        EXPECT_EQ(v6.ToString(), "[::1]:7");
        EXPECT_TRUE(HostAddr().IsEmpty());
        EXPECT_TRUE(HostAddr().IsConsistent());
    }

    TEST(HostAddrDeathTest, InconsistentAddressesAreFatal)
    {
        // Each statement dies in a child process, so the next one still runs. The ports -1 and
        // 65536 lie just outside the valid range.
        EXPECT_DEATH(HostAddr("mediahost", -1), FatalText("IsConsistent()"));
        EXPECT_DEATH(HostAddr("mediahost", 65536), FatalText("IsConsistent()"));
        EXPECT_DEATH(HostAddr("sip://mediahost", -1), FatalText("IsConsistent()"));
        EXPECT_DEATH(HostAddr::SpecHost2Str(static_cast<HostAddr::SpecHost>(7)), FatalText("Wrong enum"));
        boost::asio::ip::udp::endpoint ep;
        // An empty address counts as consistent, so constructing it passes and the conversion is
        // what dies.
        EXPECT_DEATH(QmNet::TryConvertUdpEndPoint(HostAddr(), ep), FatalText("!addr.IsEmpty()"));
    }
}
