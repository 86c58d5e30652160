#pragma once

// Utils::FileSystemWatcher reports entries created in or deleted from one
// directory (not recursive; no content changes, moves or attribute changes)
// through inotify, on a thread of its own named "FileSystemWatcher".
//
// A watcher that cannot be set up (no inotify instance, no such directory)
// stays inert: no thread, no notification, no error. Destruction wakes the
// thread through a descriptor of its own and waits for it to end before any
// descriptor is closed, so it returns promptly whether events are pending
// or not.
//
// Threads: subscribers run on the watcher thread, one after the other, under
// the list's lock, so handles may be taken and dropped on any thread at any
// time; a subscriber must not subscribe, or drop its own handle, from inside
// its call (fatal, as for every Utils::Notification). OnFileSystemChanged
// runs them on the caller's thread.

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Notification.h"

namespace Utils
{
    struct FileSystemUpdate
    {
        enum Kind
        {
            FileCreated = 0,
            FileDeleted = 1,
            DirCreated = 2,
            DirDeleted = 3,
        };

        int kind;
        std::string name; // relative to the watched directory
    };

    class FileSystemWatcher
    {
    public:
        explicit FileSystemWatcher(const std::string& path);
        ~FileSystemWatcher();

        FileSystemWatcher(const FileSystemWatcher&) = delete;
        FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

        NotificationHandle Subscribe(const boost::function<void(FileSystemUpdate)>& fn);

        // The thread's body: reads events from fd until woken for shutdown.
        // A failed read writes "read" and the error to stderr and returns.
        void StartWatch(int fd);

        void OnFileSystemChanged(FileSystemUpdate& update);

    private:
        Notification<FileSystemUpdate> m_subscribers; // locks itself: subscribers change while events arrive
        int m_inotifyFd;
        int m_watchFd;
        int m_wakeFd; // eventfd written once by the destructor
        std::unique_ptr<IVirtualDestroy> m_thread;
    };
} // namespace Utils
