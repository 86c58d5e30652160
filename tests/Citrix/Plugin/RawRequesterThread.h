#pragma once

// A RawRequester on a thread of its own, for the relay's end-to-end tests.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Citrix/Plugin/RawRequester.h"
#include "Citrix/Plugin/RelayEndToEnd.h"

namespace RelayEndToEnd
{
    // A RawRequester run on a thread of its own, while the test steers the
    // relay; ended and joined at the latest on destruction.
    class RawRequesterThread
    {
    public:
        RawRequesterThread(const std::string& socketPath, std::vector<RawRequest> requests, std::size_t window,
                           std::size_t frameBytes, std::chrono::milliseconds limit)
            : m_requester(socketPath, std::move(requests), window, frameBytes, c_safetyLimit),
              m_thread([this, limit]() {
                  if (m_requester.Accept())
                      m_run = m_requester.Run(limit);
              })
        {
        }

        ~RawRequesterThread()
        {
            m_requester.Stop();
            if (m_thread.joinable())
                m_thread.join();
        }

        // What the run came to, once it has ended by itself (stop: ended now).
        RawRun Join(bool stop = false)
        {
            if (stop)
                m_requester.Stop();
            m_thread.join();
            return m_run;
        }

    private:
        RawRequester m_requester;
        RawRun m_run; // the thread's until joined
        std::thread m_thread;
    };
}
