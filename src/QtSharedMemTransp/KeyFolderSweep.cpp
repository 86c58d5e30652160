#include "QtSharedMemTransp/KeyFolderSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QtSharedMemTransp/FreeKey.h"

namespace QtSharedMemTransp
{
    const char c_keyFolderTemplate[] = "SpAppShMem-XXXXXX";
    const char c_keyFolderMark[] = ".key-folder";

    namespace
    {
        std::atomic<detail::KeyFolderMadeHook> g_keyFolderMadeHook{nullptr}; // relaxed: set by tests between creates

        const int c_folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // Folders in folders deeper than this are left: each level holds a
        // descriptor and a stack frame, and a peer may nest without end.
        constexpr int c_maxDepth = 64;
        // Qt's prefixes of the key files of its segments and semaphores
        // (QSharedMemory, QSystemSemaphore).
        const char c_segmentKeyPrefix[] = "qipc_sharedmemory_";
        const char c_semaphoreKeyPrefix[] = "qipc_systemsem_";
        // The semaphores of a set as PeerSemaphore and Qt make it.
        constexpr unsigned long c_peerSemaphores = 1;

        bool SameFile(const struct stat& a, const struct stat& b)
        {
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        }

        // mkdtemp's letters in place of the template's X's.
        bool IsKeyFolderName(const char* name)
        {
            const std::size_t length = sizeof(c_keyFolderTemplate) - 1;
            if (std::strlen(name) != length)
                return false;
            for (std::size_t i = 0; i < length; ++i)
            {
                const char c = name[i];
                if (c_keyFolderTemplate[i] != 'X' ? c != c_keyFolderTemplate[i]
                                                  : !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                      (c >= '0' && c <= '9')))
                    return false;
            }
            return true;
        }

        bool HasPrefix(const char* name, const char* prefix)
        {
            return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
        }

