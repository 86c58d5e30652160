#pragma once

#include <cstdint>

namespace Platform
{
    using byte = std::uint8_t;
    using word = std::uint16_t;
    // Milliseconds of the system's timed waits; 0xFFFFFFFF waits without limit.
    using dword = std::uint32_t;
}
