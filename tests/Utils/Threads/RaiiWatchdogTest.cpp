#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Thread.h"
#include "Support/FatalText.h"
#include "Utils/Threads/RaiiWatchdog.h"

namespace
{
    void Report()
    {
        std::cerr << "timeout fn on " << Platform::Thread::GetCurrentThreadName() << std::endl;
    }

    void FailTest()
    {
        ADD_FAILURE() << "time-out function called";
    }

    // Keeps a watchdog's scope open far past its time-out.
    void OverstayScope(const boost::function<void()>& onTimeoutFn)
    {
        Utils::RaiiWatchdog watchdog(10, onTimeoutFn);
        std::this_thread::sleep_for(std::chrono::seconds(30));
    }

    TEST(RaiiWatchdogTest, ScopeEndingInTimeIsQuiet)
    {
        // -1 waits without limit.
        for (int timeoutMs : {20000, -1})
        {
            Utils::RaiiWatchdog watchdog(timeoutMs, &FailTest);
        }
        // A scope that ends right away, before the watchdog thread waits.
        Utils::RaiiWatchdog(20000, boost::function<void()>());
    }

    TEST(RaiiWatchdogDeathTest, OverstayEndsProcess)
    {
        EXPECT_EXIT(OverstayScope(boost::function<void()>()), testing::KilledBySignal(SIGTERM),
                    FatalText("onTimeoutFn && \"Timeout in RaiiWatchdog\""));
        // The time-out function runs on the watchdog thread, and the process ends anyway.
        EXPECT_EXIT(OverstayScope(&Report), testing::KilledBySignal(SIGTERM),
                    "timeout fn on RaiiWatchdog/.*" + FatalText("RaiiWatchdog failed!"));
    }
}
