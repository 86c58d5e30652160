#pragma once

// How these tests meet the built-in self-tests: as a host does, through the
// names libSonvale exports and nothing else.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QString>
#include <gtest/gtest.h>

#include "AppStart/AppStart.h"
#include "ESS/Exception.h"
#include "Support/ChildScratchDir.h"

// Runs one self-test. A failed check (ESS::TutException) becomes this test's
// failure, placed at the check and showing its condition; any other
// exception leaves as it came.
template <class TFn> void RunSelfTest(TFn fn)
{
    try
    {
        fn();
    }
    catch (const ESS::TutException& e)
    {
        const ESS::CppLocation& where = e.GetLocation();
        ADD_FAILURE_AT(where.file != nullptr ? where.file : "(no file)", where.line)
            << "self-test check failed: " << QString::fromStdWString(e.Message()).toStdString();
    }
}

// Sends this process's standard output to file; for a death-test child,
// before it runs what prints.
inline void StdoutToFile(const std::filesystem::path& file)
{
    std::fflush(stdout);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
        std::_Exit(3);
    ::close(fd);
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A folder of the test's own, shared with its death-test children: "bin"
// holds a link to this program beside a "debug.mode" marker (without it the
// framework's start ignores "/entry"), "work" is a working folder and "tmp"
// a temporary folder for the children.
class SelfTestFolder
{
public:
    SelfTestFolder() : m_dir("SONVALE_SELFTEST_DIR", "sonvale-selftest")
    {
        if (!m_dir.Owner())
            return;
        std::filesystem::create_directories(Bin());
        std::filesystem::create_directories(Work());
        std::filesystem::create_directories(Tmp());
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), Program());
        std::ofstream(Bin() / "debug.mode").flush();
    }

    std::filesystem::path Bin() const { return m_dir.Path() / "bin"; }
    std::filesystem::path Program() const { return Bin() / "SonvaleSelfTests"; }
    std::filesystem::path Work() const { return m_dir.Path() / "work"; }
    std::filesystem::path Tmp() const { return m_dir.Path() / "tmp"; }

    // The framework's start as a program of the linked name runs it, with
    // these arguments; the entry's exit code. Once per process.
    int StartFramework(const std::vector<std::string>& args) const
    {
        std::vector<std::string> store{Program().string()};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : store)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return AppStart(static_cast<int>(store.size()), argv.data());
    }

private:
    ChildScratchDir m_dir;
};
