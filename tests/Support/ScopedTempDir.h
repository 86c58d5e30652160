#pragma once

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

// A fresh directory under the temporary folder, removed with everything in it
// when the object dies; throws when none can be made. A death-test child
// that must see its parent's files wants ChildScratchDir instead.
class ScopedTempDir
{
public:
    ScopedTempDir()
    {
        const char* pTmp = ::getenv("TMPDIR");
        std::string pattern = std::string(pTmp != nullptr && *pTmp != 0 ? pTmp : "/tmp") + "/sonvale-test-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern);
        m_path = pattern;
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
