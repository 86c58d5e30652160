#pragma once

// A scratch directory shared by a test and its death-test children. A child
// runs the test body again from the start; it takes over the directory its
// parent names in the environment variable, so only the parent (Owner())
// prepares files and removes the directory when the fixture goes.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class ChildScratchDir
{
public:
    ChildScratchDir(const char* envVar, const std::string& prefix) : m_envVar(envVar)
    {
        const char* inherited = std::getenv(envVar);
        if (inherited != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty())
        {
            m_path = inherited;
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern);
        m_path = pattern;
        m_owner = true;
        ::setenv(envVar, m_path.c_str(), 1);
    }

    ~ChildScratchDir()
    {
        if (!m_owner)
            return;
        ::unsetenv(m_envVar);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    ChildScratchDir(const ChildScratchDir&) = delete;
    ChildScratchDir& operator=(const ChildScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    bool Owner() const { return m_owner; }

private:
    const char* const m_envVar;
    std::filesystem::path m_path;
    bool m_owner = false;
};
