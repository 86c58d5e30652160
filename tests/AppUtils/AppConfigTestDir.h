#pragma once

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "Support/ChildScratchDir.h"
#include "Utils/App/ExeName.h"

// A temporary directory holding a file that stands for the plug-in: passed as
// argv[0], it puts "config.ini" and the dump beside it.
//
// A death-test child runs its test again from the start; it takes over the
// directory that its parent names in the environment, so nothing is left
// behind when the child dies.
class AppConfigTestDir : public ::testing::Test
{
protected:
    AppConfigTestDir()
    {
        m_exe = m_dir / "plugin.so";
        std::ofstream(m_exe.string()).put('x');
    }

    // Once per process.
    void InitExe()
    {
        std::string arg0 = m_exe.string();
        char* argv[] = {arg0.data(), nullptr};
        Utils::ExeName::Init(1, argv, "{", "}");
    }

    // The bytes as they are: the fixtures are Windows-1251 text.
    void WriteFile(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out((m_dir / name).string(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string ReadFile(const boost::filesystem::path& path) const
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The plug-in's own set-up: "config.ini" beside it, missing file no error.
    AppUtils::AppConfigParams DefaultParams() const
    {
        AppUtils::AppConfigParams params;
        params.m_dirPath = m_dir;
        return params;
    }

private:
    static constexpr const char* c_envName = "APPCONFIG_TEST_DIR";
    ChildScratchDir m_scratch{c_envName, "appconfig"};

protected:
    const boost::filesystem::path m_dir{m_scratch.Path().string()};
    boost::filesystem::path m_exe;
};
