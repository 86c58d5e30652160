/*
 * Wraps boost.filesystem, Qt and stream calls into stateless helpers that report through their
 * results and an optional text, which SetText writes only where the caller gave a place for it.
 * Emptying a directory runs through ClearEntries, which takes two callbacks: one passes entries
 * over, the other removes them. ClearFolder and RemoveFolder call each other to go down a tree, so
 * a directory is emptied before it is removed itself. Copying into a directory goes from
 * CopyFileToDirectory through MakeDestinationName to CopyFile, while CopyRecursive works on its
 * own.
 */
#include "Utils/Files/FileSystem.h"

#include <exception>
#include <fstream>

#include <QFile>
#include <QIODevice>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"

namespace fs = boost::filesystem;

namespace Utils
{
    namespace
    {
        void SetText(std::wstring* pError, const std::wstring& text)
        {
            if (pError != nullptr)
                *pError = text;
        }

        std::wstring CodeText(const boost::system::error_code& ec)
        {
            return fmt::format(L"code: {}: {}", ec.value(), LocaleStringToUnicode(ec.message()));
        }

        // An empty text must add nothing, because ClearEntries reads an empty collection as
        // success. Failures A and B give "A; B; ", with the last separator kept.
        void Collect(std::wstring& collected, const std::wstring& text)
        {
            if (!text.empty())
                collected += text + L"; ";
        }

        // Hands every entry of the directory that keep passes over to remove,
        // which adds its failures to the collected text.
        template <class TKeep, class TRemove>
        bool ClearEntries(const fs::path& path, std::wstring* pError, TKeep keep, TRemove remove)
        {
            boost::system::error_code ec;
            if (!fs::exists(path, ec))
            {
                SetText(pError, L"path " + path.wstring() + L" doesn't exist");
                return false;
            }
            if (!fs::is_directory(path, ec))
            {
                SetText(pError, fmt::format(L"path {} is not directory", path.wstring()));
                return false;
            }

            // This text is also the result: remove returns nothing, so an entry's failure counts
            // only when it adds some text here.
            std::wstring collected;
            fs::directory_iterator it(path, ec);
            if (ec)
            {
                // A directory that cannot be opened is an ordinary failure: this text makes the
                // result false, and the end iterator below makes the loop do nothing.
                collected = CodeText(ec);
                it = fs::directory_iterator();
            }
            // The increment is the throwing form, so a listing that breaks off midway leaves by an
            // exception before pError is written.
            for (; it != fs::directory_iterator(); ++it)
            {
                const fs::path entry = it->path();
                if (keep(entry))
                    continue;
                remove(entry, collected);
            }
            SetText(pError, collected);
            return collected.empty();
        }

        // Builds a sibling name, so the folder stays in the same parent when it is renamed. The
        // suffix goes before the last extension only: "a/b.1.old" becomes "a/b.1_tmp.old".
        fs::path TmpName(fs::path path)
        {
            // Without this, "a/logs/" would become "a/logs/_tmp", a place inside the folder that
            // is to be moved.
            path.remove_trailing_separator();
            if (path.has_stem() && path.has_extension())
                return path.parent_path() / (path.stem().native() + "_tmp" + path.extension().native());
            return fs::path(path.native() + "_tmp");
        }
    }

    bool PathExists(const fs::path& path)
    {
        boost::system::error_code ec;
        return fs::exists(path, ec) && !ec;
    }

    bool CreatePath(const fs::path& path)
    {
        if (path.empty())
            return false;
        boost::system::error_code ec;
        // For a directory that already exists this returns false but leaves ec clear, so the
        // result is taken from ec and not from the return value.
        fs::create_directories(path, ec);
        return !ec;
    }

    bool CheckAndCreatePath(const fs::path& path)
    {
        if (path.empty())
            return false;
        // This check must come before CreatePath, which reports an error when a regular file has
        // the name; here anything that exists will do.
        if (PathExists(path))
            return true;
        return CreatePath(path);
    }

    bool CheckAndCreatePaths(const std::vector<fs::path>& paths)
    {
        // An empty list is success. Directories made before the failing one stay.
        for (const fs::path& path : paths)
        {
            if (!CheckAndCreatePath(path))
                return false;
        }
        return true;
    }

    bool IsRegularFile(const fs::path& path, std::wstring* pError)
    {
        if (path.empty())
            return false;
        boost::system::error_code ec;
        // One status read serves both tests below, so the two texts describe the same state of the
        // path.
        const fs::file_status st = fs::status(path, ec);
        if (ec || !fs::exists(st))
        {
            SetText(pError, path.wstring() + L" does not exist.");
            return false;
        }
        if (fs::is_regular_file(st))
            return true;
        SetText(pError, path.wstring() + L" is not a regular file.");
        return false;
    }

    bool IsSubpath(const fs::path& first, const fs::path& second)
    {
        // Climbs from second to its root: "/a/b/c", "/a/b", "/a", "/", then the empty path, which
        // ends the loop. So a path lies within itself, and an empty first never matches.
        for (fs::path p = second; !p.empty(); p = p.parent_path())
        {
            if (p == first)
                return true;
        }
        return false;
    }

