#pragma once

// sim-ica-host (SIM_ICA_HOST, defined by the test program) as a child process
// driven through its standard input and output, and a peer on its socket.
// Every wait has a safety limit that only turns a hang into a failure.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Support/ChildProgram.h"
#include "common/FrameSocket.h"

namespace IcaHostProgram
{
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    // Only turns a hang into a failure.
    constexpr auto c_safetyLimit = std::chrono::seconds(60);

    inline int MsLeft(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? int(left) : 0;
    }

    // sim-ica-host as a child (standard input and output on pipes) with the probe's log file in SONVALE_PROBE_LOG.
    class HostProgram : public ChildProgram
    {
    public:
        HostProgram(const std::vector<std::string>& args, const std::string& probeLog)
            : ChildProgram(SIM_ICA_HOST, args, {"SONVALE_PROBE_LOG=" + probeLog}, c_safetyLimit)
        {
        }
    };

    // The peer's end of the program's socket.
    class Peer
    {
    public:
        explicit Peer(const std::string& path) : m_socket(PlatformSim::ConnectUnix(path)) {}

        // Sends the whole frame; false when the stream closed or the limit passed.
        bool Send(const Bytes& frame)
        {
            const auto deadline = Clock::now() + c_safetyLimit;
            for (;;)
            {
                const auto status = m_socket.TryWrite(frame.data(), frame.size());
                if (status == PlatformSim::FrameSocket::WriteStatus::Closed)
                    return false;
                if (status == PlatformSim::FrameSocket::WriteStatus::Ok)
                    break;
                if (!WaitReady(POLLOUT, deadline))
                    return false;
            }
            while (m_socket.WritePending())
            {
                if (!WaitReady(POLLOUT, deadline) || !m_socket.Flush())
                    return false;
            }
            return true;
        }

        // The next frame; false when the stream ended or the limit passed.
        bool Receive(Bytes& frame)
        {
            const auto deadline = Clock::now() + c_safetyLimit;
            for (;;)
            {
                const auto status = m_socket.TryRead(frame);
                if (status == PlatformSim::FrameSocket::ReadStatus::Frame)
                    return true;
                if (status == PlatformSim::FrameSocket::ReadStatus::Closed || !WaitReady(POLLIN, deadline))
                    return false;
            }
        }

    private:
        bool WaitReady(short events, Clock::time_point deadline)
        {
            pollfd p{m_socket.Fd(), events, 0};
            return ::poll(&p, 1, MsLeft(deadline)) > 0;
        }

        PlatformSim::FrameSocket m_socket;
    };

}
