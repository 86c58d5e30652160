/*
 * Extracts the entries of a zip archive below a destination folder. DoUnzip decodes each name,
 * consults the filter and passes the entry to ProcessItem, which splits the path into folder names
 * and creates the folders. For a file, ExtractFile then inflates the data into a temporary file
 * and gives it its final name only when it is complete. The Extraction object carries the
 * canonical destination, the current folder and the byte total from entry to entry. A failure
 * throws and ends the run, leaving entries already placed on disk.
 */
#include "Utils/Archive/Unzip.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>
#include <algorithm>
#include <atomic>
#include <climits>
#include <string>

#include <boost/any.hpp>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ESS/Raise.h"
#include "Utils/Archive/ZipArchive.h"

namespace Utils
{
    namespace
    {
        const std::size_t c_transferBufferSize = 65536;

        std::wstring PathMessage(const QString& path)
        {
            return ESS::ToWide(path.toLocal8Bit().toStdString());
        }

        [[noreturn]] void ThrowCantSaveFile(const QString& path)
        {
            ESS_THROW_PAYLOAD(Unzip::CantSaveFile, PathMessage(path), boost::any());
        }

        [[noreturn]] void ThrowCantCreatePath(const QString& path)
        {
            ESS_THROW_PAYLOAD(Unzip::CantCreatePath, PathMessage(path), boost::any());
        }

        // Fails when an entry of entryBytes would pass a cap, with the
        // extraction's earlier entries counted.
        void CheckCaps(std::uint64_t entryBytes, const Unzip::Extraction& extraction, const QString& path)
        {
            const Unzip::Limits& limits = extraction.m_limits;
            // Reaching a cap exactly is allowed; only going beyond it throws.
            if (entryBytes > limits.m_entryBytes)
                ESS_THROW(Unzip::SizeLimitExceeded, L"SizeLimitExceeded: the entry inflates beyond " +
                                                        std::to_wstring(limits.m_entryBytes) + L" bytes: " +
                                                        PathMessage(path));
            // m_totalBytes must not include the current entry yet, or it would count twice. With a
            // total cap of 100 and 70 bytes already extracted, an entry of 30 passes and one of 31
            // throws.
            if (extraction.m_totalBytes + entryBytes > limits.m_totalBytes)
                ESS_THROW(Unzip::SizeLimitExceeded, L"SizeLimitExceeded: the archive inflates beyond " +
                                                        std::to_wstring(limits.m_totalBytes) + L" bytes at: " +
                                                        PathMessage(path));
        }

        // The folder names of a relative name, or false when it is absolute or
        // climbs above its start through "..". Only "/" separates, as it does
        // when the folders are made.
        bool SplitContained(const QString& name, QStringList& parts)
        {
            if (name.startsWith(QLatin1Char('/')))
                return false;
            // Counts how many folders deep the name is so far. "a/../b" runs 1, 0, 1 and is
            // accepted; "a/../../b" reaches -1 and is refused.
            int depth = 0;
            int begin = 0;
            // Runs one step past the last character so that a final part without a trailing slash
            // is handled too.
            for (int i = 0; i <= name.size(); ++i)
            {
                if (i != name.size() && name[i] != QLatin1Char('/'))
                    continue;
                const QString part = name.mid(begin, i - begin);
                begin = i + 1;
                // Leading "./", doubled slashes and a trailing slash add no folder.
                if (part.isEmpty() || part == QLatin1String("."))
                    continue;
                if (part == QLatin1String(".."))
                {
                    if (--depth < 0)
                        return false;
                }
                else
                {
                    ++depth;
                }
                // ".." stays in the list rather than cancelling the part before it, because that
                // part may be a link; MakeFolderUnder resolves it on the real folders.
                parts.append(part);
            }
            return true;
        }

        // Gives the bytes that the direct system calls expect as a file name.
        QByteArray Native(const QString& path)
        {
            return QFile::encodeName(path);
        }

        // Resolves links and dots with realpath, which needs an existing path; anything that
        // cannot be resolved gives an empty string. With a null second argument realpath allocates
        // the result, hence the free.
        QString Canonical(const QString& path)
        {
            char* resolved = ::realpath(Native(path).constData(), nullptr);
            if (resolved == nullptr)
                return QString();
            const QString result = QFile::decodeName(resolved);
            ::free(resolved);
            return result;
        }

        bool IsUnder(const QString& canonical, const QString& root)
        {
            if (canonical == root)
                return true;
            // The slash keeps siblings apart: "/data/out2" starts with "/data/out" but not with
            // "/data/out/". The root "/" already ends in one.
            const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
            return canonical.startsWith(prefix);
        }