    bool RemoveFile(const fs::path& filePath, std::wstring* pError)
    {
        ESS_ASSERT(!filePath.empty());
        boost::system::error_code ec;
        // When nothing is there, remove returns false without setting ec, which is why ec is
        // tested instead.
        fs::remove(filePath, ec);
        if (!ec)
            return true;
        SetText(pError, L"Can't delete file: " + filePath.wstring() + L" // " + LocaleStringToUnicode(ec.message()));
        return false;
    }

    bool ClearFolder(const fs::path& path, std::wstring* pError)
    {
        ESS_ASSERT(!path.empty());
        return ClearEntries(
            path, pError, [](const fs::path&) { return false; },
            [](const fs::path& entry, std::wstring& collected) {
                boost::system::error_code ec;
                // The entry's own status is read, without following links. With fs::status a link
                // to a directory would look like a directory, and its target would be emptied.
                if (fs::is_directory(fs::symlink_status(entry, ec)))
                {
                    std::wstring text;
                    // Inner directories are emptied in place; only the folder a caller names can
                    // be renamed first.
                    RemoveFolder(entry, false, &text);
                    Collect(collected, text);
                }
                std::wstring text;
                RemoveFile(entry, &text);
                Collect(collected, text);
            });
    }

    bool RemoveFolder(const fs::path& path, bool rename, std::wstring* pError)
    {
        boost::system::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (ec || !fs::exists(st))
        {
            SetText(pError, fmt::format(L"path {} doesn't exist", path.wstring()));
            return false;
        }
        if (!fs::is_directory(st))
        {
            SetText(pError, fmt::format(L"path {} is not directory", path.wstring()));
            return false;
        }

        // From here on the work is done under this name; path is kept for the texts and for moving
        // the folder back.
        fs::path work = path;
        if (rename)
        {
            work = TmpName(path);
            // The move comes before any removal, so a folder that cannot be moved is still
            // complete when this returns.
            if (!RenameFolder(path, work))
            {
                SetText(pError, fmt::format(L"path {} is in use", path.wstring()));
                return false;
            }
        }

        std::wstring text;
        if (ClearFolder(work, &text))
        {
            // Removes only an empty directory, so an entry added since ClearFolder listed the
            // contents makes this fail.
            fs::remove(work, ec);
            if (!ec)
            {
                SetText(pError, std::wstring());
                return true;
            }
            // ClearFolder succeeded and left the text empty, so the reason has to come from this
            // error.
            text = CodeText(ec);
        }
        // What stays keeps its own name, not the temporary one.
        if (rename)
            RenameFolder(work, path);
        SetText(pError, text);
        return false;
    }

    bool ClearFilesInFolder(const fs::path& path, const boost::function<bool(const fs::path&)>& checkFn,
                            std::wstring* pError)
    {
        ESS_ASSERT(!path.empty());
        ESS_ASSERT(checkFn);
        return ClearEntries(
            path, pError,
            [](const fs::path& entry) {
                boost::system::error_code ec;
                // Links are followed here, unlike in ClearFolder, so a link to a directory is
                // passed over. A link whose target is missing is no directory and goes on to
                // checkFn.
                return fs::is_directory(entry, ec);
            },
            [&checkFn](const fs::path& entry, std::wstring& collected) {
                // The predicate gets the entry with the directory's path in front, not the bare
                // name. A refused entry adds no text and so is no failure.
                if (!checkFn(entry))
                    return;
                std::wstring text;
                RemoveFile(entry, &text);
                Collect(collected, text);
            });
    }

    bool RenameFolder(const fs::path& from, const fs::path& to, std::wstring* pError)
    {
        boost::system::error_code ec;
        // A plain rename moves no data, so it fails when the two paths are on different file
        // systems.
        fs::rename(from, to, ec);
        if (!ec)
            return true;
        SetText(pError, CodeText(ec));
        return false;
    }

