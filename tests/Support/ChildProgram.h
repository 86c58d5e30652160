#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildSignals.h"

extern char** environ;

// The argument and environment vectors of a program to start as a child: the
// program's path, then args; the test's environment with env's "NAME=value"
// entries replacing or adding to it. Made before the child is started (no
// allocation is left for between fork and exec); the vectors point into the
// object.
class ChildExecArgs
{
public:
    ChildExecArgs(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env)
        : m_args{program}, m_env(env)
    {
        m_args.insert(m_args.end(), args.begin(), args.end());
        for (char** p = environ; *p != nullptr; ++p)
        {
            const std::string entry(*p);
            bool replaced = false;
            for (const auto& e : env)
            {
                const std::string prefix = e.substr(0, e.find('=')) + "=";
                replaced = replaced || entry.compare(0, prefix.size(), prefix) == 0;
            }
            if (!replaced)
                m_env.push_back(entry);
        }
        for (auto& a : m_args)
            m_argv.push_back(&a[0]);
        m_argv.push_back(nullptr);
        for (auto& e : m_env)
            m_envp.push_back(&e[0]);
        m_envp.push_back(nullptr);
    }

    ChildExecArgs(const ChildExecArgs&) = delete;
    ChildExecArgs& operator=(const ChildExecArgs&) = delete;

    char* const* Argv() const { return m_argv.data(); }
    char* const* Envp() const { return m_envp.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

// A program run as a child with its standard input and output on pipes; its
// standard error stays the test's. A reader thread takes the output line by
// line as it comes, so a chatty child never blocks on a full pipe while the
// test waits for something else. Every wait gives up after the safety limit,
// which only turns a hang into a failure. The destructor closes the input
// and, when the child still runs, kills it and reaps it, so no process
// outlives the test.
//
// Threads: one test thread calls the object; the reader thread only appends
// lines (guarded by m_mutex).
class ChildProgram
{
public:
    using Clock = std::chrono::steady_clock;

    // env: "NAME=value" entries that replace or add to the test's environment.
    ChildProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {},
                 std::chrono::milliseconds safetyLimit = std::chrono::seconds(90))
        : m_safetyLimit(safetyLimit)
    {
        const ChildExecArgs exec(program, args, env);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        if (::pipe2(out, O_CLOEXEC) != 0)
        {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe2");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

        const ChildSignalsAttr attr;
        const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, attr.Get(), exec.Argv(), exec.Envp());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0)
        {
            m_pid = -1;
            CloseInput();
            ::close(m_out);
            throw std::runtime_error("posix_spawn " + program);
        }
        m_reader = std::thread([this] { ReadAll(); });
    }

    ~ChildProgram()
    {
        CloseInput();
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // The child is gone: its end of the pipe is closed and the reader ends.
        m_reader.join();
        ::close(m_out);
    }

    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The child's process id until Wait has reaped it, then -1.
    pid_t Pid() const { return m_pid; }

    // Waits for a line equal to line; false when the output ended without it.
    bool WaitFor(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t seen = 0;
        return m_changed.wait_until(lock, Clock::now() + m_safetyLimit, [&] {
            for (; seen < m_lines.size(); ++seen)
            {
                if (m_lines[seen] == line)
                    return true;
            }
            return m_ended;
        }) && seen < m_lines.size();
    }

    // Waits for a line that starts with prefix and gives it in line; false
    // when the output ended without one.
    bool WaitForPrefix(const std::string& prefix, std::string& line)
    {
        return WaitForMatch([&prefix](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; },
                            line);
    }

    // Waits for a line that match takes and gives it in line; false when the
    // output ended without one.
    bool WaitForMatch(const std::function<bool(const std::string&)>& match, std::string& line)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t seen = 0;
        const bool found = m_changed.wait_until(lock, Clock::now() + m_safetyLimit, [&] {
            for (; seen < m_lines.size(); ++seen)
            {
                if (match(m_lines[seen]))
                    return true;
            }
            return m_ended;
        }) && seen < m_lines.size();
        if (found)
            line = m_lines[seen];
        return found;
    }

    // The lines so far.
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    // Writes text to the child's standard input; false when it is closed.
    bool WriteInput(const std::string& text)
    {
        size_t done = 0;
        while (m_in >= 0 && done < text.size())
        {
            const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return m_in >= 0;
    }

    void CloseInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    // Waits for the end of the output; the exit code, -1 when the child did
    // not exit normally or its output did not end within the safety limit.
    int Wait()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_until(lock, Clock::now() + m_safetyLimit, [this] { return m_ended; }))
                return -1;
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void ReadAll()
    {
        std::string buffer;
        char chunk[4096];
        for (;;)
        {
            const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, size_t(n));
            std::vector<std::string> lines;
            for (size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n'))
            {
                lines.push_back(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
            if (lines.empty())
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.insert(m_lines.end(), lines.begin(), lines.end());
            }
            m_changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    const std::chrono::milliseconds m_safetyLimit;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines; // guarded by m_mutex
    bool m_ended = false;             // guarded by m_mutex
    std::thread m_reader;
};
