#pragma once

// Level options: one line such as "R = 2; R.App.UI = 3; *Trans* = 0xFFFF"
// that says which levels are enabled on which nodes. A node is an exact full
// name or a pattern in which "*" stands for any text; a mode is a mask
// ("0x1F"), a level and all below it ("5]") or a legacy level ("2").
//
// Items are processed in the byte order of their node texts. For a node an
// exact entry wins; otherwise the first pattern (in that order) that matches
// the whole full name; otherwise the node inherits from its parent.
//
// Parsing has no shared state; the mapper is immutable and may be called from
// any thread. Every error throws (ESS::Exception or BadLexicalCast) and
// nothing of the text is used.

#include <string>

#include "QmLogV2/LogRoot.h"

namespace QmLogV2
{
    struct LevelParseResult
    {
        LevelMapperFn m_mapper;
        // "<node> = <mask text>" per option, in processing order, joined with "\n".
        std::string m_summary;
    };

    LevelParseResult ParseLogLevelOptions(const std::string& options);
}
