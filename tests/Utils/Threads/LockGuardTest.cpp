/*
 * Checks that a guard keeps its mutex locked until the end of its scope and no longer, and that an
 * exception thrown by the unlock ends the process with SIGTERM instead of reaching the caller.
 */
#include <csignal>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Mutex.h"
#include "Utils/Threads/LockGuard.h"

namespace
{
    TEST(LockGuardTest, HoldsTheMutexForItsScope)
    {
        Platform::Mutex mutex;
        // try_lock from the owning thread is undefined: probe from another one.
        auto lockableElsewhere = [&mutex] {
            bool locked = false;
            // The join comes before locked is read, so a plain bool is enough. A successful probe
            // unlocks again, on the thread that locked, and leaves the mutex free.
            std::thread([&] {
                locked = mutex.try_lock();
                if (locked)
                    mutex.unlock();
            }).join();
            return locked;
        };
        {
            Utils::LockGuard guard(mutex);
            EXPECT_FALSE(lockableElsewhere());
        }
        EXPECT_TRUE(lockableElsewhere());
    }

    struct ThrowingUnlockMutex
    {
        void lock() {}
        void unlock() { throw std::runtime_error("unlock failed"); }
    };

    TEST(LockGuardDeathTest, ExceptionFromTheReleaseIsFatal)
    {
        ThrowingUnlockMutex mutex;
        EXPECT_EXIT({ Utils::LockGuard guard(mutex); }, testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Utils::LockGuard\n.*unlock failed");
    }
}
