#include "Platform/Process.h"

#include <signal.h>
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
#include "Platform/Spawn.h"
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

        int execError = 0;
        const pid_t pid = detail::Spawn(argv.data(), envp.data(), execError);
        if (pid < 0)
            return {L"Fork failed", nullptr, 0};
        if (pid == 0)
            return {fmt::format(L"Cannot execute '{}': {}", name, Utils::LocaleStringToUnicode(std::strerror(execError))),
                    nullptr, 0};

        return {std::wstring(), boost::make_shared<ProcExec>(pid), pid};
    }
}
