#pragma once

// A fuzz target's folder for the files it reads and writes: under /dev/shm
// (memory, so a save's fsync costs nothing) or the temporary folder, named
// from the prefix, removed with everything in it when the object goes.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

class ScratchDir
{
public:
    explicit ScratchDir(const char* prefix)
    {
        namespace fs = boost::filesystem;
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        m_path = base / fs::unique_path(std::string(prefix) + "-%%%%-%%%%-%%%%");
        fs::create_directory(m_path);
    }

    ~ScratchDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }

    boost::filesystem::path File(const char* name) const { return m_path / name; }

    // File(name), with no file there.
    boost::filesystem::path Fresh(const char* name) const
    {
        const boost::filesystem::path path = File(name);
        boost::system::error_code ec;
        boost::filesystem::remove(path, ec);
        return path;
    }

private:
    boost::filesystem::path m_path;
};