    bool CopyFile(const fs::path& fileFrom, const fs::path& fileTo, bool overwrite, std::wstring* pError)
    {
        ESS_ASSERT(!fileFrom.empty());
        ESS_ASSERT(!fileTo.empty());
        // Checked first so that a missing source or a directory gets its own text, already written
        // to pError, instead of the library's.
        if (!IsRegularFile(fileFrom, pError))
            return false;
        try
        {
            // The throwing overload is used for its description, which what() gives in the handler
            // below.
            fs::copy_file(fileFrom, fileTo, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
        }
        catch (const std::exception& e)
        {
            SetText(pError, LocaleStringToUnicode(e.what()));
            return false;
        }
        return true;
    }

    fs::path MakeDestinationName(const fs::path& fileFrom, const fs::path& dirTo, std::wstring* pError)
    {
        ESS_ASSERT(!dirTo.empty());
        ESS_ASSERT(!fileFrom.empty());
        const fs::path name = fileFrom.filename();
        if (name.empty())
        {
            SetText(pError, fileFrom.wstring() + L" incorrect file name from boost.");
            return fs::path();
        }
        return dirTo / name;
    }

    bool CopyFileToDirectory(const fs::path& fileFrom, const fs::path& dirTo, bool overwrite, std::wstring* pError)
    {
        ESS_ASSERT(!dirTo.empty());
        ESS_ASSERT(!fileFrom.empty());
        const fs::path to = MakeDestinationName(fileFrom, dirTo, pError);
        // An empty path can only mean failure, since dirTo is not empty; MakeDestinationName has
        // already written the text.
        if (to.empty())
            return false;
        return CopyFile(fileFrom, to, overwrite, pError);
    }

    bool CopyRecursive(const fs::path& from, const fs::path& to)
    {
        boost::system::error_code ec;
        // The recursion repeats this test for each entry, so nothing already at the destination is
        // merged into or overwritten.
        if (fs::exists(to, ec))
            return false;
        const fs::file_status st = fs::status(from, ec);
        if (fs::is_directory(st))
        {
            // False without an error means the directory was already there, made since the check
            // above, and that counts as failure too.
            if (!fs::create_directories(to, ec) || ec)
                return false;
            for (fs::directory_iterator it(from); it != fs::directory_iterator(); ++it)
            {
                // Each level adds one name on both sides: copying "/a" to "/b" reaches "/a/x/f" as
                // "/b/x/f".
                if (!CopyRecursive(it->path(), to / it->path().filename()))
                    return false;
            }
            return true;
        }
        if (fs::is_regular_file(st))
        {
            fs::copy_file(from, to, fs::copy_options::none, ec);
            return !ec;
        }
        // Reached when the source is missing or is neither a directory nor a regular file, a pipe
        // for example; inside a tree this stops the whole copy.
        return false;
    }

    boost::optional<std::uint64_t> GetDiskFreeSpaceBytes(const fs::path& path)
    {
        boost::system::error_code ec;
        const fs::space_info info = fs::space(path, ec);
        if (ec)
            return boost::none;
        // A full volume gives 0 here, which callers can tell from none.
        return std::uint64_t(info.available);
    }

    bool IsLowDiskSpace(const fs::path& path, std::uint64_t thresholdKb)
    {
        // With a threshold of 1024, 1048575 bytes divide to 1023 and are low, while 1048576 give
        // 1024 and are not. A threshold of 0 is never low.
        const boost::optional<std::uint64_t> available = GetDiskFreeSpaceBytes(path);
        if (!available)
            return false;
        // Same as available < thresholdKb * 1024, without the overflow.
        return *available / 1024 < thresholdKb;
    }

    boost::posix_time::ptime FileLocalTime(const fs::path& path)
    {
        using Adjustor = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
        // The stored time is UTC. The adjustor asks the C library for the offset at that moment,
        // so a file from summer keeps its summer time when read in winter.
        return Adjustor::utc_to_local(boost::posix_time::from_time_t(fs::last_write_time(path)));
    }

    bool FileSave(const fs::path& path, const void* pData, std::size_t size, bool overwrite)
    {
        if (!overwrite && PathExists(path))
            return false;
        // A bare file name has an empty parent path, which CreatePath refuses.
        if (!CreatePath(path.parent_path()))
            return false;
        // A failed open needs no test of its own: it sets the stream's fail state, the write then
        // does nothing, and the last line returns false.
        std::ofstream out(path.native(), std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(pData), static_cast<std::streamsize>(size));
        // Brings out errors of buffered bytes while they can still be reported; the destructor
        // would close the file without telling anyone.
        out.flush();
        return !out.fail();
    }

    std::string ReadWholeFile(const fs::path& path)
    {
        QFile file(QFile::decodeName(path.c_str()));
        if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
            return std::string();
        const QByteArray bytes = file.read(file.size());
        // The length is what was really read, which may be less than the size asked for, and
        // passing it keeps zero bytes in the text.
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    std::string LockedFileInfo(const fs::path& path)
    {
        if (!PathExists(path))
            return "Specified filename " + path.string() + " does not exist.";
        // The tool is a Windows program: on this system a file of that name
        // beside the plug-in is never run, whoever put it there.
        const fs::path tool = fs::path(ExeName::Instance().GetExeName()).parent_path() / "handle.exe";
        // No search takes place: the text only names the path built above, such as
        // "/opt/app/handle.exe" for an executable in "/opt/app".
        return "Could not find " + tool.string() + " file.";
    }

    boost::optional<std::uint64_t> GetFilesSize(const std::vector<fs::path>& files)
    {
        std::uint64_t total = 0;
        for (const fs::path& file : files)
        {
            boost::system::error_code ec;
            const std::uintmax_t size = fs::file_size(file, ec);
            // Must come before the addition, since size holds no real value after an error. One
            // failing file discards the whole sum, so a partial total is never returned.
            if (ec)
                return boost::none;
            total += size;
        }
        // An empty list gives 0, and a file listed twice is counted twice.
        return total;
    }
}
