#pragma once

// Source and session ids for every connection of the process, drawn from one
// generator seeded with the tick count on the first request. Ids are
// distinct within a process as far as the generator's sequence is; two
// processes seeded in the same tick draw the same ids.
//
// Any thread: one mutex serialises the draws.

#include <cstdint>

namespace SessTranspLayer
{
    class IdGen
    {
    public:
        // Never 0.
        static std::uint64_t GenSrcId();
        // Never 0.
        static std::uint32_t GenSessionId();
    };
}
