#include "VdiCommon/ProxyLib/utils/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "VdiCommon/ProxyLib/utils/systemlog.h"

namespace Utils
{
    namespace
    {
        // The descriptor of the opened file, -1 unless it is the user's own
        // regular file with no other name: a hard link planted at the path
        // would have another of the user's files emptied and overwritten.
        // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing
        // for a regular file.
        int OpenOwnRegularFile(const std::string& path)
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                  S_IRUSR | S_IWUSR);
            if (fd < 0)
                return -1;
            struct stat status;
            // Emptied only after the check, so a refused file keeps its contents.
            if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
                status.st_uid != ::geteuid() || ::ftruncate(fd, 0) != 0)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }
    }

    std::string DateTimeHelper::GetLocalTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm local{};
        ::localtime_r(&now.tv_sec, &local);
        return Format(local, int(now.tv_nsec / 1000000));
    }

    std::string DateTimeHelper::Format(const std::tm& local, int milliseconds)
    {
        char stamp[96];
        std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03d %02d/%02d/%02d", local.tm_hour, local.tm_min,
                      local.tm_sec, milliseconds, (local.tm_year + 1900) % 2000, local.tm_mon + 1, local.tm_mday);
        return stamp;
    }

    Logger::Logger(const std::string& path) : m_path(path)
    {
        const int fd = OpenOwnRegularFile(path);
        if (fd >= 0)
        {
            m_file = ::fdopen(fd, "a");
            if (m_file == nullptr)
                ::close(fd);
        }
        if (m_file != nullptr)
            SystemLog(LOG_INFO, "Logger opened file: '" + path + "'");
        else
            SystemLog(LOG_WARNING, "Logger cannot open file: '" + path + "'");
    }

    Logger::~Logger()
    {
        if (m_file != nullptr)
            std::fclose(m_file);
    }

    void Logger::Write(const std::string& text)
    {
        Write(DateTimeHelper::GetLocalTime(), text);
    }

    void Logger::Write(const std::string& stamp, const std::string& text)
    {
        if (m_file != nullptr)
        {
            const std::string line = stamp + " " + text + "\n";
            // The stream buffers: a full disk shows at the flush, not the write.
            const size_t written = std::fwrite(line.data(), 1, line.size(), m_file);
            if (std::fflush(m_file) == 0 && written > 0)
                return;
        }
        if (m_writeFailureReported)
            return;
        m_writeFailureReported = true;
        SystemLog(LOG_WARNING, "Logger cannot write to file " + m_path);
    }
}
