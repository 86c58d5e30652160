#pragma once

// The lock types of the system. Both are standard mutexes, so std::lock_guard
// and std::unique_lock work on them and ThreadSanitizer sees every
// acquire/release (Debian's Qt is not instrumented: a QMutex would make every
// structure it guards look racy).

#include <mutex>

namespace Platform
{
    // Non-recursive: the owning thread must not lock it again.
    class Mutex : public std::mutex
    {
    };

    // The owning thread may lock it again.
    class MutexRecursive : public std::recursive_mutex
    {
    };
}
