#pragma once

// sim-ica-host (SIM_ICA_HOST, defined by the test program) as a child process
// driven through its standard input and output, and a peer on its socket.
// Every wait has a safety limit that only turns a hang into a failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/FrameSocket.h"

extern char** environ;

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

    // sim-ica-host as a child with its standard input and output on pipes.
    class HostProgram
    {
    public:
        HostProgram(const std::vector<std::string>& args, const std::string& probeLog)
        {
            int in[2];
            int out[2];
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2");
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

            std::vector<std::string> argStore{SIM_ICA_HOST};
            argStore.insert(argStore.end(), args.begin(), args.end());
            std::vector<std::string> envStore{"SONVALE_PROBE_LOG=" + probeLog};
            for (char** p = environ; *p != nullptr; ++p)
            {
                if (std::string(*p).rfind("SONVALE_PROBE_LOG=", 0) != 0)
                    envStore.emplace_back(*p);
            }
            std::vector<char*> argv;
            for (auto& a : argStore)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : envStore)
                envp.push_back(&e[0]);
            envp.push_back(nullptr);

            const int rc = ::posix_spawn(&m_pid, SIM_ICA_HOST, &actions, nullptr, argv.data(), envp.data());
            ::posix_spawn_file_actions_destroy(&actions);
            ::close(in[0]);
            ::close(out[1]);
            m_in = in[1];
            m_out = out[0];
            if (rc != 0)
                throw std::runtime_error("posix_spawn");
        }

        ~HostProgram()
        {
            CloseInput();
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
            ::close(m_out);
        }

        HostProgram(const HostProgram&) = delete;
        HostProgram& operator=(const HostProgram&) = delete;

        // Reads lines until one equals line; false at the end of the output.
        bool WaitFor(const std::string& line)
        {
            for (size_t seen = 0;; ++seen)
            {
                if (seen == m_lines.size() && !ReadLine())
                    return false;
                if (m_lines[seen] == line)
                    return true;
            }
        }

        const std::vector<std::string>& Lines() const { return m_lines; }

        // The program closes the driver and ends at the end of its input.
        void CloseInput()
        {
            if (m_in >= 0)
                ::close(m_in);
            m_in = -1;
        }

        // Reads the rest of the output; the exit code (-1 when not a normal exit).
        int Wait()
        {
            while (ReadLine())
            {
            }
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

    private:
        bool ReadLine()
        {
            const auto deadline = Clock::now() + c_safetyLimit;
            for (;;)
            {
                const auto end = m_buffer.find('\n');
                if (end != std::string::npos)
                {
                    m_lines.push_back(m_buffer.substr(0, end));
                    m_buffer.erase(0, end + 1);
                    return true;
                }
                pollfd p{m_out, POLLIN, 0};
                if (::poll(&p, 1, MsLeft(deadline)) <= 0)
                    return false;
                char chunk[4096];
                const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
                if (n <= 0)
                    return false;
                m_buffer.append(chunk, size_t(n));
            }
        }

        pid_t m_pid = -1;
        int m_in = -1;
        int m_out = -1;
        std::string m_buffer;
        std::vector<std::string> m_lines;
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
