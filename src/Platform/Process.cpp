#include "Platform/Process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <QCoreApplication>
#include <QStringList>
#include <boost/core/noncopyable.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/Waitables.h"
#include "Utils/ExeName.h"
#include "Utils/StringConv.h"

namespace Platform
{
    namespace
    {
        // True when pid is no longer our child: reaped now, or earlier by
        // someone else (ECHILD: the host ignores SIGCHLD or reaps by itself).
        bool ReapIfEnded(pid_t pid)
        {
            while (true)
            {
                int status = 0;
                const pid_t rc = waitpid(pid, &status, WNOHANG);
                if (rc == pid)
                    return true;
                if (rc == 0)
                    return false;
                if (errno != EINTR)
                    return true;
            }
        }

        // Children that outlived their ProcExec; reaped on later calls.
        // Never destroyed: it may be used while the process exits.
        class Orphans
        {
        public:
            static Orphans& Inst()
            {
                static Orphans* const p = new Orphans();
                return *p;
            }

            void Add(pid_t pid)
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                m_pids.push_back(pid);
            }

            void Reap()
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                m_pids.erase(std::remove_if(m_pids.begin(), m_pids.end(), &ReapIfEnded), m_pids.end());
            }

        private:
            Platform::Mutex m_mutex;
            std::vector<pid_t> m_pids; // guarded by m_mutex
        };

        // Waits for our own child by reaping it. Reaping and signalling share
        // one lock, so a signal never reaches a pid that was reaped (and may
        // have been given to another process).
        class ChildWait : public PollingWaitable
        {
        public:
            explicit ChildWait(pid_t pid) : m_pid(pid)
            {
            }

            pid_t Pid() const
            {
                return m_pid;
            }

            bool Reap()
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                if (!m_gone)
                    m_gone = ReapIfEnded(m_pid);
                return m_gone;
            }

            // 0 or the errno of the failed SIGTERM.
            int Terminate()
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                if (m_gone)
                    return ESRCH;
                return (kill(m_pid, SIGTERM) == 0) ? 0 : errno;
            }

        private:
            bool Happened() override
            {
                return Reap();
            }

            const pid_t m_pid;
            Platform::Mutex m_mutex;
            bool m_gone = false; // guarded by m_mutex
        };

        class ProcExec : public IProcExec, boost::noncopyable
        {
        public:
            explicit ProcExec(pid_t pid) : m_wait(pid)
            {
            }

            ~ProcExec() override
            {
                if (!m_wait.Reap())
                    Orphans::Inst().Add(m_wait.Pid());
                Orphans::Inst().Reap();
            }

            bool Wait(const Interval& interval) override
            {
                return m_wait.Wait(interval);
            }

            std::wstring Kill() override
            {
                m_wait.Break();
                const int err = m_wait.Terminate();
                if (err == 0)
                    return std::wstring();
                return fmt::format(L"Cannot kill '{}': {}", m_wait.Pid(),
                                   Utils::LocaleStringToUnicode(std::strerror(err)));
            }

        private:
            ChildWait m_wait;
        };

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
        [[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp,
                                    const sigset_t& parentMask, int errFd, int fdLimit)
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
            execve(path, argv, envp);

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
    }

    std::int64_t GetOwnPID()
    {
        return QCoreApplication::applicationPid();
    }

    bool GetParentPID(std::int64_t& pid)
    {
        pid = getppid();
        return true;
    }

    ProcExecResult ExecuteProcess(const std::wstring& name, const std::vector<std::wstring>& args,
                                  QProcessEnvironment env)
    {
        ESS_ASSERT(!name.empty());

        Orphans::Inst().Reap();

        // Everything the child needs is built here: it may not allocate.
        std::vector<std::string> argText;
        argText.reserve(args.size() + 1);
        argText.push_back(Utils::UnicodeToLocaleString(name));
        for (const std::wstring& arg : args)
            argText.push_back(Utils::UnicodeToLocaleString(arg));
        std::vector<std::string> envText;
        for (const QString& entry : env.toStringList())
            envText.push_back(entry.toUtf8().toStdString());
        std::vector<char*> argv;
        std::vector<char*> envp;
        Utils::CmdLineSplitter::MakeArr(argText, argv);
        Utils::CmdLineSplitter::MakeArr(envText, envp);
        const int fdLimit = DescriptorLimit();

        // Carries the child's errno when exec fails; closed by a successful exec.
        int errPipe[2] = {-1, -1};
        if (pipe2(errPipe, O_CLOEXEC) != 0)
            return {L"Fork failed", nullptr, 0};

        // Blocked until the child has reset the handlers, so none of the
        // host's runs in the child.
        sigset_t all;
        sigset_t parentMask;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &parentMask);

        const pid_t pid = fork();
        if (pid == 0)
            ExecChild(argv[0], argv.data(), envp.data(), parentMask, errPipe[1], fdLimit);

        pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
        CloseFd(errPipe[1]);
        if (pid < 0)
        {
            CloseFd(errPipe[0]);
            return {L"Fork failed", nullptr, 0};
        }

        int childErr = 0;
        ssize_t got = 0;
        do
        {
            got = read(errPipe[0], &childErr, sizeof(childErr));
        } while (got < 0 && errno == EINTR);
        CloseFd(errPipe[0]);

        if (got > 0)
        {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            return {fmt::format(L"Cannot execute '{}': {}", name, Utils::LocaleStringToUnicode(std::strerror(childErr))),
                    nullptr, 0};
        }

        return {std::wstring(), boost::make_shared<ProcExec>(pid), pid};
    }
}
