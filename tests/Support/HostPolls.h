#pragma once

// A test driving a driver library through the stand-in client in its own
// process, poll by poll, as the client does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ica-host/IcaHost.h"

namespace TestSupport
{
    // A poll's status when the driver has nothing to write.
    constexpr int c_hostNoData = 21;
    // The driver core writes nothing during its first polls.
    constexpr int c_hostWarmUpPolls = 100;

    // Opens the loaded host's driver and polls it through the core's warm-up.
    inline void OpenPastWarmUp(PlatformSim::IcaHost& host)
    {
        ASSERT_EQ(host.Open(), 0);
        for (int i = 0; i < c_hostWarmUpPolls; ++i)
            ASSERT_EQ(host.Poll(), c_hostNoData);
    }

    // Polls until `count` packets were written; the driver's threads work
    // meanwhile. A generous safety limit that passes first fails the test
    // and returns what came. A poll writes one packet at most, so nothing
    // beyond `count` is taken.
    inline std::vector<std::vector<std::uint8_t>> PollForWrites(PlatformSim::IcaHost& host, std::size_t count)
    {
        std::vector<std::vector<std::uint8_t>> res;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (res.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            if (host.Poll() != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (auto& write : host.TakeWrites())
                res.push_back(write);
        }
        if (res.size() < count)
            ADD_FAILURE() << "only " << res.size() << " of " << count
                          << " writes came within the polls' safety limit of 30 s";
        return res;
    }
}
