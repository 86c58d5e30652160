/*
 * Turns the kernel's inotify records for one directory into FileSystemUpdate calls. The
 * constructor builds up in stages and starts the thread last; a stage that fails leaves the later
 * members at -1 or empty, and the destructor goes by those values to decide what to undo.
 * StartWatch waits on the event and wake descriptors together and hands each create or delete to
 * OnFileSystemChanged, which passes it to the subscribers.
 */
#include "Utils/Files/FileSystemWatcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/bind/bind.hpp>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Utils/Threads/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        const std::size_t c_bufferSize = 32768;
        const std::size_t c_eventHeader = sizeof(inotify_event);
        static_assert(sizeof(inotify_event) == 16, "the kernel's event record");
    } // namespace

    FileSystemWatcher::FileSystemWatcher(const std::string& path)
        : m_inotifyFd(::inotify_init1(IN_CLOEXEC)), m_watchFd(-1), m_wakeFd(-1)
    {
        if (m_inotifyFd < 0)
            return;
        m_watchFd = ::inotify_add_watch(m_inotifyFd, path.c_str(), IN_CREATE | IN_DELETE);
        if (m_watchFd < 0)
            return;
        // Must exist before the thread starts, since StartWatch reads m_wakeFd on each turn of its
        // loop.
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (m_wakeFd < 0)
            return;
        m_thread =
            CreateThreadRunFn(boost::bind(&FileSystemWatcher::StartWatch, this, m_inotifyFd), "FileSystemWatcher");
    }

    FileSystemWatcher::~FileSystemWatcher()
    {
        // Removing the watch queues a last record (IN_IGNORED) without a name, which StartWatch
        // skips if it still reads it.
        if (m_watchFd >= 0)
            ::inotify_rm_watch(m_inotifyFd, m_watchFd);
        if (m_thread)
        {
            // An eventfd takes an eight-byte integer; adding 1 to its counter makes it readable
            // and ends the thread's poll.
            const std::uint64_t one = 1;
            while (::write(m_wakeFd, &one, sizeof(one)) < 0 && errno == EINTR)
            {
            }
            m_thread.reset();
        }
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        if (m_inotifyFd >= 0)
            ::close(m_inotifyFd);
    }

    NotificationHandle FileSystemWatcher::Subscribe(const boost::function<void(FileSystemUpdate)>& fn)
    {
        return m_subscribers.CreateHandle(fn);
    }

    void FileSystemWatcher::StartWatch(int fd)
    {
        std::vector<char> buffer(c_bufferSize);
        for (;;)
        {
            // A negative wake descriptor (an inert watcher) is skipped by poll.
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                ::perror("poll");
                return;
            }
            // Looked at before the events, so shutdown wins and records still queued are dropped.
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents == 0)
                continue;

            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                ::perror("read");
                return;
            }

            std::size_t offset = 0;
            while (offset < static_cast<std::size_t>(count))
            {
                inotify_event event;
                std::memcpy(&event, buffer.data() + offset, c_eventHeader);
                const char* pName = buffer.data() + offset + c_eventHeader;
                // len counts the name with its zero padding: a five-letter name padded to 16 bytes
                // moves offset by 16 + 16 = 32, to the next record.
                offset += c_eventHeader + event.len;
                // Without a name the record is not about an entry in the directory, but for
                // instance about a removed watch or an overflowed queue.
                if (event.len == 0)
                    continue;

                FileSystemUpdate update;
                if ((event.mask & IN_CREATE) != 0)
                    update.kind =
                        (event.mask & IN_ISDIR) != 0 ? FileSystemUpdate::DirCreated : FileSystemUpdate::FileCreated;
                else if ((event.mask & IN_DELETE) != 0)
                    update.kind =
                        (event.mask & IN_ISDIR) != 0 ? FileSystemUpdate::DirDeleted : FileSystemUpdate::FileDeleted;
                else
                    continue;
                update.name.assign(pName, ::strnlen(pName, event.len));
                OnFileSystemChanged(update);
            }
        }
    }

    void FileSystemWatcher::OnFileSystemChanged(FileSystemUpdate& update)
    {
        m_subscribers.NotifyAll(update);
    }
} // namespace Utils
