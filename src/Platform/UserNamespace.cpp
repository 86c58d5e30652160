#include "Platform/UserNamespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <sstream>

namespace Platform
{
    namespace
    {
        // What Linux shows where its setting cannot be read.
        constexpr std::uint32_t c_defaultOverflowUid = 65534;
        // A uid_map holds at most 340 lines of three numbers of ten digits.
        constexpr std::size_t c_maxProcText = 16384;

        // A small /proc file's whole text; false where it cannot be read or
        // is longer than max.
        bool ReadProcText(const char* path, std::size_t max, std::string& text)
        {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            text.assign(max + 1, '\0');
            std::size_t size = 0;
            bool ok = true;
            while (size < text.size())
            {
                const ssize_t got = ::read(fd, &text[size], text.size() - size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    ok = false;
                if (got <= 0)
                    break;
                size += static_cast<std::size_t>(got);
            }
            ::close(fd);
            text.resize(size);
            return ok && size <= max;
        }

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
            if (!ReadProcText("/proc/sys/kernel/overflowuid", 32, text))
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
        return uid == overflow && ReadProcText("/proc/self/uid_map", c_maxProcText, uidMap) &&
               detail::MapsNeitherRootNorOverflow(uidMap, overflow);
    }
}
