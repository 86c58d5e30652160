#pragma once

// File-system helpers over boost.filesystem that never let the library's
// error codes reach the caller: success is a bool, and the helpers that
// remove, rename or copy can also describe a failure as a wide text through
// their last parameter (may be null). Where a helper "always" writes that
// text, success writes the empty string; the others write on failure only.
// Paths in texts are the paths' wide form; system errors read
// "code: <signed number>: <message>".
//
//     std::wstring error;
//     if (!Utils::RemoveFolder(dir, true, &error))
//         log.Add(QmLogV2::g_warning, L"{}", error);
//
// Exceptions: a directory listing that cannot be advanced (ClearFolder,
// ClearFilesInFolder, CopyRecursive) or opened (CopyRecursive) and a file
// time that cannot be read (FileLocalTime) throw
// boost::filesystem::filesystem_error; nothing else throws.
//
// Stateless; any thread. Nothing guards against others changing the same
// files between a check and an action.
//
// Fatal: an empty path for RemoveFile ("!filePath.empty()"), ClearFolder and
// ClearFilesInFolder ("!path.empty()"), CopyFile ("!fileFrom.empty()",
// "!fileTo.empty()"), MakeDestinationName and CopyFileToDirectory
// ("!dirTo.empty()", "!fileFrom.empty()"); an empty predicate for
// ClearFilesInFolder ("checkFn").

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

namespace Utils
{
    // The path's status (links followed) could be read and says it exists.
    bool PathExists(const boost::filesystem::path& path);

    // False for an empty path; otherwise creates the directory with every
    // missing level. An existing directory is success, an existing file not.
    bool CreatePath(const boost::filesystem::path& path);

    // False for an empty path; true when the path exists as anything (a
    // regular file included); otherwise as CreatePath.
    bool CheckAndCreatePath(const boost::filesystem::path& path);

    // CheckAndCreatePath on each in order, stopping at the first failure.
    bool CheckAndCreatePaths(const std::vector<boost::filesystem::path>& paths);

    // True for an existing regular file (links followed). Otherwise false,
    // and unless the path is empty: "<path> does not exist." or
    // "<path> is not a regular file.".
    bool IsRegularFile(const boost::filesystem::path& path, std::wstring* pError = nullptr);

    // Lexical only: second or one of its successive parent paths equals
    // first, element by element ("/a" holds "/a/b/c", not "/ab"). No links
    // or ".." are resolved: pass canonical paths when they matter.
    bool IsSubpath(const boost::filesystem::path& first, const boost::filesystem::path& second);

    // Removes a file, a symbolic link (as a link) or an empty directory;
    // nothing there is success. On failure:
    // "Can't delete file: <path> // <system message>".
    bool RemoveFile(const boost::filesystem::path& filePath, std::wstring* pError = nullptr);

    // Empties a directory: sub-directories with their trees, files and links
    // (never what a link names). Goes on after a failing entry; the text
    // (always written) collects each failure followed by "; ". A missing path
    // gives "path <path> doesn't exist", a path that is not a directory
    // "path <path> is not directory".
    bool ClearFolder(const boost::filesystem::path& path, std::wstring* pError = nullptr);

    // Empties and removes a directory; the text is always written. With
    // rename the folder first moves to a name of its own (a/b.old to
    // a/b_tmp.old, logs to logs_tmp; "path <path> is in use" when it cannot)
    // and returns to its name when emptying or removing fails.
    bool RemoveFolder(const boost::filesystem::path& path, bool rename, std::wstring* pError = nullptr);

    // As ClearFolder, but removes only the files and links for which checkFn
    // is true and leaves every directory (a link to one included) alone.
    bool ClearFilesInFolder(const boost::filesystem::path& path,
                            const boost::function<bool(const boost::filesystem::path&)>& checkFn,
                            std::wstring* pError = nullptr);

    bool RenameFolder(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      std::wstring* pError = nullptr);

    // Copies a regular file; without overwrite an existing destination is an
    // error (the library's description).
    bool CopyFile(const boost::filesystem::path& fileFrom, const boost::filesystem::path& fileTo, bool overwrite,
                  std::wstring* pError = nullptr);

    // dirTo / the file name of fileFrom; empty, with
    // "<fileFrom> incorrect file name from boost.", when it has none.
    boost::filesystem::path MakeDestinationName(const boost::filesystem::path& fileFrom,
                                                const boost::filesystem::path& dirTo, std::wstring* pError = nullptr);

    // CopyFile into dirTo under the same name; dirTo is not created.
    bool CopyFileToDirectory(const boost::filesystem::path& fileFrom, const boost::filesystem::path& dirTo,
                             bool overwrite, std::wstring* pError = nullptr);

    // Copies a file or a directory tree (links followed) to a destination
    // that must not exist yet; stops at the first failure, keeping what was
    // copied.
    bool CopyRecursive(const boost::filesystem::path& from, const boost::filesystem::path& to);

    // The bytes available to this user on the path's volume; none when the
    // space cannot be read.
    boost::optional<std::uint64_t> GetDiskFreeSpaceBytes(const boost::filesystem::path& path);

    // True when the bytes available to this user on the path's volume are
    // below thresholdKb * 1024; false when the space cannot be read.
    bool IsLowDiskSpace(const boost::filesystem::path& path, std::uint64_t thresholdKb);

    // The file's last write time in whole seconds, as local time by the
    // system's time-zone rules.
    boost::posix_time::ptime FileLocalTime(const boost::filesystem::path& path);

    // Writes size bytes to the file, truncating it, after making its parent
    // directories. Without overwrite an existing path is left alone (false); a
    // bare file name (no parent) is false too.
    bool FileSave(const boost::filesystem::path& path, const void* pData, std::size_t size, bool overwrite);

    // The file's bytes; empty for a missing, unreadable or empty file.
    std::string ReadWholeFile(const boost::filesystem::path& path);

    // Who holds the file: "Specified filename <path> does not exist.", or
    // "Could not find <tool> file." with the Windows tool "handle.exe" beside
    // the executable, which this system never runs.
    std::string LockedFileInfo(const boost::filesystem::path& path);

    // The sum of the files' sizes; none when one cannot be read (a directory
    // included).
    boost::optional<std::uint64_t> GetFilesSize(const std::vector<boost::filesystem::path>& files);
}
