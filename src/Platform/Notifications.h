#pragma once

#include <map>
#include <string>

#include "Platform/Mutex.h"

namespace Platform
{
    // Process-wide named registry behind a recursive mutex; created on first use,
    // never destroyed.
    struct NotificationsData
    {
        MutexRecursive mutex;
        std::map<std::string, void*> items; // guarded by mutex
    };

    NotificationsData& Notifications();
}
