#include "Utils/Archive/Crc32.h"

#include <zlib.h>

namespace Utils
{
    std::uint32_t UpdateCRC32(const void* data, std::int32_t length, std::uint32_t crc, bool invert)
    {
        if (length <= 0)
            return invert ? ~crc : crc;

        // zlib inverts the register on entry and on exit; undo both so that
        // the caller's register convention holds.
        const uLong zlibResult =
            crc32(static_cast<uLong>(~crc), static_cast<const Bytef*>(data), static_cast<uInt>(length));
        const std::uint32_t reg = ~static_cast<std::uint32_t>(zlibResult);
        return invert ? ~reg : reg;
    }
}