        // The destination, created when missing, in canonical form; links in
        // the destination itself are the caller's choice.
        const QString& CanonicalDestination(Unzip::Extraction& extraction)
        {
            // Worked out on first use and then kept, so an archive from which nothing is extracted
            // does not create the destination. An empty destination means the current folder.
            if (extraction.m_canonicalDest.isEmpty())
            {
                const QString dest =
                    extraction.m_destination.isEmpty() ? QStringLiteral(".") : extraction.m_destination;
                if (!QDir().mkpath(dest))
                    ThrowCantCreatePath(dest);
                // Has to follow mkpath, since a folder that does not exist has no canonical form.
                extraction.m_canonicalDest = Canonical(dest);
                if (extraction.m_canonicalDest.isEmpty())
                    ThrowCantCreatePath(dest);
            }
            return extraction.m_canonicalDest;
        }

        // Walks the folders of parts from the canonical destination, creating
        // missing ones. Mkdir never follows a link, and an existing link is
        // followed only when it resolves to a folder inside the destination.
        // The canonical folder reached, or empty when refused.
        QString MakeFolderUnder(const QString& root, const QStringList& parts)
        {
            // Stays canonical and inside root throughout the walk; each branch below either keeps
            // that true or refuses.
            QString current = root;
            for (const QString& part : parts)
            {
                if (part == QLatin1String(".."))
                {
                    // Since current contains no links, cutting off its last name gives the real
                    // parent. The check is still needed after a link: if "/out/a/l" leads to
                    // "/out", the name "a/l/.." passes the depth count but would end at "/".
                    current = QFileInfo(current).path();
                    if (!IsUnder(current, root))
                        return QString();
                    continue;
                }
                // The root folder already ends in a slash, so none is added there.
                const QString next = (current == QLatin1String("/") ? current : current + QLatin1Char('/')) + part;
                const QByteArray native = Native(next);
                struct stat st;
                if (::lstat(native.constData(), &st) != 0)
                {
                    // EEXIST from mkdir means that something else created the name in the
                    // meantime; the second lstat then finds out what it is.
                    if (errno != ENOENT || (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST) ||
                        ::lstat(native.constData(), &st) != 0)
                        return QString();
                }
                if (S_ISDIR(st.st_mode))
                {
                    current = next;
                }
                else if (S_ISLNK(st.st_mode))
                {
                    // The walk continues from the resolved target, not from the link's own path,
                    // so that current remains canonical.
                    const QString target = Canonical(next);
                    if (target.isEmpty() || !IsUnder(target, root) || !QFileInfo(target).isDir())
                        return QString();
                    current = target;
                }
                else
                {
                    // A file or other non-folder already has the name.
                    return QString();
                }
            }
            return current;
        }

        // The folders of path after the extraction's destination (all of it
        // for a folder, all but the file name for a file), or false when path
        // is not the destination followed by a contained name.
        bool RelativeFolders(const QString& path, bool isDir, const Unzip::Extraction& extraction, QStringList& parts)
        {
            // DoUnzip builds path as destination plus entry name, so removing the same prefix
            // recovers the entry name.
            if (!path.startsWith(extraction.m_destination))
                return false;
            const QString name = path.mid(extraction.m_destination.size());
            if (isDir)
                return SplitContained(name, parts);
            // Without a slash this is -1: the file name is then the whole name and the folder part
            // is empty, which means the destination itself.
            const int slash = name.lastIndexOf(QLatin1Char('/'));
            const QString file = name.mid(slash + 1);
            // These names would refer to a folder, not to a file that can be written.
            if (file.isEmpty() || file == QLatin1String(".") || file == QLatin1String(".."))
                return false;
            return SplitContained(name.left(slash + 1), parts);
        }

        // Owns one file descriptor and closes it on destruction; a negative value means that there
        // is none.
        class Fd
        {
        public:
            explicit Fd(int fd = -1) : m_fd(fd) {}
            ~Fd()
            {
                if (m_fd >= 0)
                    ::close(m_fd);
            }
            Fd(const Fd&) = delete;
            Fd& operator=(const Fd&) = delete;

            int Get() const { return m_fd; }
            // The close's own result: a failed close may mean lost data.
            bool Close()
            {
                // Ownership is given up before closing, so the destructor does not close the same
                // number again, even after a failed close.
                const int fd = m_fd;
                m_fd = -1;
                return ::close(fd) == 0;
            }

