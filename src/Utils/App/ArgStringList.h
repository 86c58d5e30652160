#pragma once

// Utils::ArgStringList: a program's arguments as a queue of narrow texts (in
// the locale's 8-bit encoding), consumed from the front, with a JSON form for
// passing them on.
//
// The JSON form is UTF-8 text of one object whose members "arg0", "arg1", ...
// hold the arguments in order as strings. Reading it stops at the first
// missing index, so a gap ends the list; a number or boolean member
// contributes its text ("5", "true"); a root array gives no arguments. Text
// that is not a JSON object or array, or a member that is an object, array
// or null, throws Utils::JsonNode::Error.
//
// A value type: one object per thread at a time; nothing is fatal.

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "Utils/Memory/ByteArray.h"

namespace Utils
{
    class ArgStringList : public std::deque<std::string>
    {
    public:
        // argv[0] .. argv[argc - 1], in order.
        ArgStringList(int argc, char** argv);
        // From the JSON form; a null or empty buffer gives an empty list.
        explicit ArgStringList(const ByteArray& bytes);

        ByteArray Serialize() const;
        std::vector<std::wstring> ToLocale() const;

        // Arguments that macOS's launcher and Qt's QML debugger add on their
        // own: "-psn_..." and "-qmljsdebugger...", letters in any case.
        static bool FilterSpecialArg(const std::string& arg);
    };

    // True when some element equals value exactly.
    template <class TCont, class TValue>
    bool ExistsInContValue(const TCont& cont, const TValue& value)
    {
        return std::find(cont.begin(), cont.end(), value) != cont.end();
    }
}
