/*
 * Creates one registry on the first call and returns that same object afterwards.
 */
#include "Platform/Notifications.h"

#include <mutex>

namespace Platform
{
    namespace
    {
        MutexRecursive g_moduleMutex;
    }

    NotificationsData& Notifications()
    {
        static NotificationsData* pData = nullptr; // guarded by g_moduleMutex
        // Taken before the null test, so two first callers cannot both allocate.
        std::lock_guard<Platform::MutexRecursive> lock(g_moduleMutex);
        if (pData == nullptr)
            pData = new NotificationsData();
        return *pData;
    }
}
