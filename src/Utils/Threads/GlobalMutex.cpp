#include "Utils/Threads/GlobalMutex.h"

#include "Platform/Mutex.h"

namespace Utils
{
    namespace
    {
        // Created while the library loads, destroyed at process exit.
        Platform::MutexRecursive g_globalMutex;
    }

    void GlobalMutextLock()
    {
        g_globalMutex.lock();
    }

    void GlobalMutextUnlock()
    {
        g_globalMutex.unlock();
    }
}
