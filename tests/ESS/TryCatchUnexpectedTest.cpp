/*
 * Tests a wrapper that calls a function and halts the process when an exception escapes from it.
 * Both catch strategies must call the function once on success and end with SIGTERM on failure.
 */
#include <csignal>
#include <stdexcept>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "ESS/TryCatchUnexpected.h"

namespace
{
    TEST(TryCatchUnexpectedTest, RunsTheFunctionOnceForEitherStrategy)
    {
        for (ESS::TryCatchStrategy strategy : {ESS::tcsPlatformDefault, ESS::tcsAlwaysCatch})
        {
            int calls = 0;
            boost::function<void()> fn = [&calls]() { ++calls; };
            ESS::TryCatchUnexpected(fn, strategy, L"Test");
            EXPECT_EQ(calls, 1) << strategy;
        }
    }

    TEST(TryCatchUnexpectedDeathTest, EscapingExceptionHaltsNamingThePlace)
    {
        const auto thrower = []() { throw std::runtime_error("lost"); };
        EXPECT_EXIT(ESS::TryCatchUnexpected(thrower, ESS::tcsAlwaysCatch, L"Crasher"),
                    testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Crasher\nException type '.*' info 'lost'");
        // Only the place is matched for this strategy; the exception's type and text are checked
        // for tcsAlwaysCatch alone.
        EXPECT_EXIT(ESS::TryCatchUnexpected(thrower, ESS::tcsPlatformDefault, L"Crasher"),
                    testing::KilledBySignal(SIGTERM), "Halt on unexpected exception at location Crasher");
    }

    TEST(TryCatchUnexpectedDeathTest, EmptyFunctionIsFatal)
    {
        // Calling an empty boost::function throws boost::bad_function_call, which then halts the
        // process like any other escaping exception.
        boost::function<void()> empty;
        EXPECT_EXIT(ESS::TryCatchUnexpected(empty, ESS::tcsAlwaysCatch, L"Test"), testing::KilledBySignal(SIGTERM),
                    "boost::bad_function_call");
    }
}
