/*
 * Converts between levels, masks and their text, with one table behind every name and legacy
 * lookup. Both text functions end in LogLevelToString, so a level without a table entry still
 * prints as a number. LevelMaskToString compares a mask with what LevelToMask would build, so the
 * two must agree on which bit stands for which level.
 */
#include "QmLogV2/LogLevel.h"

#include <vector>

#include <boost/optional.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Raise.h"
#include "Utils/Text/NumberText.h"

namespace QmLogV2
{
    namespace
    {
        struct LevelMapEntry
        {
            // None means the older scale has no number for this level, so LegacyLevelToLevel
            // passes the entry over.
            LogLevel m_level;
            std::string m_name;
            boost::optional<LogLevel> m_legacy;
        };

        using LevelMapTable = std::vector<LevelMapEntry>;

        const LevelMapTable& Table()
        {
            // A function-local static is ready even when another file's static initialiser asks
            // for a level name.
            static const LevelMapTable g_table = {
                {0, "Off", LogLevel(0)},         {1, "Important", boost::none},
                {2, "Error", LogLevel(1)},       {3, "LogError", boost::none},
                {4, "LogTraceOnce", boost::none}, {5, "Warning", LogLevel(2)},
                {6, "LogInfo", boost::none},     {7, "Info", LogLevel(3)},
                {8, "LogTrace", boost::none},    {16, "User", LogLevel(4)},
            };
            return g_table;
        }
    }

    LogLevelMask LevelToMask(LogLevel level)
    {
        if (level <= 0)
            return 0;
        // Shifting a 32-bit value by 32 or more is undefined, so these levels never reach the
        // shift below.
        if (level >= c_logLevelCount)
            return 0xFFFFFFFFu;
        // Level 3 gives (1 << 3) - 1 = 7, the bits of levels 1 to 3.
        return (LogLevelMask(1) << level) - 1;
    }

    std::string LogLevelToString(LogLevel level)
    {
        for (const auto& entry : Table())
        {
            if (entry.m_level == level)
                return entry.m_name;
        }
        return std::to_string(level);
    }

    std::string LevelMaskToString(LogLevelMask mask)
    {
        if (mask == 0)
            return LogLevelToString(0);
        int high = 31;
        // Ends because the zero mask has already returned.
        while ((mask & (LogLevelMask(1) << high)) == 0)
            --high;
        // 0x7F has its highest bit at 6, so top is 7 and the result is "Info]"; 0x12 differs from
        // LevelToMask(5) = 0x1F and goes on to the list "Warning/Error".
        const auto top = static_cast<LogLevel>(high + 1);
        if (mask == LevelToMask(top))
            return LogLevelToString(top) + "]";
        std::string names;
        for (int bit = high; bit >= 0; --bit)
        {
            if ((mask & (LogLevelMask(1) << bit)) == 0)
                continue;
            if (!names.empty())
                names += "/";
            names += LogLevelToString(static_cast<LogLevel>(bit + 1));
        }
        return fmt::format("{} ({})", Utils::IntToHexString(mask, true, 4), names);
    }

    LogLevel LegacyLevelToLevel(LogLevel legacyLevel)
    {
        for (const auto& entry : Table())
        {
            if (entry.m_legacy && (*entry.m_legacy == legacyLevel))
                return entry.m_level;
        }
        ESS_THROW(ESS::Exception, fmt::format(L"Can't map legacy level {}", legacyLevel));
    }
}
