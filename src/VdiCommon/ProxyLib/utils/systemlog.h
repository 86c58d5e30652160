#pragma once

// The proxy loader's system-log messages all pass through one replaceable
// function, so that a test can take them in place of the system's log.
//
// Threads: set g_systemLog before the loader is used, from one thread.

#include <string>

namespace Utils
{
    // priority: the syslog level (LOG_INFO, LOG_WARNING ...).
    using SystemLogFunc = void (*)(int priority, const std::string& text);

    // The C library's syslog, with the process's default identity and
    // facility.
    void SystemLogToSyslog(int priority, const std::string& text);

    extern SystemLogFunc g_systemLog;

    inline void SystemLog(int priority, const std::string& text)
    {
        g_systemLog(priority, text);
    }
}
