#pragma once

// The plug-in installed as the client finds it: a copy of libSonvale.so in a
// directory of its own with "config.ini" (logging to a folder of the install)
// and the debug marker beside it (plain-text log files), plus the temporary
// and data folders that the plug-in's process must use (TMPDIR: the early
// log file and the shared-memory keys; XDG_DATA_HOME: the data and crash
// report folders). Everything is removed, and the process's environment
// restored, when the object goes.
//
// The plug-in finds "config.ini" beside its canonical path, so the library is
// a hard link or a copy, never a symbolic link to the build's.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "QmLogV2/Output/DecryptLogFile.h"
#include "Support/InOrder.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"

namespace PluginTestSupport
{
    class PluginInstall
    {
    public:
        // configLines: more lines of "config.ini", each ending in "\r\n".
        explicit PluginInstall(const std::string& configLines)
        {
            namespace fs = boost::filesystem;
            fs::create_directories(PluginDir());
            fs::create_directories(TmpDir());
            fs::create_directories(LogDir());
            boost::system::error_code ec;
            fs::create_hard_link(SONVALE_PLUGIN, LibPath(), ec);
            if (ec)
                fs::copy_file(SONVALE_PLUGIN, LibPath());
            ScopedTempDir::WriteFile(PluginDir() / "config.ini",
                                     "LogToFile = \"" + LogDir().string() + "\"\r\n" + configLines);
            ScopedTempDir::WriteFile(PluginDir() / "debug.mode", "");
        }

        ~PluginInstall()
        {
            while (!m_envGuards.empty())
                m_envGuards.pop_back();
        }

        PluginInstall(const PluginInstall&) = delete;
        PluginInstall& operator=(const PluginInstall&) = delete;

        boost::filesystem::path PluginDir() const { return m_root.Path() / "plugin"; }
        std::string LibPath() const { return (PluginDir() / "libSonvale.so").string(); }
        boost::filesystem::path DataDir() const { return m_root.Path() / "data"; }
        // The plug-in's temporary folder (TMPDIR), where its shared-memory keys lie.
        boost::filesystem::path TmpDir() const { return m_root.Path() / "tmp"; }

        // For a child process of the plug-in.
        std::vector<std::string> Env() const
        {
            return {"TMPDIR=" + TmpDir().string(), "XDG_DATA_HOME=" + DataDir().string()};
        }

        // Before the plug-in is first loaded into this process; the previous
        // values come back when the install goes.
        void UseInThisProcess() const
        {
            m_envGuards.push_back(std::make_unique<ScopedEnvVar>("TMPDIR", TmpDir().c_str()));
            m_envGuards.push_back(std::make_unique<ScopedEnvVar>("XDG_DATA_HOME", DataDir().c_str()));
        }

        // The plug-in's log as text. Without the debug marker it is
        // scrambled: decoded through files in the plug-in's folder. While the
        // plug-in writes, the last block may be cut, and what decodes before
        // it is taken; error then says why the rest did not.
        std::string DecodedLogText(std::string& error) const
        {
            const std::string raw = LogText();
            error.clear();
            if (raw.compare(0, 4, "LOGZ") != 0)
                return raw;
            const boost::filesystem::path scrambled = PluginDir() / "plugin-log.bin";
            const boost::filesystem::path decoded = PluginDir() / "plugin-log.txt";
            ScopedTempDir::WriteFile(scrambled, raw);
            error = QmLogV2::DecryptLogFile(scrambled, decoded);
            std::ifstream in(decoded.string(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // Every log file the plug-in wrote to the configured folder, in name order.
        std::string LogText() const
        {
            std::vector<boost::filesystem::path> files;
            for (boost::filesystem::directory_iterator it(LogDir()), end; it != end; ++it)
                files.push_back(it->path());
            std::sort(files.begin(), files.end());
            std::string text;
            for (const auto& file : files)
            {
                std::ifstream in(file.string(), std::ios::binary);
                text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            return text;
        }

    private:
        boost::filesystem::path LogDir() const { return m_root.Path() / "logs"; }

        ScopedTempDir m_root;
        // The environment UseInThisProcess changed, restored newest first.
        // Mutable: the method stays callable on a const install, as before.
        mutable std::vector<std::unique_ptr<ScopedEnvVar>> m_envGuards;
    };

    // How often part occurs in text.
    inline size_t Count(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
            ++count;
        return count;
    }

    using TestSupport::InOrder;

    // The thread column of each log row whose text column is exactly text
    // (rows: "time|thread|path|tag|text").
    inline std::vector<std::string> ThreadsLogging(const std::string& log, const std::string& text)
    {
        std::vector<std::string> threads;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t first = line.find('|');
            const size_t last = line.rfind('|');
            if (first == std::string::npos || first == last || line.compare(last + 1, std::string::npos, text) != 0)
                continue;
            const size_t second = line.find('|', first + 1);
            threads.push_back(line.substr(first + 1, second - first - 1));
        }
        return threads;
    }

    // Whether any log row was written by a thread whose name starts with prefix.
    inline bool AnyRowFromThread(const std::string& log, const std::string& prefix)
    {
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
        {
            const size_t first = line.find('|');
            if (first != std::string::npos && line.compare(first + 1, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

    // sim-ica-host's own peak resident memory in KiB, from its last
    // "peak-memory K kB" line; -1 without one.
    inline long HostPeakMemoryKb(const std::vector<std::string>& hostLines)
    {
        const std::string prefix = "peak-memory ";
        for (auto it = hostLines.rbegin(); it != hostLines.rend(); ++it)
        {
            if (it->compare(0, prefix.size(), prefix) == 0)
                return std::strtol(it->c_str() + prefix.size(), nullptr, 10);
        }
        return -1;
    }
}
