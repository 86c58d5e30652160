#include "QtSharedMemTransp/KeyFolderSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace QtSharedMemTransp
{
    const char c_keyFolderTemplate[] = "SpAppShMem-XXXXXX";

    namespace
    {
        std::atomic<detail::KeyFolderMadeHook> g_keyFolderMadeHook{nullptr}; // relaxed: set by tests between creates

        const int c_folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

        void SweepIfEnded(int baseFd, const QByteArray& base, const char* name)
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
                ::fstatat(baseFd, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(found, held))
            {
                // What is left in it (a peer that still writes there) is
                // tried again at a later sweep.
                boost::system::error_code ec;
                boost::filesystem::remove_all(boost::filesystem::path((base + '/' + name).toStdString()), ec);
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
            SweepIfEnded(::dirfd(dir), base, name.c_str());
        ::closedir(dir);
    }

    void detail::SetKeyFolderMadeHook(KeyFolderMadeHook hook)
    {
        g_keyFolderMadeHook.store(hook, std::memory_order_relaxed);
    }
}
