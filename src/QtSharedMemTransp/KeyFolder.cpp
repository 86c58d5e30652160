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
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/UserNamespace.h"
#include "QtSharedMemTransp/KeyFolderSweep.h"
#include "QtSharedMemTransp/SharedMemLog.h"
#include "Utils/Text/StringConv.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // Folders made in one base and taken by sweepers before they could
        // be held, before the base is passed over.
        constexpr int c_folderTries = 8;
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

        // One folder on a base's path: nobody but this user and root can
        // rename, remove or replace what is in it. A folder (not a link),
        // this user's or root's, and sticky where group or others may write
        // it. In a sandbox whose user namespace maps no root, root's folders
        // show as the overflow user's; a folder of a user the namespace does
        // not map counts as root's there: nobody inside is its owner, and no
        // capability held inside applies to it.
        bool IsSafeFolder(const QByteArray& folder, std::wstring& why)
        {
            struct stat st{};
            if (::lstat(folder.constData(), &st) != 0)
                why = ErrnoText(errno);
            else if (S_ISLNK(st.st_mode))
                why = L"a link";
            else if (!S_ISDIR(st.st_mode))
                why = L"not a folder";
            else if (st.st_uid != ::geteuid() && st.st_uid != 0 && !Platform::IsUnmappedOwnerWithoutRoot(st.st_uid))
                why = L"another user's";
            else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
                why = L"others may write it and it is not sticky";
            return why.empty();
        }

        // A folder to make ours in: every folder on its path, from the root
        // down, is safe, so that nobody else can move it away or put a link
        // in its place (which mkdtemp would follow) while we work there.
        // base: absolute, links resolved.
        bool IsSafeBase(const QByteArray& base, std::wstring& why)
        {
            std::vector<QByteArray> path{QByteArray("/")};
            for (int end = 1; base.size() > 1 && end <= base.size(); ++end)
            {
                if (end == base.size() || base[end] == '/')
                    path.push_back(base.left(end));
            }
            for (const QByteArray& folder : path)
            {
                std::wstring folderWhy;
                if (IsSafeFolder(folder, folderWhy))
                    continue;
                why = folder == base ? folderWhy
                                     : fmt::format(L"'{}' on its path: {}", PathText(folder), folderWhy);
                return false;
            }
            if (::access(base.constData(), W_OK | X_OK) != 0)
                why = ErrnoText(errno);
            return why.empty();
        }

        const wchar_t c_tmpDirVar[] = L"TMPDIR";

        // A candidate for the folder's base.
        struct Base
        {
            const wchar_t* m_from; // the variable that names it, or null
            QByteArray m_path;     // absolute, links resolved; empty when there is no such folder
            std::wstring m_text;   // as the records show it
        };

        // Where a private folder may go, in order of preference, each once.
        std::vector<Base> Bases()
        {
            std::vector<Base> bases;
            const std::pair<const wchar_t*, QString> candidates[] = {
                {c_tmpDirVar, qEnvironmentVariable("TMPDIR")},
                {L"XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")},
                {nullptr, QStringLiteral("/tmp")},
                {nullptr, QStringLiteral("/var/tmp")},
            };
            for (const auto& candidate : candidates)
            {
                if (candidate.second.isEmpty())
                    continue;
                // A relative TMPDIR is taken from our working folder, as Qt does.
                const QString canonical = QFileInfo(QDir(candidate.second).absolutePath()).canonicalFilePath();
                const QByteArray path = QFile::encodeName(canonical);
                if (canonical.isEmpty())
                    bases.push_back({candidate.first, QByteArray(), candidate.second.toStdWString()});
                else if (std::none_of(bases.begin(), bases.end(), [&path](const Base& b) { return b.m_path == path; }))
                    bases.push_back({candidate.first, path, PathText(path)});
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
            int m_held;     // the descriptor that holds it (KeyFolderSweep.h)
        };

        // Still the folder that was made: a folder, not a link, this user's,
        // no one else's access (and no set-group-ID bit: it was cleared), the
        // very inode.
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
                if (MakeInFirstBase(name, made, reasons))
                    return true;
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

            // In the first base that takes a folder and the key file. The
            // bases passed over for it are said, each once until it takes a
            // folder again: at warning level for TMPDIR, the user's own
            // choice; at info level for the fallbacks.
            bool MakeInFirstBase(const QByteArray& name, MadeFile& made, std::vector<std::wstring>& reasons)
            {
                std::vector<std::pair<const Base*, std::wstring>> passedOver;
                const std::vector<Base> bases = Bases();
                for (const Base& base : bases)
                {
                    std::wstring why = base.m_path.isEmpty() ? L"no such folder" : L"";
                    if (why.empty() && MakeFolderIn(base.m_path, name, made, why))
                    {
                        for (const auto& passed : passedOver)
                            SayPassedOver(*passed.first, passed.second, base);
                        m_saidPassedOver.erase(base.m_text);
                        return true;
                    }
                    passedOver.emplace_back(&base, why);
                    reasons.push_back(fmt::format(L"'{}': {}", base.m_text, why));
                }
                return false;
            }

            void SayPassedOver(const Base& base, const std::wstring& why, const Base& taken)
            {
                std::wstring& said = m_saidPassedOver[base.m_text];
                if (said == why)
                    return;
                said = why;
                SharedMemLog().Add(base.m_from == c_tmpDirVar ? QmLogV2::g_warning : QmLogV2::g_info,
                                   L"{}'{}' passed over for the key folder: {}; made under '{}' instead",
                                   base.m_from != nullptr ? std::wstring(base.m_from) + L" " : std::wstring(),
                                   base.m_text, why, taken.m_text);
            }

            bool MakeFolderIn(const QByteArray& base, const QByteArray& name, MadeFile& made, std::wstring& why)
            {
                if (!IsSafeBase(base, why))
                    return false;
                for (int tries = 0; tries < c_folderTries; ++tries)
                {
                    QByteArray path = base + '/' + c_keyFolderTemplate;
                    if (::mkdtemp(path.data()) == nullptr)
                    {
                        why = ErrnoText(errno);
                        return false;
                    }
                    int err = 0;
                    const int held = HoldNewKeyFolder(path, err);
                    // A sweeper's now, which removes it.
                    if (held == -1 && err == 0)
                        continue;
                    if (held == -1)
                    {
                        ::rmdir(path.constData());
                        why = fmt::format(L"the folder made cannot be held: {}", ErrnoText(err));
                        return false;
                    }
                    // Made exactly 0700 by now (HoldNewKeyFolder).
                    struct stat st{};
                    if (::fstat(held, &st) != 0)
                        why = ErrnoText(errno);
                    Folder folder{++m_lastSerial, path, st.st_dev, st.st_ino, 0, held};
                    if (why.empty() && !IsStillOurs(folder))
                        why = L"the folder made is not a private one";
                    if (why.empty())
                    {
                        err = MakeIn(folder, name, made);
                        if (err != 0)
                            why = ErrnoText(err);
                    }
                    if (!why.empty())
                    {
                        // Only the mark in it: no key file was made.
                        RemoveKeyFolder(path, folder.m_dev, folder.m_ino);
                        ::close(held);
                        return false;
                    }
                    m_folders.push_back(folder);
                    RemoveIdle();
                    SweepEndedKeyFolders(base);
                    return true;
                }
                why = L"every folder made there was taken before it could be held";
                return false;
            }

            // Folders with no key file of ours left go with what is in them;
            // one that is no longer ours is only forgotten. One that cannot
            // be removed whole is tried again at the next let-go, still held.
            void RemoveIdle()
            {
                const auto gone = std::remove_if(m_folders.begin(), m_folders.end(), [](const Folder& folder) {
                    if (folder.m_keyFiles != 0)
                        return false;
                    if (IsStillOurs(folder) && !RemoveKeyFolder(folder.m_path, folder.m_dev, folder.m_ino))
                        return false;
                    ::close(folder.m_held);
                    return true;
                });
                m_folders.erase(gone, m_folders.end());
            }

            std::mutex m_mutex;
            std::vector<Folder> m_folders; // guarded by m_mutex
            int m_lastSerial = 0;          // guarded by m_mutex
            // The last reason said for each base passed over; guarded by m_mutex.
            std::map<std::wstring, std::wstring> m_saidPassedOver;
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
