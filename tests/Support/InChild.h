#pragma once

// For tests of state that a process makes once (the framework's start-up,
// the configuration, the application and logging set-ups): the body runs in
// a death-test child, a process of its own, so that the test binary passes
// run whole as well as one test per process. The test fails unless the child
// ends normally with no failed assertion; the child writes each failure to
// its standard error, which the death test's report shows.

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

inline void ExpectPassesInChild(const std::function<void()>& body)
{
    EXPECT_EXIT(
        {
            // A death-test child reports nothing of its own: its failures are
            // collected here and written out.
            testing::TestPartResultArray results;
            {
                const testing::ScopedFakeTestPartResultReporter reporter(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i)
            {
                const testing::TestPartResult& result = results.GetTestPartResult(i);
                if (!result.failed())
                    continue;
                failed = true;
                std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                             result.file_name() != nullptr ? result.file_name() : "?", result.line_number(),
                             result.message());
            }
            std::fflush(nullptr);
            std::_Exit(failed ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
