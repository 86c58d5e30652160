#include "Platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"

namespace Platform
{
    namespace
    {
        std::atomic<detail::ChildWaitPauseHook> g_pauseHook{nullptr}; // relaxed: set by tests between waits

        // Children that outlived their ProcExec, by pidfd; reaped on later
        // calls. Never destroyed: it may be used while the process exits.
        class Orphans
        {
        public:
            static Orphans& Inst()
            {
                static Orphans* const p = new Orphans();
                return *p;
            }

            void Add(int pidfd)
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                m_pidfds.push_back(pidfd);
            }

            void Reap()
            {
                const std::lock_guard<Platform::Mutex> lock(m_mutex);
                // Closed as it is found ended: the slots remove_if leaves
                // behind hold copies of children still running.
                const auto ended = std::remove_if(m_pidfds.begin(), m_pidfds.end(), [](int pidfd) {
                    if (!detail::ReapIfEnded(pidfd))
                        return false;
                    close(pidfd);
                    return true;
                });
                m_pidfds.erase(ended, m_pidfds.end());
            }

        private:
            Platform::Mutex m_mutex;
            std::vector<int> m_pidfds; // guarded by m_mutex
        };

        // Waits for our own child through its pidfd: reaping it, and pausing
        // in poll() on it so that its end cuts the pause short. A pidfd never
        // names another process, so nothing needs to order reaping and
        // signalling.
        class ChildWait : public PollingWaitable
        {
        public:
            explicit ChildWait(const detail::SpawnedChild& child) : m_pid(child.pid), m_pidfd(child.pidfd)
            {
            }

            ~ChildWait() override
            {
                if (detail::ReapIfEnded(m_pidfd))
                    close(m_pidfd);
                else
                    Orphans::Inst().Add(m_pidfd);
            }

            pid_t Pid() const
            {
                return m_pid;
            }

            // 0 or the errno of the failed SIGTERM; ESRCH once the child was
            // reaped, by us or by anyone.
            int Terminate()
            {
                return detail::SignalChild(m_pidfd, SIGTERM);
            }

        private:
            bool Happened() override
            {
                return detail::ReapIfEnded(m_pidfd);
            }

            void Pause(dword stepMs) override
            {
                if (const detail::ChildWaitPauseHook hook = g_pauseHook.load(std::memory_order_relaxed))
                    hook();
                pollfd ended{m_pidfd, POLLIN, 0};
                // Interrupted or failed: the next pass looks again.
                poll(&ended, 1, static_cast<int>(stepMs));
            }

            const pid_t m_pid;
            const int m_pidfd;
        };

        class ProcExec : public IProcExec, boost::noncopyable
        {
        public:
            explicit ProcExec(const detail::SpawnedChild& child) : m_wait(child)
            {
            }

            ~ProcExec() override
            {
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

    void detail::SetChildWaitPauseHook(ChildWaitPauseHook hook)
    {
        g_pauseHook.store(hook, std::memory_order_relaxed);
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

        detail::SpawnedChild child;
        int execError = 0;
        if (!detail::Spawn(argv.data(), envp.data(), child, execError))
            return {detail::SpawnError(name, execError), nullptr, 0};
        return {std::wstring(), boost::make_shared<ProcExec>(child), child.pid};
    }
}
