#include "Platform/Spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <vector>

#include "Utils/StringSplit.h"

namespace Platform
{
    namespace
    {
        int DescriptorLimit()
        {
            rlimit limit{};
            const rlim_t c_cap = 1 << 20;
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > c_cap)
                return static_cast<int>(c_cap);
            return static_cast<int>(limit.rlim_cur);
        }

        // The child between fork and exec: async-signal-safe calls only, as
        // the parent's other threads may hold any lock at the fork.
        [[noreturn]] void ExecChild(char* const* argv, char* const* envp, const sigset_t& parentMask, int errFd,
                                    int fdLimit)
        {
            // The host's handlers must not run in this copy of its process.
            for (int sig = 1; sig < NSIG; ++sig)
            {
                struct sigaction action;
                if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
                    action.sa_handler == SIG_DFL)
                    continue;
                action.sa_handler = SIG_DFL;
                action.sa_flags = 0;
                sigemptyset(&action.sa_mask);
                sigaction(sig, &action, nullptr);
            }

            // Close-on-exec rather than close: errFd must stay open until exec.
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            {
                for (int fd = 3; fd < fdLimit; ++fd)
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            }

            sigprocmask(SIG_SETMASK, &parentMask, nullptr);
            execve(argv[0], argv, envp);

            const int err = errno;
            while (write(errFd, &err, sizeof(err)) < 0 && errno == EINTR)
            {
            }
            _exit(1);
        }

        void CloseFd(int fd)
        {
            // Linux releases the descriptor even when close reports EINTR.
            close(fd);
        }

        bool IsExecutableFile(const std::string& path)
        {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
        }
    }

    pid_t detail::Spawn(char* const* argv, char* const* envp, int& execError)
    {
        execError = 0;
        const int fdLimit = DescriptorLimit();

        // Carries the child's errno when exec fails; closed by a successful exec.
        int errPipe[2] = {-1, -1};
        if (pipe2(errPipe, O_CLOEXEC) != 0)
            return -1;

        // Blocked until the child has reset the handlers, so none of the
        // host's runs in the child.
        sigset_t all;
        sigset_t parentMask;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &parentMask);

        const pid_t pid = fork();
        if (pid == 0)
            ExecChild(argv, envp, parentMask, errPipe[1], fdLimit);

        pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
        CloseFd(errPipe[1]);
        if (pid < 0)
        {
            CloseFd(errPipe[0]);
            return -1;
        }

        int childErr = 0;
        ssize_t got = 0;
        do
        {
            got = read(errPipe[0], &childErr, sizeof(childErr));
        } while (got < 0 && errno == EINTR);
        CloseFd(errPipe[0]);

        if (got <= 0)
            return pid;

        WaitForChild(pid);
        execError = childErr;
        return 0;
    }

    void detail::WaitForChild(pid_t pid)
    {
        int status = 0;
        // ECHILD: the host ignores SIGCHLD or reaped it first; it has ended
        // either way.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }

    std::string detail::FindInPath(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return name;
        if (name.empty())
            return std::string();
        const char* path = std::getenv("PATH");
        std::vector<std::string> dirs;
        Utils::Split(dirs, std::string(path != nullptr ? path : "/usr/bin:/bin"), ":", true);
        for (const std::string& dir : dirs)
        {
            // An empty entry means the current directory.
            const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        return std::string();
    }
}
