#include "QtSharedMemTransp/KeyFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Utils/Text/StringConv.h"

namespace QtSharedMemTransp
{
    namespace
    {
        const char c_folderTemplate[] = "SpAppShMem-XXXXXX";
        // Not a key file's name: those of Qt start with "qipc_".
        const char c_passedOverPrefix[] = "passed-key-";

        std::atomic<detail::KeyFileMadeHook> g_keyFileMadeHook{nullptr}; // relaxed: set by tests between creates

        void KeyFileMade(const QByteArray& path)
        {
            if (const detail::KeyFileMadeHook hook = g_keyFileMadeHook.load(std::memory_order_relaxed))
                hook(path);
        }

        std::wstring ErrnoText(int err)
        {
            return Utils::LocaleStringToUnicode(std::strerror(err));
        }

        std::wstring PathText(const QByteArray& path)
        {
            return Utils::LocaleStringToUnicode(path.toStdString());
        }

        // A folder to make ours in: others can neither write it nor, where
        // they can (a sticky folder), remove or rename what we make there.
        bool IsSafeBase(const QByteArray& base, std::wstring& why)
        {
            struct stat st{};
            if (::stat(base.constData(), &st) != 0)
            {
                why = ErrnoText(errno);
                return false;
            }
            if (!S_ISDIR(st.st_mode))
                why = L"not a folder";
            else if (st.st_uid != ::geteuid() && st.st_uid != 0)
                why = L"another user's";
            else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
                why = L"others may write it and it is not sticky";
            else if (::access(base.constData(), W_OK | X_OK) != 0)
                why = ErrnoText(errno);
            return why.empty();
        }

