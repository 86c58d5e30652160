#pragma once

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

// A fresh directory under the temporary folder (or a base folder of the
// caller's), removed with everything in it when the object dies; throws when
// none can be made. A death-test child that must see its parent's files wants
// ChildScratchDir instead.
class ScopedTempDir
{
public:
    ScopedTempDir() : ScopedTempDir(TempBase(), "sonvale-test") {}

    // <base>/<prefix>-XXXXXX.
    ScopedTempDir(const boost::filesystem::path& base, const std::string& prefix)
    {
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern);
        m_path = pattern;
    }

    // TMPDIR, /tmp without it.
    static boost::filesystem::path TempBase()
    {
        const char* pTmp = ::getenv("TMPDIR");
        return pTmp != nullptr && *pTmp != 0 ? pTmp : "/tmp";
    }

    ~ScopedTempDir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }

    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }

    // Writes a file with the text, making its folders first.
    static void WriteFile(const boost::filesystem::path& file, const std::string& text)
    {
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string()) << text;
    }

private:
    boost::filesystem::path m_path;
};
