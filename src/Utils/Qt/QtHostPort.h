#pragma once

// Texts of a host with an optional port ("host:80", "10.1.2.3:5060").
//
// Stateless; any thread.

#include <string>

namespace UtilsQt
{
    // The text before the last colon; the text itself when it has none.
    // An IPv6 address is cut as well: "fe80::1" gives "fe80:".
    std::string CutPort(const std::string& hostAndPort);

    // True when the host part (CutPort), decoded as UTF-8, is an IPv4 address for QHostAddress.
    bool IsIPv4(const std::string& hostAndPort);
}
