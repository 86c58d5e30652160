/*
 * Starts a program as a detached grandchild and lets the caller ask later whether it has ended.
 * StartDetachedProcess builds the argument and environment arrays, hands them to SpawnDetached and
 * turns the outcome into an error text or a DetachedProcessWatch. The watch polls a pidfd where
 * there is one, otherwise compares the start time in /proc with the recorded one, and with neither
 * only carries the pid. It owns its pidfd, so it can be moved but not copied.
 */
#include "Platform/DetachedProcess.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ESS/Assert.h"
#include "Platform/ProcStat.h"
#include "Platform/Spawn.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"

namespace Platform
{
    bool IsExecutableFile(const std::string& path)
    {
        struct stat st;
        // The regular-file test is needed because a directory with search permission also passes
        // access with X_OK. A missing path fails stat and gives false.
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    }

    DetachedProcessWatch::DetachedProcessWatch(std::int64_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}

    DetachedProcessWatch DetachedProcessWatch::ByStartTime(std::int64_t pid, std::uint64_t startTime)
    {
        // With -1 as the pidfd, Reset has nothing to close; m_byStartTime alone makes this watch
        // Valid.
        DetachedProcessWatch res(pid, -1);
        res.m_byStartTime = true;
        res.m_startTime = startTime;
        return res;
    }

    DetachedProcessWatch::~DetachedProcessWatch()
    {
        Reset();
    }

    DetachedProcessWatch::DetachedProcessWatch(DetachedProcessWatch&& other) noexcept
        : m_pid(other.m_pid), m_pidfd(other.m_pidfd), m_byStartTime(other.m_byStartTime),
          m_startTime(other.m_startTime)
    {
        // The source must give up the descriptor, or both destructors would close it and the
        // second close could hit a number reused meanwhile.
        other.m_pid = 0;
        other.m_pidfd = -1;
        other.m_byStartTime = false;
        other.m_startTime = 0;
    }

    DetachedProcessWatch& DetachedProcessWatch::operator=(DetachedProcessWatch&& other) noexcept
    {
        if (this != &other)
        {
            // Closes our own descriptor and zeroes the fields first, so the swaps leave other
            // empty. On self-assignment this would close the very descriptor to be kept, hence the
            // check above.
            Reset();
            std::swap(m_pid, other.m_pid);
            std::swap(m_pidfd, other.m_pidfd);
            std::swap(m_byStartTime, other.m_byStartTime);
            std::swap(m_startTime, other.m_startTime);
        }
        return *this;
    }

    bool DetachedProcessWatch::HasEnded() const
    {
        if (m_byStartTime)
        {
            detail::ProcStat stat;
            const int err = detail::ReadProcStat(m_pid, stat);
            // Reaped: gone, or its pid is someone else's by now. Any other
            // failure (no descriptor left) tells nothing: the next look will.
            if (err == ENOENT || err == ESRCH)
                return true;
            // With 5000 recorded, a stat telling 7200 means the pid was reused, so our program has
            // ended; if it still tells 5000, Ended() decides.
            return err == 0 && (stat.startTime != m_startTime || stat.Ended());
        }
        if (m_pidfd < 0)
            return false;
        // Readable once the program has ended, reaped or not. An interrupted
        // look tells nothing: the next one will. Nothing else counts: a
        // descriptor closed under us (POLLNVAL) says nothing of the program.
        pollfd ended{m_pidfd, POLLIN, 0};
        // The zero timeout makes this a look and not a wait. A positive result alone is not
        // enough, as poll also counts a descriptor with only POLLNVAL set.
        return poll(&ended, 1, 0) > 0 && (ended.revents & POLLIN) != 0;
    }

    void DetachedProcessWatch::Reset()
    {
        // Linux releases the descriptor even when close reports EINTR.
        if (m_pidfd >= 0)
            close(m_pidfd);
        // Back to the default state, so a second Reset closes nothing.
        m_pid = 0;
        m_pidfd = -1;
        m_byStartTime = false;
        m_startTime = 0;
    }

    namespace
    {
        // The name part of a "NAME=value" entry, with its "=".
        std::string NameOf(const std::string& entry)
        {
            // "TZ=UTC" gives "TZ=". Without a "=" the result is empty, since npos + 1 wraps to 0.
            return entry.substr(0, entry.find('=') + 1);
        }

