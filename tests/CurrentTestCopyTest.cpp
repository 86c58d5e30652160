// A test run again in a copy of its program passes only when the copy ran
// that one test and passed it: GoogleTest exits 0 also when its filter
// matches nothing (a renamed test) and when the test skips.

#include "Support/CurrentTestCopy.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
    using TestSupport::TestCopy;

    // Set in the copy: what the copy of the case below does.
    const char c_copyCaseVar[] = "SONVALE_TEST_COPY_CASE";

    TEST(CurrentTestCopyTest, OutcomeIsThatOfTheOneTestRunAlone)
    {
        if (const char* copyCase = std::getenv(c_copyCaseVar))
        {
            const std::string what = copyCase;
            if (what == "skip")
                GTEST_SKIP() << "the copy's own reason";
            if (what == "fail")
                ADD_FAILURE() << "the copy's failure";
            return;
        }
        const std::string test = "CurrentTestCopyTest.OutcomeIsThatOfTheOneTestRunAlone";
        const struct
        {
            const char* name;
            const char* script; // run as: sh -c script sh <program> --gtest_filter=<test>
            const char* copyCase;
            TestCopy::Outcome outcome;
            std::string why;
        } cases[] = {
            {"passes", "exec \"$@\"", "pass", TestCopy::Outcome::Passed, ""},
            {"skips", "exec \"$@\"", "skip", TestCopy::Outcome::Skipped, "the copy's own reason"},
            {"fails", "exec \"$@\"", "fail", TestCopy::Outcome::Failed,
             "the copy of " + test + " ended with exit status 1"},
            {"renamed: its filter matches nothing", "exec \"$1\" --gtest_filter=NoSuch.Test", "pass",
             TestCopy::Outcome::Failed, "the copy did not run " + test + " (exit status 0)"},
            {"runs another test beside it", "exec \"$1\" '--gtest_filter=CurrentTestCopyTest.*'", "pass",
             TestCopy::Outcome::Failed,
             "the copy of " + test + " did not run that one test alone and pass it (exit status 0)"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const TestCopy copy = TestSupport::RunCurrentTestCopy({"/bin/sh", "-c", c.script, "sh"},
                                                                  {std::string(c_copyCaseVar) + "=" + c.copyCase});
            EXPECT_EQ(c.outcome, copy.outcome);
            EXPECT_EQ(c.why, copy.why);
        }
    }

    // Only there for the filter of the case above that runs two tests.
    TEST(CurrentTestCopyTest, Bystander)
    {
    }
} // namespace
