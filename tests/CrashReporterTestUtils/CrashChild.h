#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Support/ChildProgram.h"
#include "Support/ChildSignals.h"
#include "Support/Sanitized.h"

// Resource limits on stack or address space mean nothing to a sanitized
// process (its shadow memory alone is far beyond any address-space limit).
constexpr bool c_crashChildSanitized = c_sanitized;

// A sanitizer's option variable of this process (ASAN_OPTIONS, separated by
// ':'; TSAN_OPTIONS, by ' ') with one more option, for a child that must
// handle a processor fault itself.
inline std::string WithSanitizerOption(const char* name, const std::string& option, const char* separator)
{
    const char* old = ::getenv(name);
    return old != nullptr && *old != 0 ? old + std::string(separator) + option : option;
}

// How a crashing child ended and what it wrote.
struct CrashChildEnd
{
    bool timedOut = false;
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program that is expected to end on its own (usually by crashing),
// with its standard output and error going to files beside it and optional
// resource limits set in the child before exec. The wait gives up after the
// safety limit only to turn a hang into a failure; the child is killed then.
class CrashChild
{
public:
    using Limits = std::vector<std::pair<decltype(RLIMIT_AS), rlim_t>>;

    // env: "NAME=value" entries that replace or add to the test's environment.
    static CrashChildEnd Run(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const Limits& limits, const std::string& outDir,
                             std::chrono::milliseconds safetyLimit = std::chrono::seconds(90))
    {
        const ChildExecArgs exec(program, args, env);
        pid_t pid = -1;
        const std::string outPath = outDir + "/child.out";
        const std::string errPath = outDir + "/child.err";
        {
            const Descriptor outFd(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            const Descriptor errFd(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (outFd.Get() < 0 || errFd.Get() < 0)
                throw std::runtime_error("open " + outDir);

            pid = ::fork();
            if (pid < 0)
                throw std::runtime_error("fork");
            if (pid == 0)
            {
                // Between fork and exec: async-signal-safe calls only.
                ::dup2(outFd.Get(), STDOUT_FILENO);
                ::dup2(errFd.Get(), STDERR_FILENO);
                ResetChildSignals();
                for (const auto& limit : limits)
                {
                    const rlimit value{limit.second, limit.second};
                    if (::setrlimit(limit.first, &value) != 0)
                        ::_exit(126);
                }
                ::execve(program.c_str(), exec.Argv(), exec.Envp());
                ::_exit(127);
            }
        }

        CrashChildEnd res;
        res.timedOut = !WaitForEnd(pid, safetyLimit);
        if (res.timedOut)
            ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        res.exited = WIFEXITED(status);
        res.exitCode = res.exited ? WEXITSTATUS(status) : -1;
        res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        res.out = ReadAll(outPath);
        res.err = ReadAll(errPath);
        return res;
    }

    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    // A descriptor of this process, closed when the object goes.
    class Descriptor
    {
    public:
        explicit Descriptor(int fd) : m_fd(fd) {}
        ~Descriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;

        int Get() const { return m_fd; }

    private:
        const int m_fd;
    };

    // True when the child ended within the limit; the child stays unreaped.
    static bool WaitForEnd(pid_t pid, std::chrono::milliseconds limit)
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int ready = 0;
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd item{pidfd, POLLIN, 0};
            ready = ::poll(&item, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
            if (ready >= 0 || errno != EINTR)
                break;
        }
        ::close(pidfd);
        return ready > 0;
    }
};
