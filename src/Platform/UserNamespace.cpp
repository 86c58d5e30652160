#include "Platform/UserNamespace.h"

#include <cstddef>
#include <limits>
#include <sstream>

#include "Platform/ProcStat.h"

namespace Platform
{
    namespace
    {
        // What Linux shows where its setting cannot be read.
        constexpr std::uint32_t c_defaultOverflowUid = 65534;
        // A uid_map holds at most 340 lines of three numbers of ten digits.
        constexpr std::size_t c_maxProcText = 16384;

        // Decimal digits only, within 32 bits.
        bool ParseUid(const std::string& text, std::uint64_t& value)
        {
            if (text.empty() || text.size() > 10)
                return false;
            std::uint64_t res = 0;
            for (const char c : text)
            {
                if (c < '0' || c > '9')
                    return false;
                res = res * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (res > std::numeric_limits<std::uint32_t>::max())
                return false;
            value = res;
            return true;
        }

        std::uint32_t OverflowUid()
        {
            std::string text;
            std::uint64_t uid = 0;
            if (detail::ReadProcText("/proc/sys/kernel/overflowuid", 32, text) != 0)
                return c_defaultOverflowUid;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            return ParseUid(text, uid) ? static_cast<std::uint32_t>(uid) : c_defaultOverflowUid;
        }
    }

    bool detail::MapsNeitherRootNorOverflow(const std::string& uidMap, std::uint32_t overflow)
    {
        std::istringstream lines(uidMap);
        bool any = false;
        for (std::string line; std::getline(lines, line); any = true)
        {
            std::istringstream fields(line);
            std::string text[3];
            std::string more;
            fields >> text[0] >> text[1] >> text[2];
            std::uint64_t inside = 0;
            std::uint64_t outside = 0;
            std::uint64_t count = 0;
            if (!ParseUid(text[0], inside) || !ParseUid(text[1], outside) || !ParseUid(text[2], count) || count == 0 ||
                (fields >> more))
                return false;
            if (outside == 0 || (inside <= overflow && overflow - inside < count))
                return false;
        }
        return any;
    }

    bool IsUnmappedOwnerWithoutRoot(uid_t uid)
    {
        const std::uint32_t overflow = OverflowUid();
        std::string uidMap;
        return uid == overflow && detail::ReadProcText("/proc/self/uid_map", c_maxProcText, uidMap) == 0 &&
               detail::MapsNeitherRootNorOverflow(uidMap, overflow);
    }
}
