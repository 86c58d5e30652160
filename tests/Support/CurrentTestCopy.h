#pragma once

// Runs the current test again in a copy of its program, started through a
// wrapper that sets up what the case needs (namespaces, a seccomp filter):
//
//     through... <this program> --gtest_filter=<this test>
//
// with env added to the environment, which tells the copy that it is one.
// Where the wrapper is empty the copy is started directly.
//
//     const TestSupport::TestCopy copy = TestSupport::RunCurrentTestCopy({wrapper}, {"MY_CASE=1"});
//     TestSupport::TakeCopyOutcome(copy); // the copy's pass, skip or failure becomes ours
//
// A copy passes only when it ran exactly this one test and passed it: its
// exit status alone says nothing, as GoogleTest exits 0 when its filter
// matches no test (a renamed test) and when the test skips.

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"

namespace TestSupport
{
    // What a copy of the current test came to.
    struct TestCopy
    {
        enum class Outcome
        {
            Passed,  // ran exactly this test and passed it
            Skipped, // ran exactly this test, which skipped
            Failed,  // anything else
        };

        Outcome outcome = Outcome::Failed;
        int status = -1;                // the copy's exit status
        std::string why;                // Skipped: the copy's reason; Failed: what was wrong
        std::vector<std::string> lines; // the copy's output
    };

    // For GoogleTest's messages.
    inline void PrintTo(TestCopy::Outcome outcome, std::ostream* out)
    {
        *out << (outcome == TestCopy::Outcome::Passed    ? "Passed"
                 : outcome == TestCopy::Outcome::Skipped ? "Skipped"
                                                         : "Failed");
    }

    namespace detail
    {
        inline bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start)
        {
            return std::any_of(lines.begin(), lines.end(),
                               [&start](const std::string& line) { return line.compare(0, start.size(), start) == 0; });
        }

        // The message GoogleTest printed for test's skip: the lines between
        // its start and its "[  SKIPPED ]" line, without the location line.
        inline std::string SkipMessage(const std::vector<std::string>& lines, const std::string& test)
        {
            const std::string run = "[ RUN      ] " + test;
            const std::string skipped = "[  SKIPPED ] " + test + " (";
            std::string message;
            bool inside = false;
            for (const std::string& line : lines)
            {
                if (line == run)
                {
                    inside = true;
                    continue;
                }
                if (!inside)
                    continue;
                if (line.compare(0, skipped.size(), skipped) == 0)
                    break;
                const std::string location = ": Skipped";
                const bool isLocation = line.size() >= location.size() &&
                                        line.compare(line.size() - location.size(), location.size(), location) == 0;
                if (isLocation || line.empty())
                    continue;
                message += (message.empty() ? "" : " ") + line;
            }
            return message.empty() ? "the copy of the test skipped without a reason" : message;
        }

        inline TestCopy::Outcome Judge(TestCopy& copy, const std::string& test)
        {
            const std::vector<std::string>& lines = copy.lines;
            const bool oneRan = HasLineStartingWith(lines, "[==========] 1 test from 1 test suite ran.");
            if (copy.status == 0 && oneRan && HasLineStartingWith(lines, "[  SKIPPED ] " + test + " ("))
            {
                copy.why = SkipMessage(lines, test);
                return TestCopy::Outcome::Skipped;
            }
            if (copy.status == 0 && oneRan && HasLineStartingWith(lines, "[       OK ] " + test + " (") &&
                HasLineStartingWith(lines, "[  PASSED  ] 1 test."))
                return TestCopy::Outcome::Passed;
            if (copy.status != 0)
                copy.why = "the copy of " + test + " ended with exit status " + std::to_string(copy.status);
            else if (!HasLineStartingWith(lines, "[ RUN      ] " + test))
                copy.why = "the copy did not run " + test + " (exit status 0)";
            else
                copy.why = "the copy of " + test + " did not run that one test alone and pass it (exit status 0)";
            return TestCopy::Outcome::Failed;
        }
    } // namespace detail

    // Runs the copy and judges it; a copy that failed has its output printed
    // under the test's.
    inline TestCopy RunCurrentTestCopy(const std::vector<std::string>& through, const std::vector<std::string>& env)
    {
        const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(test->test_suite_name()) + "." + test->name();
        const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> command = through;
        command.push_back(self);
        command.push_back("--gtest_filter=" + name);
        const std::string program = command.front();
        command.erase(command.begin());
        ChildProgram child(program, command, env);
        TestCopy copy;
        copy.status = child.Wait();
        copy.lines = child.Lines();
        copy.outcome = detail::Judge(copy, name);
        // Not a skipped copy's: ctest takes a "[  SKIPPED ]" anywhere in a
        // test's output for its skip, and the reason goes on anyway.
        if (copy.outcome == TestCopy::Outcome::Failed)
        {
            for (const std::string& line : copy.lines)
                std::cout << "  | " << line << std::endl;
        }
        return copy;
    }

    // The copy's outcome as the calling test's: a pass passes, a skip skips
    // it with the copy's reason, anything else fails it saying what.
    inline void TakeCopyOutcome(const TestCopy& copy)
    {
        switch (copy.outcome)
        {
        case TestCopy::Outcome::Passed:
            return;
        case TestCopy::Outcome::Skipped:
            GTEST_SKIP() << copy.why;
        case TestCopy::Outcome::Failed:
            ADD_FAILURE() << copy.why;
            return;
        }
    }
} // namespace TestSupport
