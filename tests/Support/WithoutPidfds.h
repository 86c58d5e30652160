#pragma once

// Runs the current test again in a copy of its program under NoPidfdExec,
// where pidfd_open answers ENOSYS (a kernel before 5.3, a seccomp profile):
//
//     if (!TestSupport::InCopyWithoutPidfds(NO_PIDFD_EXEC))
//         return;
//     // the case itself, in the copy
//
// The copy (CurrentTestCopy.h) has c_withoutPidfdsVar in its environment.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Support/RefusedCall.h"

namespace TestSupport
{
    constexpr const char* c_withoutPidfdsVar = "SONVALE_TEST_WITHOUT_PIDFDS";

    // True in the copy.
    inline bool RunsWithoutPidfds()
    {
        return std::getenv(c_withoutPidfdsVar) != nullptr;
    }

    // True when pidfd_open answers ENOSYS here, as it must in the copy.
    inline bool PidfdsRefused()
    {
        const long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
        if (pidfd >= 0)
        {
            close(static_cast<int>(pidfd));
            return false;
        }
        return errno == ENOSYS;
    }

    // True in the copy, where the case goes on. Elsewhere runs the copy and
    // answers false: the copy's outcome is the test's (CurrentTestCopy.h),
    // and where no copy can be run the test is skipped with the reason.
    inline bool InCopyWithoutPidfds(const std::string& wrapper)
    {
        return InCopyWithCallRefused(wrapper, c_withoutPidfdsVar);
    }
} // namespace TestSupport
