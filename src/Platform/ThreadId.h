#pragma once

#include <string>

namespace Platform
{
    // Opaque, pointer-sized thread id (Qt's current-thread id).
    using ThreadID = void*;

    ThreadID GetCurrentThreadID();

    namespace ThreadUtils
    {
        // The id as an unsigned 64-bit number in decimal.
        std::string ThreadIdToStr(ThreadID id);
        // name + "/" + the calling thread's registered name.
        std::string MakeThreadName(const std::string& name);
    }
}
