/*
 * Exercises Mutexed, which guards a value with a mutex and gives access through LockPtr. The first
 * block tries a move-only value, a record and assignment. The second lets many threads raise one
 * counter and compares the total with the computed one, which fails if increments are lost.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ESS/TutAssert.h"
#include "Platform/Mutex.h"
#include "Platform/OsVersion.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/SelfTests/SelfTests.h"
#include "Utils/Threads/Mutexed.h"
#include "Utils/Threads/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        struct MutexedRecord
        {
            int m_count = 0;
            std::string m_name;
        };
    }

    void MutexedTest()
    {
        using Platform::MutexRecursive;

        // The plain uses compile and run; nothing to check.
        {
            const Mutexed<std::unique_ptr<int>, MutexRecursive> owner(std::make_unique<int>(10));
            static_cast<void>(**owner.LockPtr());

            const Mutexed<MutexedRecord, MutexRecursive> record;
            record.LockPtr()->m_count = 1;
            {
                // The named pointer keeps both writes under one lock, unlike the temporary above,
                // which lasts for one statement.
                const auto p = record.LockPtr();
                p->m_count += 1;
                p->m_name = "two";
            }

            Mutexed<int, MutexRecursive> zero(0);
            const Mutexed<int, MutexRecursive> one(1);
            zero = one;
        }

        // The counter crosses 2^32 on the way: a narrower one loses the carry.
        const std::uint64_t threads = Platform::OsVersion::IsOSWin() ? 512 : 64;
        const std::uint64_t increments = 1024;
        const Mutexed<std::uint64_t, MutexRecursive> counter(0xFFFFFF00);
        {
            std::vector<std::unique_ptr<IVirtualDestroy>> list;
            for (std::uint64_t i = 0; i < threads; ++i)
            {
                // The lambda captures a copy of counter, so the total is right only if copies of a
                // Mutexed share one value.
                list.push_back(CreateThreadRunFn(
                    [counter]() {
                        for (std::uint64_t n = 0; n < increments; ++n)
                            *counter.LockPtr() += 1;
                    },
                    "test"));
            }
        } // each thread object waits for its thread

        // threads is 64 bits wide, so the sum is too: 64 * 1024 = 0x10000 gives 0x10000FF00.
        const std::uint64_t val = 0xFFFFFF00 + threads * increments;
        const auto p = counter.LockPtr();
        TUT_ASSERT(*p == val);
    }
}