        // Where a private folder may go, in order of preference, each once:
        // absolute, links resolved.
        std::vector<QByteArray> Bases(std::vector<std::wstring>& reasons)
        {
            std::vector<QByteArray> bases;
            const QString tmpDir = qEnvironmentVariable("TMPDIR");
            for (const QString& candidate :
                 {tmpDir, qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp")})
            {
                if (candidate.isEmpty())
                    continue;
                // A relative TMPDIR is taken from our working folder, as Qt does.
                const QString canonical = QFileInfo(QDir(candidate).absolutePath()).canonicalFilePath();
                const QByteArray base = QFile::encodeName(canonical);
                if (canonical.isEmpty())
                    reasons.push_back(fmt::format(L"'{}': no such folder", candidate.toStdWString()));
                else if (std::find(bases.begin(), bases.end(), base) == bases.end())
                    bases.push_back(base);
            }
            return bases;
        }

        // 0, with the file's status, or the errno.
        int MakeExclusive(const QByteArray& path, struct stat& st)
        {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            if (fd == -1)
                return errno;
            const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
            ::close(fd);
            if (err != 0)
                ::unlink(path.constData());
            return err;
        }

        // Removes what is at path if it is the file of that device and
        // inode (the peers given the folder may have replaced it).
        void RemoveIfMade(const QByteArray& path, dev_t dev, ino_t ino)
        {
            struct stat st{};
            if (::lstat(path.constData(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
                ::unlink(path.constData());
        }

        // Moves the file at path to a name of its own beside it, never over
        // anything; 0 with that name in passed, or the errno.
        int PassOver(const QByteArray& path, QByteArray& passed)
        {
            static std::atomic<unsigned> lastPassed{0}; // relaxed: only makes names unique
            const QByteArray dir = path.left(path.lastIndexOf('/') + 1);
            for (;;)
            {
                const unsigned serial = lastPassed.fetch_add(1, std::memory_order_relaxed) + 1;
                passed = dir + c_passedOverPrefix + QByteArray::number(serial);
                int err = ::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, passed.constData(), RENAME_NOREPLACE) == 0
                              ? 0
                              : errno;
                // A file system without the flag: a link refuses an existing
                // name as well.
                if (err == EINVAL)
                {
                    err = ::link(path.constData(), passed.constData()) == 0 ? 0 : errno;
                    if (err == 0)
                        ::unlink(path.constData());
                }
                if (err != EEXIST)
                    return err;
            }
        }

        struct Folder
        {
            int m_serial;
            QByteArray m_path;
            dev_t m_dev;
            ino_t m_ino;
            int m_keyFiles; // made here and not let go yet
        };

        // Still the folder that was made: a folder, not a link, this user's,
        // no one else's access, the very inode.
        bool IsStillOurs(const Folder& folder)
        {
            struct stat st{};
            return ::lstat(folder.m_path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                   (st.st_mode & 07777) == 0700 && st.st_dev == folder.m_dev && st.st_ino == folder.m_ino;
        }

        struct MadeFile
        {
            int m_folder;
            QByteArray m_path;
            dev_t m_dev;
            ino_t m_ino;
        };

        // The process's private folders; the last one is the current one.
        class Folders
        {
        public:
            bool Make(const QByteArray& name, MadeFile& made, std::wstring& why)
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                std::vector<std::wstring> reasons;
                if (!m_folders.empty() && IsStillOurs(m_folders.back()))
                {
                    Folder& current = m_folders.back();
                    const int err = MakeIn(current, name, made);
                    if (err == 0)
                        return true;
                    // Another live segment of this process by that name.
                    if (err == EEXIST)
                    {
                        why = fmt::format(L"key file '{}': {}", PathText(made.m_path), ErrnoText(err));
                        return false;
                    }
                    reasons.push_back(fmt::format(L"'{}': {}", PathText(current.m_path), ErrnoText(err)));
                }
                for (const QByteArray& base : Bases(reasons))
                {
                    std::wstring baseWhy;
                    if (MakeFolderIn(base, name, made, baseWhy))
                        return true;
                    reasons.push_back(fmt::format(L"'{}': {}", PathText(base), baseWhy));
                }
                why = L"no folder takes the key file";
                for (std::size_t i = 0; i < reasons.size(); ++i)
                    why += (i == 0 ? L": " : L"; ") + reasons[i];
                return false;
            }

            // Makes name in the folder of that serial number, while it is
            // still ours.
            bool MakeBeside(int serial, const QByteArray& name, MadeFile& made, std::wstring& why)
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                const auto folder = std::find_if(m_folders.begin(), m_folders.end(),
                                                 [serial](const Folder& f) { return f.m_serial == serial; });
                if (folder == m_folders.end() || !IsStillOurs(*folder))
                {
                    why = L"the key folder is no longer the one made";
                    return false;
                }
                const int err = MakeIn(*folder, name, made);
                if (err != 0)
                    why = fmt::format(L"key file '{}': {}", PathText(made.m_path), ErrnoText(err));
                return err == 0;
            }

            void Release(int serial)
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                for (Folder& folder : m_folders)
                {
                    if (folder.m_serial == serial)
                        --folder.m_keyFiles;
                }
                RemoveIdle();
            }

            std::string Current()
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_folders.empty() || !IsStillOurs(m_folders.back()))
                    return std::string();
                return m_folders.back().m_path.toStdString();
            }

        private:
            int MakeIn(Folder& folder, const QByteArray& name, MadeFile& made)
            {
                made.m_path = folder.m_path + '/' + name;
                struct stat st{};
                const int err = MakeExclusive(made.m_path, st);
                if (err != 0)
                    return err;
                ++folder.m_keyFiles;
                made.m_folder = folder.m_serial;
                made.m_dev = st.st_dev;
                made.m_ino = st.st_ino;
                return 0;
            }

            bool MakeFolderIn(const QByteArray& base, const QByteArray& name, MadeFile& made, std::wstring& why)
            {
                if (!IsSafeBase(base, why))
                    return false;
                QByteArray path = base + '/' + c_folderTemplate;
                if (::mkdtemp(path.data()) == nullptr)
                {
                    why = ErrnoText(errno);
                    return false;
                }
                struct stat st{};
                if (::lstat(path.constData(), &st) != 0)
                {
                    why = ErrnoText(errno);
                    return false;
                }
                Folder folder{++m_lastSerial, path, st.st_dev, st.st_ino, 0};
                if (!IsStillOurs(folder))
                {
                    why = L"the folder made is not a private one";
                    return false;
                }
                const int err = MakeIn(folder, name, made);
                if (err != 0)
                {
                    ::rmdir(path.constData());
                    why = ErrnoText(err);
                    return false;
                }
                m_folders.push_back(folder);
                RemoveIdle();
                return true;
            }

            // Folders with no key file of ours left go with what is in them;
            // one that is no longer ours is only forgotten. One that cannot
            // be removed whole is tried again at the next let-go.
            void RemoveIdle()
            {
                const auto gone = std::remove_if(m_folders.begin(), m_folders.end(), [](const Folder& folder) {
                    if (folder.m_keyFiles != 0)
                        return false;
                    if (!IsStillOurs(folder))
                        return true;
                    // Links are removed, never followed.
                    boost::system::error_code ec;
                    boost::filesystem::remove_all(boost::filesystem::path(folder.m_path.toStdString()), ec);
                    return !ec;
                });
                m_folders.erase(gone, m_folders.end());
            }

            std::mutex m_mutex;
            std::vector<Folder> m_folders; // guarded by m_mutex
            int m_lastSerial = 0;          // guarded by m_mutex
        };

