// The program sim-ica-host with the probe driver: frames over its UNIX socket
// go through the client's receive procedure into the driver core and come
// back through its queue and QueueVirtualWrite. Each test waits on the
// program's output lines and on frames; the limits only end a hang.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/HostTestSupport.h"
#include "Support/ScopedTempDir.h"
#include "common/FrameSocket.h"

extern char** environ;

namespace SimIcaHostProgram
{
    using Bytes = HostBytes;
    using Clock = std::chrono::steady_clock;
    using testing::Contains;
    using testing::HasSubstr;
    using testing::Not;

    // Only turns a hang into a failure.
    constexpr auto c_safetyLimit = std::chrono::seconds(60);

    int MsLeft(Clock::time_point deadline)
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

    class SimIcaHostTest : public testing::TestWithParam<bool>
    {
    protected:
        SimIcaHostTest()
            : m_socketPath((m_dir.Path() / "ica.sock").string()), m_log((m_dir.Path() / "probe.log").string())
        {
        }

        std::unique_ptr<HostProgram> Run(std::vector<std::string> extra)
        {
            std::vector<std::string> args{"--driver", SONVALE_PROBE_DRIVER, "--socket", m_socketPath, "--period", "1"};
            if (GetParam())
                args.push_back("--global");
            args.insert(args.end(), extra.begin(), extra.end());
            return std::unique_ptr<HostProgram>(new HostProgram(args, m_log.Path()));
        }

        size_t CountLines(const HostProgram& program, const std::string& line) const
        {
            return size_t(std::count(program.Lines().begin(), program.Lines().end(), line));
        }

        ScopedTempDir m_dir;
        std::string m_socketPath;
        ProbeLogFile m_log;
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, SimIcaHostTest, testing::Values(false, true),
                             &LoadModeName);

    TEST_P(SimIcaHostTest, FramesComeBackByteForByte)
    {
        auto program = Run({"--channel", "5"});
        ASSERT_TRUE(program->WaitFor("ready"));
        EXPECT_THAT(program->Lines(), Contains("load 0 procedures 8"));
        EXPECT_THAT(program->Lines(), Contains("open-channel QmSpVCh channel 5"));
        EXPECT_THAT(program->Lines(), Contains("mask vd=0x00000020 open=0x00000020"));
        EXPECT_THAT(program->Lines(), Contains("trace 34 1 VdOpen: rc=0"));

        // Every byte value, the largest packet, the smallest and an empty one.
        const std::vector<Bytes> frames{TestPacket(256, 0), TestPacket(1400, 77), TestPacket(1, 255), Bytes()};
        Peer peer(m_socketPath);
        for (const auto& frame : frames)
            ASSERT_TRUE(peer.Send(frame));
        for (const auto& frame : frames)
        {
            Bytes echoed;
            ASSERT_TRUE(peer.Receive(echoed));
            EXPECT_EQ(echoed, frame);
        }

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_THAT(program->Lines(), Contains("close 0"));
        EXPECT_THAT(program->Lines(), Contains("trace 34 1 VdClose: rc=0"));
        EXPECT_EQ(program->Lines().back(), "exit 0");
        EXPECT_THAT(m_log.Since(), Not(HasSubstr("Warning")));
    }

    TEST_P(SimIcaHostTest, RefusedOpenEndsTheProgram)
    {
        auto program = Run({"--open-status", "7"});
        EXPECT_EQ(program->Wait(), 1);
        EXPECT_THAT(program->Lines(), Contains("open-channel QmSpVCh status 7"));
        EXPECT_THAT(program->Lines(), Contains(testing::StartsWith("open 7 ")));
        EXPECT_THAT(program->Lines(), Not(Contains("ready")));
        EXPECT_EQ(program->Lines().back(), "exit 1");
        EXPECT_THAT(m_log.Since(), HasSubstr("Could not open 'QmSpVCh' channel, rc: 7"));
    }

    TEST_P(SimIcaHostTest, RefusedWritesAreOfferedAgain)
    {
        auto program = Run({"--refuse-writes", "3"});
        ASSERT_TRUE(program->WaitFor("ready"));
        Peer peer(m_socketPath);
        ASSERT_TRUE(peer.Send(TestPacket(9, 1)));
        Bytes echoed;
        ASSERT_TRUE(peer.Receive(echoed));
        EXPECT_EQ(echoed, TestPacket(9, 1));

        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_EQ(CountLines(*program, "write 9 refused 5"), 3u);
        EXPECT_EQ(CountLines(*program, "write 9 status 0"), 1u);
        EXPECT_EQ(m_log.Count("QueueVirtualWrite failed: 5"), 3u);
    }

    TEST_P(SimIcaHostTest, SplitFramesArriveAsTwoPackets)
    {
        auto program = Run({"--split", "1"});
        ASSERT_TRUE(program->WaitFor("ready"));
        Peer peer(m_socketPath);
        ASSERT_TRUE(peer.Send(TestPacket(6, 10)));
        Bytes first;
        Bytes second;
        ASSERT_TRUE(peer.Receive(first));
        ASSERT_TRUE(peer.Receive(second));
        EXPECT_EQ(first, TestPacket(3, 10));
        EXPECT_EQ(second, TestPacket(3, 13));
        program->CloseInput();
        EXPECT_EQ(program->Wait(), 0);
    }

    TEST_P(SimIcaHostTest, DeliveryAfterCloseIsDroppedWithAWarning)
    {
        auto program = Run({"--deliver-after-close"});
        ASSERT_TRUE(program->WaitFor("ready"));
        auto peer = std::make_unique<Peer>(m_socketPath);
        ASSERT_TRUE(peer->Send(TestPacket(4, 1)));
        Bytes echoed;
        ASSERT_TRUE(peer->Receive(echoed));

        program->CloseInput();
        ASSERT_TRUE(program->WaitFor("close 0"));
        ASSERT_TRUE(peer->Send(TestPacket(6, 2)));
        ASSERT_TRUE(program->WaitFor("deliver 6 status 0"));
        EXPECT_EQ(m_log.Count("Warning: ICADataArrival, DriverCore isn't initialized"), 1u);

        peer.reset();
        EXPECT_EQ(program->Wait(), 0);
        EXPECT_THAT(program->Lines(), Contains("disconnected"));
    }
}
