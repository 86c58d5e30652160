#include "VdiCommon/ProxyLib/utils/systemlog.h"

#include <syslog.h>

namespace Utils
{
    void SystemLogToSyslog(int priority, const std::string& text)
    {
        // The text is data, never a format.
        ::syslog(priority, "%s", text.c_str());
    }

    SystemLogFunc g_systemLog = &SystemLogToSyslog;
}