        // Never freed: a segment may be let go while the process ends.
        Folders& TheFolders()
        {
            static Folders* const folders = new Folders;
            return *folders;
        }
    }

    KeyFile::KeyFile(int folder, const QByteArray& path, dev_t dev, ino_t ino)
        : m_folder(folder), m_path(path), m_dev(dev), m_ino(ino)
    {
    }

    std::unique_ptr<KeyFile> KeyFile::Make(const QString& fileName, std::wstring& why)
    {
        MadeFile made{};
        if (!TheFolders().Make(QFile::encodeName(fileName), made, why))
            return nullptr;
        KeyFileMade(made.m_path);
        return std::unique_ptr<KeyFile>(new KeyFile(made.m_folder, made.m_path, made.m_dev, made.m_ino));
    }

    std::unique_ptr<KeyFile> KeyFile::MakeBeside(const QString& fileName, std::wstring& why) const
    {
        MadeFile made{};
        if (!TheFolders().MakeBeside(m_folder, QFile::encodeName(fileName), made, why))
            return nullptr;
        KeyFileMade(made.m_path);
        return std::unique_ptr<KeyFile>(new KeyFile(made.m_folder, made.m_path, made.m_dev, made.m_ino));
    }

    KeyFile::~KeyFile()
    {
        RemoveIfMade(m_path, m_dev, m_ino);
        for (const FileId& passed : m_passedOver)
            RemoveIfMade(passed.m_path, passed.m_dev, passed.m_ino);
        TheFolders().Release(m_folder);
    }

    key_t KeyFile::Key(std::wstring& why) const
    {
        const key_t key = ::ftok(m_path.constData(), 'Q');
        if (key == -1)
            why = fmt::format(L"key file '{}': {}", PathText(m_path), ErrnoText(errno));
        return key;
    }

    bool KeyFile::Renew(std::wstring& why)
    {
        struct stat st{};
        if (::lstat(m_path.constData(), &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino)
        {
            why = fmt::format(L"key file '{}' not replaced: not the one made", PathText(m_path));
            return false;
        }
        QByteArray passed;
        const int passErr = PassOver(m_path, passed);
        if (passErr != 0)
        {
            why = fmt::format(L"key file '{}' not replaced: {}", PathText(m_path), ErrnoText(passErr));
            return false;
        }
        m_passedOver.push_back(FileId{passed, m_dev, m_ino});
        const int err = MakeExclusive(m_path, st);
        if (err != 0)
        {
            why = fmt::format(L"key file '{}' not replaced: {}", PathText(m_path), ErrnoText(err));
            return false;
        }
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        KeyFileMade(m_path);
        return true;
    }

    std::string CurrentKeyFolder()
    {
        return TheFolders().Current();
    }

    void detail::SetKeyFileMadeHook(KeyFileMadeHook hook)
    {
        g_keyFileMadeHook.store(hook, std::memory_order_relaxed);
    }
}
