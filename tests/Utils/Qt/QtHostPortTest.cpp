/*
 * Tests two helpers for host and port text: one cuts the port off, the other tells whether the
 * host is an IPv4 address.
 */
#include <string>

#include <gtest/gtest.h>

#include "Utils/Qt/QtHostPort.h"

namespace
{
    TEST(QtHostPortTest, CutPortKeepsTheTextBeforeTheLastColon)
    {
        // The cut is purely textual: "fe80::1" loses its last group and keeps a colon, and text
        // without a colon comes back whole.
        const std::pair<const char*, const char*> cases[] = {
            {"host:80", "host"},           {"host", "host"}, {":80", ""},
            {"fe80::1", "fe80:"},          {"", ""},         {"a:b:c", "a:b"},
            {"10.1.2.3:5060", "10.1.2.3"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, UtilsQt::CutPort(c.first)) << c.first;
    }

    TEST(QtHostPortTest, IsIPv4LooksAtTheHostPartOnly)
    {
        // A port does not spoil the match, but 256 is too large for an address part.
        const std::pair<const char*, bool> cases[] = {
            {"10.1.2.3:5060", true}, {"10.1.2.3", true}, {"host:80", false}, {"::1", false}, {"", false},
            {"256.1.1.1", false},    {"fe80::1", false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, UtilsQt::IsIPv4(c.first)) << c.first;
    }
}
