#pragma once

#include <cstdint>

namespace Platform
{
    // Milliseconds of the system's timed waits; 0xFFFFFFFF waits without limit.
    using dword = std::uint32_t;
}
