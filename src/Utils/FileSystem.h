#pragma once

// File-system helpers over boost.filesystem that never let the library's
// exceptions or error codes reach the caller: success is a bool, and removal
// can also describe its failure as a wide text.
//
// Stateless; any thread. Fatal: RemoveFile with an empty path
// ("!filePath.empty()").

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

namespace Utils
{
    // False for an empty path; true when the path exists as anything (a
    // regular file included); otherwise creates it with every missing level
    // and tells whether that worked.
    bool CheckAndCreatePath(const boost::filesystem::path& path);

    // True when the bytes available to this user on the path's volume are
    // below thresholdKb * 1024; false when the space cannot be read.
    bool IsLowDiskSpace(const boost::filesystem::path& path, std::uint64_t thresholdKb);

    // Removes a file, a symbolic link (as a link) or an empty directory;
    // nothing there is success. On failure, when pError is given:
    // "Can't delete file: <path> // <system message>".
    bool RemoveFile(const boost::filesystem::path& filePath, std::wstring* pError = nullptr);

    // The file's last write time in whole seconds, as local time by the
    // system's time-zone rules. Throws boost::filesystem::filesystem_error when
    // the time cannot be read.
    boost::posix_time::ptime FileLocalTime(const boost::filesystem::path& path);
}