        // Why a program without a pidfd has no start time either.
        std::wstring NoStartTimeText(const detail::DetachedSpawn& spawn)
        {
            using StartTime = detail::DetachedSpawn::StartTime;
            const std::wstring stat = L"/proc/" + std::to_wstring(spawn.program.pid) + L"/stat";
            switch (spawn.startTime)
            {
            case StartTime::Unreadable:
                return stat + L": " + Utils::LocaleStringToUnicode(std::strerror(spawn.startTimeError));
            case StartTime::AnotherProcess:
                return stat + L" is another process's";
            case StartTime::MiddleEnded:
            case StartTime::None:
            case StartTime::Read:
                break;
            }
            return L"its starting process ended before its start time was read";
        }
    }

    DetachedStart StartDetachedProcess(const std::string& path, const std::vector<std::string>& args,
                                       const std::string& workDir, const std::vector<std::string>& envSet)
    {
        ESS_ASSERT(!path.empty());
        DetachedStart res;

        // Everything the child needs is built here: it may not allocate.
        std::vector<std::string> argText;
        argText.reserve(args.size() + 1);
        // The path is passed on only as the first argument, so it both names the file to run and
        // becomes the program's argv[0].
        argText.push_back(path);
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        Utils::CmdLineSplitter::MakeArr(argText, argv);

        std::vector<char*> envp;
        // Inherited entries that envSet replaces are left out, so the program does not see two
        // values for one name. With "TZ=UTC" in envSet, "TZ=CET" is skipped but "TZDIR=/x" stays,
        // because whole names are compared.
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string name = NameOf(*entry);
            const auto replaced = [&name](const std::string& set) { return NameOf(set) == name; };
            if (std::none_of(envSet.begin(), envSet.end(), replaced))
                envp.push_back(*entry);
        }
        // Only pointers are stored: the strings remain the caller's and must stay unchanged until
        // SpawnDetached returns.
        for (const std::string& entry : envSet)
            envp.push_back(const_cast<char*>(entry.c_str()));
        // The array carries no length, so the null pointer marks its end.
        envp.push_back(nullptr);

        using Result = detail::DetachedSpawn::Result;
        const detail::DetachedSpawn spawn =
            detail::SpawnDetached(argv.data(), envp.data(), workDir.empty() ? nullptr : workDir.c_str());
        switch (spawn.result)
        {
        case Result::Running:
            if (spawn.program.pidfd >= 0)
            {
                // The watch takes the descriptor over. The move assignment leaves the temporary
                // empty, so its destructor does not close it.
                res.m_watch = DetachedProcessWatch(spawn.program.pid, spawn.program.pidfd);
                break;
            }
            // No pidfd and no error either: the starting process ended before opening one. The pid
            // is kept for information, but the watch is not Valid.
            if (spawn.noPidfdError == 0)
            {
                res.m_watch = DetachedProcessWatch(spawn.program.pid, -1);
                res.m_unwatched = L"its starting process ended before its pidfd was opened";
                break;
            }
            res.m_noPidfd = L"pidfd_open: " + Utils::LocaleStringToUnicode(std::strerror(spawn.noPidfdError));
            // A start time that was read is enough to watch by, so m_unwatched stays empty and
            // only m_noPidfd tells of the fallback.
            if (spawn.startTime == detail::DetachedSpawn::StartTime::Read)
            {
                res.m_watch = DetachedProcessWatch::ByStartTime(spawn.program.pid, spawn.programStartTime);
                break;
            }
            res.m_watch = DetachedProcessWatch(spawn.program.pid, -1);
            res.m_unwatched = res.m_noPidfd + L"; " + NoStartTimeText(spawn);
            break;
        case Result::ExecFailed:
            res.m_error = detail::SpawnError(Utils::LocaleStringToUnicode(path), spawn.execError);
            // Set for this result alone: it tells the caller that repeating the same start would
            // fail again.
            res.m_programFailed = true;
            break;
        case Result::ForkFailed:
            res.m_error = detail::SpawnError(Utils::LocaleStringToUnicode(path), 0);
            break;
        // m_watch keeps its default pid of 0 here, although the program may be running.
        case Result::PidLost:
            res.m_error = L"The program's pid was lost: its starting process ended before telling it";
            break;
        }
        return res;
    }
}
