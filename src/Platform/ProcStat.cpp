/*
 * Turns the kernel's one-line process record into a ProcStat. ReadProcStat builds the path,
 * ReadProcText opens and closes the file, ReadOpenProcText collects the bytes up to a limit, and
 * ParseProcStat picks out four fields. Failures travel back as errno values, and the caller's
 * ProcStat is written after all checks have passed.
 */
#include "Platform/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

namespace Platform
{
    namespace
    {
        // The fields after the name, from the state (field 3) on.
        constexpr std::size_t c_stateField = 3;
        constexpr std::size_t c_parentField = 4;
        constexpr std::size_t c_threadsField = 20;
        constexpr std::size_t c_startTimeField = 22;

        // Decimal digits only, in range.
        bool ParseUnsigned(const std::string& text, std::uint64_t& value)
        {
            if (text.empty())
                return false;
            std::uint64_t res = 0;
            for (const char c : text)
            {
                if (c < '0' || c > '9')
                    return false;
                const auto digit = static_cast<std::uint64_t>(c - '0');
                // Tests before multiplying, so the check itself cannot overflow. At
                // 1844674407370955161 a further digit 5 still fits the 64-bit maximum, while 6 is
                // refused.
                if (res > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    return false;
                res = res * 10 + digit;
            }
            value = res;
            return true;
        }
    }

    bool detail::ParseProcStat(const std::string& text, ProcStat& stat)
    {
        const std::size_t open = text.find('(');
        // Searching from the end copes with a name such as "a) b", whose own parenthesis would
        // otherwise end it too early.
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            return false;

        // Single blanks between the fields; the line may end with a newline.
        std::array<std::string, c_startTimeField - c_stateField + 1> fields;
        // Field n is stored at index n - 3, so the thread count (field 20) is at index 17. Reading
        // stops after field 22, and later fields are not looked at.
        std::size_t count = 0;
        std::size_t at = close + 1;
        while (count < fields.size())
        {
            // Here at stands on the separator before the next field. A newline or the end of the
            // text means the line has too few fields.
            if (at >= text.size() || text[at] != ' ')
                return false;
            const std::size_t from = at + 1;
            at = text.find_first_of(" \n", from);
            fields[count++] = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
            // Moves at to the end, so that another round fails the check above, while a complete
            // set of fields ends the loop normally.
            if (at == std::string::npos)
                at = text.size();
        }

        const std::string& state = fields[0];
        const std::string& parentText = fields[c_parentField - c_stateField];
        std::uint64_t parent = 0;
        std::uint64_t threads = 0;
        std::uint64_t startTime = 0;
        // Only the fields used are checked; others may be negative, which ParseUnsigned would
        // refuse. The parent must also fit the signed type it is stored in.
        if (state.size() != 1 || !ParseUnsigned(parentText, parent) ||
            parent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            !ParseUnsigned(fields[c_threadsField - c_stateField], threads) ||
            !ParseUnsigned(fields[c_startTimeField - c_stateField], startTime))
            return false;
        stat.state = state[0];
        stat.parent = static_cast<std::int64_t>(parent);
        stat.threads = threads;
        stat.startTime = startTime;
        return true;
    }

    int detail::ReadProcText(const std::string& path, std::size_t max, std::string& text)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const int err = ReadOpenProcText(fd, max, text);
        // Linux releases the descriptor even when close reports EINTR.
        close(fd);
        return err;
    }

    int detail::ReadOpenProcText(int fd, std::size_t max, std::string& text)
    {
        // One byte more than allowed, so that a text that is too long shows itself: with max 2048,
        // reading 2049 bytes gives EFBIG, while exactly 2048 is accepted.
        text.assign(max + 1, '\0');
        std::size_t size = 0;
        int err = 0;
        // A read may return less than asked, so it repeats until the end of the file, an error or
        // a full buffer. An interrupted read is tried again.
        while (size < text.size())
        {
            const ssize_t got = read(fd, &text[size], text.size() - size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                err = errno;
            if (got <= 0)
                break;
            size += static_cast<std::size_t>(got);
        }
        // Drops the unused filler; after an error the text still holds what had been read.
        text.resize(size);
        if (err == 0 && size > max)
            err = EFBIG;
        return err;
    }

    int detail::ReadProcStat(std::int64_t pid, ProcStat& stat)
    {
        // 52 fields of at most 20 digits and a name of 16 bytes fit.
        std::string text;
        const int err = ReadProcText("/proc/" + std::to_string(pid) + "/stat", 2048, text);
        if (err != 0)
            return err;
        return ParseProcStat(text, stat) ? 0 : EIO;
    }
}