        private:
            int m_fd;
        };

        // Removes the temporary file unless it took its name.
        class TempFileGuard
        {
        public:
            // The descriptor is only borrowed and must stay open until the guard is gone;
            // ExtractFile declares its folder descriptor before the guard for this reason.
            TempFileGuard(int dirFd, const std::string& name) : m_dirFd(dirFd), m_name(name) {}
            ~TempFileGuard()
            {
                if (!m_dismissed)
                    ::unlinkat(m_dirFd, m_name.c_str(), 0);
            }
            TempFileGuard(const TempFileGuard&) = delete;
            TempFileGuard& operator=(const TempFileGuard&) = delete;

            void Dismiss() { m_dismissed = true; }

        private:
            const int m_dirFd;
            const std::string m_name;
            bool m_dismissed = false;
        };

        // A new file in dirFd, never through a link; -1 on failure.
        int CreateTempFile(int dirFd, std::string& name)
        {
            // Relaxed: only uniqueness matters; O_EXCL settles any clash.
            static std::atomic<unsigned> s_counter{0};
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                // The process id separates processes and the counter separates calls: the first
                // call in process 4711 tries ".unzip-4711-1.tmp".
                name = ".unzip-" + std::to_string(::getpid()) + "-" +
                       std::to_string(s_counter.fetch_add(1, std::memory_order_relaxed) + 1) + ".tmp";
                const int fd =
                    ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                // Only a name that is already taken is worth another attempt; other errors are
                // returned at once as -1.
                if (fd >= 0 || errno != EEXIST)
                    return fd;
            }
            return -1;
        }

        bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
        {
            while (size != 0)
            {
                // write may accept fewer bytes than asked, so the loop goes on with the rest. An
                // interrupted call is repeated, while a result of 0 counts as failure and so
                // cannot loop forever.
                const ssize_t written = ::write(fd, data, size);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return false;
                data += written;
                size -= static_cast<std::size_t>(written);
            }
            return true;
        }

        enum class PlaceResult
        {
            Done,
            // Kept apart from Failed because the caller reports it as FileExists rather than as a
            // file that cannot be saved.
            Exists,
            Failed,
        };

