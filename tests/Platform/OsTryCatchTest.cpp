/*
 * Checks how Platform::OsTryCatch turns an exception that escapes a callable into a returned
 * Utils::ExceptionInfo, and when it lets the exception pass instead. The tests go through Guarded,
 * which wraps a lambda in an executor and hands back a null pointer if nothing was thrown. They
 * share the process-wide atomics g_osxDetected and g_osxAllowMaxDiagnostic, so the test that sets
 * the second one puts it back to 0, the value another test expects.
 */
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Threads/Executor.h"

namespace
{
    std::unique_ptr<Utils::ExceptionInfo> Guarded(const std::function<void()>& fn, Platform::OsTryCatchType type)
    {
        // The executor is built on this local copy, which lives until OsTryCatch has returned.
        std::function<void()> f = fn;
        Utils::ExecuterWrapper<std::function<void()>> executor(f);
        return Platform::OsTryCatch(executor, type);
    }

    TEST(OsTryCatchTest, WorkWithoutExceptionGivesNothingAndRecordsThePlatformCheck)
    {
        bool ran = false;
        EXPECT_EQ(Guarded([&ran]() { ran = true; }, Platform::otcUnlessMaxDiagnostic), nullptr);
        EXPECT_TRUE(ran);
        EXPECT_EQ(Platform::g_osxDetected.AtomicLoad(), 1);
        EXPECT_EQ(Platform::g_osxAllowMaxDiagnostic.AtomicLoad(), 0);
    }

    // On Linux both types catch.
    TEST(OsTryCatchTest, EscapingExceptionsAreDescribed)
    {
        std::wstring essWhat;
        const std::function<void()> throwEss = [&essWhat]() {
            try
            {
                ESS_THROW(ESS::Exception, L"ess failure");
            }
            catch (const ESS::Exception& e)
            {
                // The text is captured from the exception itself and the bare throw passes the
                // same exception on, so the test need not assume that WhatMsg() is exactly "ess
                // failure".
                essWhat = e.WhatMsg();
                throw;
            }
        };
        const std::function<void()> throwStd = []() { throw std::logic_error("std failure"); };

        for (Platform::OsTryCatchType type : {Platform::otcAlways, Platform::otcUnlessMaxDiagnostic})
        {
            std::unique_ptr<Utils::ExceptionInfo> ess = Guarded(throwEss, type);
            ASSERT_NE(ess, nullptr) << type;
            EXPECT_EQ(ess->type, typeid(ESS::Exception).name());
            EXPECT_EQ(ess->message, essWhat);

            std::unique_ptr<Utils::ExceptionInfo> other = Guarded(throwStd, type);
            ASSERT_NE(other, nullptr) << type;
            EXPECT_EQ(other->type, typeid(std::logic_error).name());
            EXPECT_EQ(other->message, L"std failure");
        }
    }

    TEST(OsTryCatchTest, MaxDiagnosticPlatformRunsType1Unguarded)
    {
        const std::function<void()> thrower = []() { throw std::runtime_error("passes"); };
        Guarded([]() {}, Platform::otcAlways); // the platform check is made once
        // Has to come after the guarded call above: if the check ran later, it could overwrite
        // this 1.
        Platform::g_osxAllowMaxDiagnostic.AtomicStore(1);
        EXPECT_THROW(Guarded(thrower, Platform::otcUnlessMaxDiagnostic), std::runtime_error);
        EXPECT_NE(Guarded(thrower, Platform::otcAlways), nullptr);
        Platform::g_osxAllowMaxDiagnostic.AtomicStore(0);
    }

    TEST(OsTryCatchTest, RunningWithoutCatchLetsTheExceptionGoOn)
    {
        std::function<void()> f = []() { throw std::runtime_error("passes"); };
        Utils::ExecuterWrapper<std::function<void()>> executor(f);
        EXPECT_THROW(Platform::TryCatchShared(executor, true), std::runtime_error);
    }

    TEST(OsTryCatchDeathTest, ThrownNonExceptionTerminates)
    {
        // An int is not a std::exception, so it ends in std::terminate, whose abort raises
        // SIGABRT. EXPECT_EXIT runs the call in a child process and looks for the word in its
        // error output.
        EXPECT_EXIT(Guarded([]() { throw 42; }, Platform::otcAlways), testing::KilledBySignal(SIGABRT), "terminate");
    }
}
