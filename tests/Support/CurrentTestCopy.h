#pragma once

// Runs the current test again in a copy of its program, started through a
// wrapper that sets up what the case needs (namespaces, a seccomp filter):
//
//     through... <this program> --gtest_filter=<this test>
//
// with env added to the environment, which tells the copy that it is one.
// Where the wrapper is empty the copy is started directly.

#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"

namespace TestSupport
{
    // The copy's exit status; its output in lines. A copy that fails has
    // its output printed under the test's.
    inline int RunCurrentTestCopy(const std::vector<std::string>& through, const std::vector<std::string>& env,
                                  std::vector<std::string>& lines)
    {
        const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> command = through;
        command.push_back(self);
        command.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
        const std::string program = command.front();
        command.erase(command.begin());
        ChildProgram copy(program, command, env);
        const int status = copy.Wait();
        lines = copy.Lines();
        if (status != 0)
        {
            for (const std::string& line : lines)
                std::cout << "  | " << line << std::endl;
        }
        return status;
    }
}