        // Gives the temporary file its name; without overwrite an existing
        // name, whenever it appeared, is kept.
        PlaceResult Place(int dirFd, const std::string& temp, const std::string& name, bool overwrite)
        {
            // Both names lie in the same folder, so the rename stays within one file system and
            // the final name appears in one step with its complete content.
            if (::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) == 0)
                return PlaceResult::Done;
            if (errno == EEXIST && !overwrite)
                return PlaceResult::Exists;
            // EINVAL can mean that the file system does not know RENAME_NOREPLACE. With overwrite
            // no flag was passed, so the error is a real failure.
            if (errno != EINVAL || overwrite)
                return PlaceResult::Failed;
            // A file system without the flag: a hard link refuses an existing name as well.
            if (::linkat(dirFd, temp.c_str(), dirFd, name.c_str(), 0) != 0)
                return errno == EEXIST ? PlaceResult::Exists : PlaceResult::Failed;
            ::unlinkat(dirFd, temp.c_str(), 0);
            return PlaceResult::Done;
        }
    } // namespace

    // The trailing separator alone decides, without looking at the disk, so it also works for
    // entries that do not exist yet.
    bool Unzip::IsDir(const QString& path)
    {
        return path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'));
    }

    void Unzip::DoUnzip(const QString& archivePath, const QString& destination, bool overwrite,
                        const QString& codecName, IUnzipFileFilter* filter, const Limits& limits)
    {
        QString dest = destination;
        // The slash lets entry names simply be appended. An empty destination stays empty, as a
        // slash would turn every name into an absolute path.
        if (!dest.isEmpty() && !IsDir(dest))
            dest += QLatin1Char('/');
        std::vector<std::uint8_t> buffer(c_transferBufferSize, 0);
        QString lastDir;

        // Looked up before the archive is opened, so an unknown codec fails before anything is
        // created. Qt owns the codec, so it is not deleted here.
        QTextCodec* codec = QTextCodec::codecForName(codecName.toUtf8());
        if (codec == nullptr)
            ESS_THROW(BadCodecName, L"BadCodecName");

        ZipArchive zip(archivePath.toStdWString());
        Extraction extraction(dest, limits);
        while (!zip.Eof())
        {
            ZipItemBase& item = zip.Current();
            const QString name = codec->toUnicode(QByteArray::fromStdString(item.Name()));
            // An entry the filter declines is neither created nor counted towards the size limits.
            if (filter == nullptr || filter->ExtractItem(item, name))
                ProcessItem(item, dest + name, lastDir, buffer, overwrite, extraction);
            zip.Next();
        }
    }

    void Unzip::ProcessItem(ZipItemBase& item, const QString& path, QString& lastDir, std::vector<std::uint8_t>& buffer,
                            bool overwrite, Extraction& extraction)
    {
        QStringList parts;
        const bool isDir = IsDir(path);
        const bool contained = RelativeFolders(path, isDir, extraction, parts);
        if (isDir)
        {
            // A folder entry leaves lastDir and m_dir alone, so the cached folder of the previous
            // file remains valid.
            if (!contained || MakeFolderUnder(CanonicalDestination(extraction), parts).isEmpty())
                ThrowCantCreatePath(path);
            return;
        }

        if (!contained)
            ThrowCantSaveFile(path);
        const QString parent = QFileInfo(path).absolutePath();
        // Consecutive files in one folder reuse m_dir and skip the walk. lastDir starts empty,
        // which no absolute path equals, so the first file always resolves its folder.
        if (parent != lastDir)
        {
            // An empty result is not tested here; ExtractFile returns false for it, which becomes
            // CantSaveFile.
            extraction.m_dir = MakeFolderUnder(CanonicalDestination(extraction), parts);
            lastDir = parent;
        }
        if (!ExtractFile(path, item, buffer, overwrite, extraction))
            ThrowCantSaveFile(path);
    }

    bool Unzip::ExtractFile(const QString& path, ZipItemBase& item, std::vector<std::uint8_t>& buffer, bool overwrite,
                            Extraction& extraction)
    {
        if (extraction.m_dir.isEmpty())
            return false;
        // The later steps name files relative to this descriptor, so they keep working on the same
        // folder even if its path is renamed or replaced meanwhile.
        Fd dir(::open(Native(extraction.m_dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.Get() < 0)
            return false;
        // The name after the destination's last folder, as ProcessItem split it.
        if (!path.startsWith(extraction.m_destination))
            return false;
        const QString relative = path.mid(extraction.m_destination.size());
        const std::string name = Native(relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1)).toStdString();

        struct stat st;
        // Finds an existing name before any data is inflated. Place decides again at the end,
        // because the name may appear in between.
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        {
            if (!overwrite)
                ESS_THROW(FileExists, L"FileExists");
            // Replacing a link would still be writing where the archive's
            // author pointed it.
            if (S_ISLNK(st.st_mode))
                return false;
        }

        // What the header declares is refused before anything is written.
        CheckCaps(static_cast<std::uint64_t>(std::max(item.UncompressedSize(), std::int32_t(0))), extraction, path);

        std::string temp;
        Fd file(CreateTempFile(dir.Get(), temp));
        if (file.Get() < 0)
            return false;
        // From here on every way out, including exceptions from Read and CheckCaps, removes the
        // temporary file until Dismiss is called.
        TempFileGuard guard(dir.Get(), temp);

        // The capacity is used because the buffer's size is the byte count of the latest read and
        // changes from call to call.
        const int maxBytes = static_cast<int>(std::min<std::size_t>(buffer.capacity(), INT_MAX));
        std::uint64_t entryBytes = 0;
        item.FileBeginRead();
        for (;;)
        {
            const bool end = item.Read(buffer, maxBytes);
            entryBytes += buffer.size();
            // Repeated on the bytes actually inflated, since the declared size may be lower, and
            // done before the write so that a piece beyond the cap does not reach the disk.
            CheckCaps(entryBytes, extraction, path);
            if (!buffer.empty() && !WriteAll(file.Get(), buffer.data(), buffer.size()))
                return false;
            // Tested after the write because the call that reports the end may also deliver data.
            if (end)
                break;
        }
        // Closed before the file gets its name, so an error that shows up only at close does not
        // leave a damaged file under the final name.
        if (!file.Close())
            return false;

        switch (Place(dir.Get(), temp, name, overwrite))
        {
        case PlaceResult::Done:
            break;
        case PlaceResult::Exists:
            ESS_THROW(FileExists, L"FileExists");
        case PlaceResult::Failed:
            return false;
        }
        // The temporary name is gone by now, so the guard has nothing left to remove.
        guard.Dismiss();
        // Added only once the file is in place; during the loop CheckCaps receives the current
        // entry's bytes separately.
        extraction.m_totalBytes += entryBytes;
        return true;
    }
} // namespace Utils
