#pragma once

// A fuzz target's folder for the files it reads and writes: under /dev/shm
// (memory, so a save's fsync costs nothing) or the temporary folder, named
// from the prefix, removed with everything in it when the object goes.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "Support/ScopedTempDir.h"

class ScratchDir : public ScopedTempDir
{
public:
    explicit ScratchDir(const char* prefix) : ScopedTempDir(MemoryBase(), prefix) {}

    boost::filesystem::path File(const char* name) const { return Path() / name; }

    // File(name), with no file there.
    boost::filesystem::path Fresh(const char* name) const
    {
        const boost::filesystem::path path = File(name);
        boost::system::error_code ec;
        boost::filesystem::remove(path, ec);
        return path;
    }

private:
    static boost::filesystem::path MemoryBase()
    {
        return boost::filesystem::is_directory("/dev/shm") ? boost::filesystem::path("/dev/shm") : TempBase();
    }
};
