#pragma once

// Command-line switches: an argument beginning with "--" opens a switch named
// by the rest of it, and the arguments up to the next switch are its values.
// Names are not checked against any list and may repeat; the caller decides
// what they mean. Stateless; any thread. Never throws, nothing is fatal for
// any input.
//
//     // {"--cr-crash-count", "3"} -> one item: name "cr-crash-count", values {"3"}
//     const auto res = AppUtils::ParseSwitches(args);

#include <string>
#include <vector>

namespace AppUtils
{
    struct CmdItem
    {
        std::wstring name;                // the argument without "--", as given
        std::vector<std::wstring> values; // in argument order, possibly none
    };

    struct SwitchParserResult
    {
        std::wstring error;         // empty when parsing succeeded
        std::vector<CmdItem> items; // in argument order; empty on error
    };

    // args: the program's arguments without the program path.
    SwitchParserResult ParseSwitches(const std::vector<std::wstring>& args);
}
