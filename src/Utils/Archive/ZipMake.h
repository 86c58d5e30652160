#pragma once

// Writes a new zip archive from a list of files.
//
//     Utils::ZipMake(dir / "logs.zip", files, dir, Utils::ZipNameMap());
//
// Each entry is named by the map when it gives a non-empty name for the file,
// else by the file's path relative to rootPath (when that is not empty; a file
// outside the root gets ".." elements), else by the file's own name. Files are
// deflated through one 16 KiB buffer in list order; a file too large for the
// classic 32-bit size fields is written with the Zip64 extension, the others
// without it. The call is reported to the fallback debug log.
//
// Errors: every failure throws the file-local ZipException (an ESS::Exception)
// except a path that cannot be made canonical, where boost.filesystem's error
// passes through. An archive that fails part-way stays on disk with the
// entries written so far.
//
// Threads: none of its own; one call runs on its caller's thread.
//
// Fatal: an empty archive name ("!archiveName.empty()").

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Utils
{
    // Keys compare as paths, element by element.
    using ZipNameMap = std::map<boost::filesystem::path, std::wstring>;

    void ZipMake(const boost::filesystem::path& archive, const std::vector<boost::filesystem::path>& files,
                 const boost::filesystem::path& rootPath, const ZipNameMap& names);

    // Whether a file of this size needs the Zip64 extension: its size, or its
    // deflated size (which can exceed the size a little), may reach 0xFFFFFFFF.
    bool ZipNeedsZip64(std::uint64_t fileSize);
} // namespace Utils
