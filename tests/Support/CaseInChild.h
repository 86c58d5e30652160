#pragma once

// Runs the current test case again, alone, in a child process: this program
// with a filter naming only that case. For a case that needs process-wide
// state of its own (made once per process, such as the configuration) when
// the running process already made it for another case; ctest starts a
// process per case, where such a case runs in place.

#include <string>

#include <gtest/gtest.h>

#include "Support/ChildProgram.h"

namespace TestSupport
{
    // True when the case passed there; otherwise `output` holds what the
    // child printed (its standard error stays the test's).
    inline bool RunCaseInChild(std::string& output)
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        ChildProgram child("/proc/self/exe", {"--gtest_filter=" + name});
        const int code = child.Wait();
        output.clear();
        for (const std::string& line : child.Lines())
            output += line + "\n";
        return code == 0;
    }
}
