#pragma once

// Takes the proxy loader's system-log messages in place of syslog for the
// object's life (the loader linked into the test program).

#include <string>
#include <utility>
#include <vector>

#include <syslog.h>

#include "VdiCommon/ProxyLib/utils/systemlog.h"

class SystemLogRecorder
{
public:
    using Message = std::pair<int, std::string>;

    SystemLogRecorder()
    {
        Messages().clear();
        Utils::g_systemLog = &Take;
    }

    ~SystemLogRecorder() { Utils::g_systemLog = &Utils::SystemLogToSyslog; }

    SystemLogRecorder(const SystemLogRecorder&) = delete;
    SystemLogRecorder& operator=(const SystemLogRecorder&) = delete;

    // The messages so far, oldest first.
    static std::vector<Message>& Messages()
    {
        static std::vector<Message> s_messages;
        return s_messages;
    }

private:
    static void Take(int priority, const std::string& text) { Messages().emplace_back(priority, text); }
};
