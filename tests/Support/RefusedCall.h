#pragma once

// A copy of the current test (CurrentTestCopy.h) run where a system call is
// refused: through a wrapper built from tests/Platform/helper/RefuseCallExec.cpp
// (NoPidfdExec, NoShmatExec), which installs a seccomp filter and executes
// the copy under it.
//
//     if (!TestSupport::InCopyWithCallRefused(NO_SHMAT_EXEC, c_myCaseVar))
//         return;
//     // the case itself, in the copy
//
// The copy has the variable var in its environment.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Support/ChildProgram.h"
#include "Support/CurrentTestCopy.h"

namespace TestSupport
{
    // Why wrapper cannot install its filter here; empty where it can.
    inline std::string WhyNoFilter(const std::string& wrapper)
    {
        const int probe = ChildProgram(wrapper, {"/bin/true"}).Wait();
        if (probe == 0)
            return std::string();
        return "no seccomp filter can be installed here (" + wrapper + " /bin/true: exit status " +
               std::to_string(probe) + ")";
    }

    // True in the copy, where the case goes on. Elsewhere runs the copy with
    // var=1 and answers false: the copy's outcome is the test's, and where
    // no filter can be installed the test is skipped with the reason.
    inline bool InCopyWithCallRefused(const std::string& wrapper, const char* var)
    {
        if (std::getenv(var) != nullptr)
            return true;
        const std::string noFilter = WhyNoFilter(wrapper);
        if (!noFilter.empty())
        {
            [&noFilter]() { GTEST_SKIP() << noFilter; }();
            return false;
        }
        TakeCopyOutcome(RunCurrentTestCopy({wrapper}, {std::string(var) + "=1"}));
        return false;
    }
} // namespace TestSupport
