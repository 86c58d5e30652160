#pragma once

// A drive with its sizes, as text for diagnostics. This platform enumerates
// no drives; the record is filled by whoever has the figures.
//
// A value type; any thread. Nothing here is fatal.

#include <cstdint>
#include <string>

namespace Platform
{
    struct DriveInfo
    {
        // Single bits; combinations have no name.
        enum Type : unsigned
        {
            dtRemovable = 1,
            dtFixed = 2,
            dtRemote = 4,
            dtCdRom = 8,
            dtRam = 16,
        };

        std::wstring m_name;
        Type m_type = dtFixed;
        std::uint64_t m_totalSize = 0; // bytes
        std::uint64_t m_freeSize = 0;  // bytes

        // "Removable", "Fixed", "Remote", "CD-Rom", "RAM", else "Unknown".
        static std::wstring TypeToString(Type type);

        // "Drive <name> <type>, total space: <t>, free space: <f>, available: <f>",
        // sizes with binary prefixes and one decimal (1.0G); "available" has
        // no figure of its own and repeats the free size.
        std::wstring ToString() const;
    };
}