        // The names in the folder open at fd, but "." and ".."; false when
        // it cannot be read.
        bool NamesIn(int fd, std::vector<std::string>& names)
        {
            const int own = ::openat(fd, ".", c_folderFlags);
            DIR* const dir = own == -1 ? nullptr : ::fdopendir(own);
            if (dir == nullptr)
            {
                if (own != -1)
                    ::close(own);
                return false;
            }
            while (const dirent* entry = ::readdir(dir))
            {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            ::closedir(dir);
            return true;
        }

        // Where a removal may go: one mount of one device. The mount is
        // what tells a bind mount of the same file system apart.
        struct FileSystem
        {
            dev_t m_dev;
            std::uint64_t m_mount;
            bool m_mountKnown; // the kernel gave mount ids
        };

        // 0 with the status of name in dirFd (itself for an empty name), or
        // the errno. Never follows a link or triggers an automount.
        int StatAt(int dirFd, const char* name, struct statx& st)
        {
            const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
            return ::statx(dirFd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) == 0 ? 0 : errno;
        }

        dev_t DeviceOf(const struct statx& st)
        {
            return makedev(st.stx_dev_major, st.stx_dev_minor);
        }

        FileSystem FileSystemOf(const struct statx& st)
        {
            const bool known = (st.stx_mask & STATX_MNT_ID) != 0;
            return FileSystem{DeviceOf(st), known ? st.stx_mnt_id : 0, known};
        }

        bool IsOn(const struct statx& st, const FileSystem& fs)
        {
            if (DeviceOf(st) != fs.m_dev)
                return false;
            if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
                return false;
            return !fs.m_mountKnown || ((st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id == fs.m_mount);
        }

        bool RemoveEntry(int dirFd, const char* name, const FileSystem& fs, int depth);

        // Empties the folder open at fd; true when nothing is left in it.
        // A key folder's mark goes last: one that keeps what cannot be
        // removed stays one that a later sweep may finish.
        bool RemoveAllIn(int fd, const FileSystem& fs, int depth)
        {
            std::vector<std::string> names;
            if (!NamesIn(fd, names))
                return false;
            const bool keyFolder = depth == 1;
            bool all = true;
            for (const std::string& name : names)
            {
                if (!keyFolder || name != c_keyFolderMark)
                    all = RemoveEntry(fd, name.c_str(), fs, depth) && all;
            }
            return all && (!keyFolder || ::unlinkat(fd, c_keyFolderMark, 0) == 0 || errno == ENOENT);
        }

        // Removes name in dirFd with what is in it, as RemoveKeyFolder does;
        // true when it is gone.
        bool RemoveEntry(int dirFd, const char* name, const FileSystem& fs, int depth)
        {
            struct statx found{};
            const int err = StatAt(dirFd, name, found);
            if (err != 0)
                return err == ENOENT;
            if (!IsOn(found, fs))
                return false;
            if (!S_ISDIR(found.stx_mode))
                return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
            if (depth == c_maxDepth)
                return false;
            const int fd = ::openat(dirFd, name, c_folderFlags);
            if (fd == -1)
                return errno == ENOENT;
            // The folder opened is the one looked at, on the same mount: not
            // one put there meanwhile, nor one mounted over it.
            struct statx opened{};
            const bool emptied = StatAt(fd, "", opened) == 0 && IsOn(opened, fs) && opened.stx_ino == found.stx_ino &&
                                 RemoveAllIn(fd, fs, depth + 1);
            ::close(fd);
            return emptied && (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
        }

        // The folder open at dirFd that holds the folder name, when that is
        // the one of dev and ino: removed as RemoveKeyFolder says.
        bool RemoveFolderAt(int dirFd, const char* name, dev_t dev, ino_t ino)
        {
            struct statx base{};
            struct statx found{};
            if (StatAt(dirFd, "", base) != 0 || StatAt(dirFd, name, found) != 0)
                return false;
            const FileSystem fs = FileSystemOf(base);
            if (!S_ISDIR(found.stx_mode) || DeviceOf(found) != dev || found.stx_ino != ino)
                return false;
            return RemoveEntry(dirFd, name, fs, 0);
        }

        // ftok(path, 'Q'), as Qt and KeyFile::Key make a key, of the file's
        // status: the key file is never looked up again by its path, which a
        // link could have taken meanwhile.
        key_t KeyOf(const struct stat& st)
        {
            return static_cast<key_t>((static_cast<std::uint32_t>('Q') << 24) |
                                      ((static_cast<std::uint32_t>(st.st_dev) & 0xffu) << 16) |
                                      (static_cast<std::uint32_t>(st.st_ino) & 0xffffu));
        }

        // semctl(2)'s fourth argument, which the caller defines.
        union SemStatArg
        {
            int val;
            semid_ds* buf;
        };

        bool IsOurs(const ipc_perm& perm, key_t key)
        {
            return perm.uid == ::geteuid() && perm.cuid == ::geteuid() && perm.__key == key;
        }

        void RemoveSemaphoreAt(key_t key)
        {
            const int id = ::semget(key, 0, 0);
            semid_ds info{};
            SemStatArg arg{};
            arg.buf = &info;
            if (id != -1 && ::semctl(id, 0, IPC_STAT, arg) == 0 && IsOurs(info.sem_perm, key) &&
                info.sem_nsems == c_peerSemaphores)
                ::semctl(id, 0, IPC_RMID);
        }

        // The System V objects at the keys of Qt's key files in the folder
        // open at fd, which its ended maker (or a Qt peer given the folder)
        // made and nobody else can find once the files are gone. Only Qt's
        // names: a passed-over file keeps a key that another user's object
        // holds.
        void RemoveObjectsOfKeyFiles(int fd)
        {
            std::vector<std::string> names;
            NamesIn(fd, names);
            for (const std::string& name : names)
            {
                const bool segment = HasPrefix(name.c_str(), c_segmentKeyPrefix);
                if (!segment && !HasPrefix(name.c_str(), c_semaphoreKeyPrefix))
                    continue;
                struct stat st{};
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_uid != ::geteuid())
                    continue;
                if (segment)
                    RemoveUnattachedSegment(KeyOf(st), [](const shmid_ds&) { return true; });
                else
                    RemoveSemaphoreAt(KeyOf(st));
            }
        }

        // Made by a maker, as it leaves a folder it makes: this user's, exactly
        // 0700 and marked.
        bool IsMarked(int fd, const struct stat& folder)
        {
            struct stat mark{};
            return folder.st_uid == ::geteuid() && (folder.st_mode & 07777) == 0700 &&
                   ::fstatat(fd, c_keyFolderMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
                   mark.st_uid == ::geteuid();
        }

        void SweepIfEnded(int baseFd, const char* name)
        {
            struct stat found{};
            if (::fstatat(baseFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(found.st_mode) ||
                found.st_uid != ::geteuid())
                return;
            const int fd = ::openat(baseFd, name, c_folderFlags);
            if (fd == -1)
                return;
            // Locked: its maker still runs. Once locked, still the folder at
            // that name: another sweeper may have removed it meanwhile, and a
            // maker made a new one there.
            struct stat held{};
            if (::fstat(fd, &held) == 0 && SameFile(found, held) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(baseFd, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(found, held) &&
                IsMarked(fd, held))
            {
                RemoveObjectsOfKeyFiles(fd);
                // What is left in it (a peer that still writes there) is
                // tried again at a later sweep.
                RemoveFolderAt(baseFd, name, held.st_dev, held.st_ino);
            }
            ::close(fd);
        }
    }

    int HoldNewKeyFolder(const QByteArray& path, int& err)
    {
        err = 0;
        const int fd = ::open(path.constData(), c_folderFlags);
        if (fd == -1)
        {
            // Removed already.
            if (errno != ENOENT)
                err = errno;
            return -1;
        }
        // Exactly private before the mark: a folder marked is one a sweeper
        // may take. Nobody else's sweep removes it unmarked.
        const int mark = ::fchmod(fd, 0700) == 0 ? ::openat(fd, c_keyFolderMark,
                                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                                            0600)
                                                 : -1;
        if (mark == -1)
        {
            err = errno;
            ::close(fd);
            return -1;
        }
        ::close(mark);
        if (const detail::KeyFolderMadeHook hook = g_keyFolderMadeHook.load(std::memory_order_relaxed))
            hook(path);
        struct stat held{};
        struct stat atPath{};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            // A sweeper's, which removes it.
            if (errno != EWOULDBLOCK)
                err = errno;
        }
        else if (::fstat(fd, &held) != 0)
        {
            err = errno;
        }
        else if (::lstat(path.constData(), &atPath) == 0 && SameFile(held, atPath))
        {
            return fd;
        }
        // Otherwise removed meanwhile, and perhaps made again by another.
        // One that is not held is left as it was made, for the caller to
        // remove.
        if (err != 0)
            ::unlinkat(fd, c_keyFolderMark, 0);
        ::close(fd);
        return -1;
    }

    void SweepEndedKeyFolders(const QByteArray& base)
    {
        const int baseFd = ::open(base.constData(), c_folderFlags);
        if (baseFd == -1)
            return;
        DIR* const dir = ::fdopendir(baseFd);
        if (dir == nullptr)
        {
            ::close(baseFd);
            return;
        }
        // The names first: entries removed while the folder is read may
        // make it skip others.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
        {
            if (IsKeyFolderName(entry->d_name))
                names.emplace_back(entry->d_name);
        }
        for (const std::string& name : names)
            SweepIfEnded(::dirfd(dir), name.c_str());
        ::closedir(dir);
    }

    bool RemoveKeyFolder(const QByteArray& path, dev_t dev, ino_t ino)
    {
        const int slash = path.lastIndexOf('/');
        const QByteArray parent = slash <= 0 ? QByteArray("/") : path.left(slash);
        const int parentFd = ::open(parent.constData(), c_folderFlags);
        if (parentFd == -1)
            return false;
        const bool removed = RemoveFolderAt(parentFd, path.constData() + slash + 1, dev, ino);
        ::close(parentFd);
        return removed;
    }

    void detail::SetKeyFolderMadeHook(KeyFolderMadeHook hook)
    {
        g_keyFolderMadeHook.store(hook, std::memory_order_relaxed);
    }
}
