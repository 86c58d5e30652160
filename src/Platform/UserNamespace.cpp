#include "Platform/UserNamespace.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

        // The kernel's overflow uid setting, a file of the system's root: the
        // owner it shows as here, and the uid it holds (Linux's default where
        // that cannot be read). False where it cannot be opened, or where
        // the file at its name is not procfs's.
        bool ReadOverflowSetting(std::uint32_t& rootShownAs, std::uint32_t& overflow)
        {
            const int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            struct statfs fsInfo{};
            struct stat st{};
            std::string text;
            const bool onProc = fstatfs(fd, &fsInfo) == 0 && fsInfo.f_type == PROC_SUPER_MAGIC && fstat(fd, &st) == 0;
            const bool gotText = onProc && detail::ReadOpenProcText(fd, 32, text) == 0;
            // Linux releases the descriptor even when close reports EINTR.
            close(fd);
            if (!onProc)
                return false;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            std::uint64_t uid = 0;
            overflow = gotText && ParseUid(text, uid) ? static_cast<std::uint32_t>(uid) : c_defaultOverflowUid;
            rootShownAs = st.st_uid;
            return true;
        }
    }

    bool detail::LeavesOutRootAndOverflow(const std::string& uidMap, std::uint32_t rootShownAs,
                                          std::uint32_t overflow)
    {
        if (rootShownAs != overflow)
            return false;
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
            if (inside <= overflow && overflow - inside < count)
                return false;
        }
        return any;
    }

    bool IsUnmappedOwnerWithoutRoot(uid_t uid)
    {
        std::uint32_t rootShownAs = 0;
        std::uint32_t overflow = 0;
        std::string uidMap;
        return ReadOverflowSetting(rootShownAs, overflow) && uid == overflow &&
               detail::ReadProcText("/proc/self/uid_map", c_maxProcText, uidMap) == 0 &&
               detail::LeavesOutRootAndOverflow(uidMap, rootShownAs, overflow);
    }
}
