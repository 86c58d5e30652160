#pragma once

// Levels and level masks of the log tree.
//
// A tag carries a level from 1 to 31; a node enables levels with a 32-bit
// mask in which bit L-1 stands for level L. Level 0 means "off" in the level
// table and in the level options. The named levels and their legacy numbers
// (the older five-step scale Off, Error, Warning, Info, User that the level
// options still accept) come from one table built on first use.
//
// Stateless apart from that table; any thread. Nothing here is fatal; an
// unknown legacy level throws ESS::Exception.

#include <cstdint>
#include <string>

namespace QmLogV2
{
    using LogLevel = std::int16_t;
    using LogLevelMask = std::uint32_t;

    constexpr LogLevel c_logLevelCount = 32;

    // The named levels of the level table.
    enum class KnownLogLevel : std::int16_t
    {
        Off = 0,
        Important = 1,
        Error = 2,
        LogError = 3,
        LogTraceOnce = 4,
        Warning = 5,
        LogInfo = 6,
        Info = 7,
        LogTrace = 8,
        User = 16,
    };

    // Bits 0 to level-1 set; 0 for a level of 0 or below, all ones from 32 on.
    LogLevelMask LevelToMask(LogLevel level);

    // The table's name of the level, or the level in decimal ("12").
    std::string LogLevelToString(LogLevel level);

    // "Off" for 0; "<name>]" for a contiguous run from bit 0 ("Info]", "10]");
    // otherwise "0x%08x (<names of set levels, highest first, joined by '/'>)".
    std::string LevelMaskToString(LogLevelMask mask);

    // Level of the legacy scale's number (0 -> 0, 1 -> 2, 2 -> 5, 3 -> 7, 4 -> 16);
    // any other number throws ESS::Exception "Can't map legacy level <n>".
    LogLevel LegacyLevelToLevel(LogLevel legacyLevel);
}
