#pragma once

// For tests of programs started detached, which the test cannot wait for: the
// record such a program writes at its start (lines "key=value", written aside
// and renamed, so it appears whole), and the check that the test process has
// no child left.

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace TestSupport
{
    // The record's lines, in order.
    using RecordLines = std::vector<std::string>;

    // Waits for the file and reads it; false when it has not appeared within
    // the limit, which only turns a hang into a failure.
    inline bool WaitForRecord(const boost::filesystem::path& file, RecordLines& lines,
                              std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        boost::system::error_code ec;
        while (!boost::filesystem::exists(file, ec))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in(file.string());
        lines.clear();
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return true;
    }

    // The values of the "<key>=" lines, in order.
    inline std::vector<std::string> RecordFields(const RecordLines& lines, const std::string& key)
    {
        std::vector<std::string> res;
        for (const std::string& line : lines)
        {
            if (line.compare(0, key.size() + 1, key + "=") == 0)
                res.push_back(line.substr(key.size() + 1));
        }
        return res;
    }

    // The value of the first "<key>=" line; "missing" when there is none.
    inline std::string RecordField(const RecordLines& lines, const std::string& key)
    {
        const std::vector<std::string> all = RecordFields(lines, key);
        return all.empty() ? std::string("missing") : all.front();
    }

    // True when this process has no child at all, running or ended and not
    // reaped. Meaningful when the test runs alone in its process, as under
    // ctest.
    inline bool HasNoChildProcess()
    {
        siginfo_t info{};
        return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    }
}
