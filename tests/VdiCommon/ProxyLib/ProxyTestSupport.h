#pragma once

// Helpers of the proxy loader's tests: an install folder holding a copy of
// the built libSonshim.so (SONSHIM_LIBRARY), with or without the fake
// plug-in (FAKE_SONVALE_LIBRARY) and the log marker beside it, and the
// fake's call record. Every copy is a library of its own to the dynamic
// loader, so each test (and each repetition) starts from an unloaded proxy.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"

namespace ProxyTest
{
    inline std::vector<std::string> ReadLines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    inline std::string PointerText(const void* pointer)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", pointer);
        return text;
    }

    // The fake plug-in's behaviour (SONVALE_FAKE_PLUGIN) and its record
    // (SONVALE_FAKE_PLUGIN_RECORD), both for the object's life.
    class ProxyInstall
    {
    public:
        enum Parts : unsigned
        {
            ProxyOnly = 0,
            WithPlugin = 1,
            WithMarker = 2,
        };

        explicit ProxyInstall(unsigned parts, const char* behaviour = "")
            : m_dir(Canonical(m_temp.Path().string())), m_record(m_dir + "/record.txt"),
              m_behaviourVar("SONVALE_FAKE_PLUGIN", behaviour),
              m_recordVar("SONVALE_FAKE_PLUGIN_RECORD", m_record.c_str())
        {
            std::filesystem::copy_file(SONSHIM_LIBRARY, LibraryPath());
            if ((parts & WithPlugin) != 0)
                AddPlugin();
            if ((parts & WithMarker) != 0)
                std::ofstream(m_dir + "/debug.mode") << "";
        }

        // The install folder by its canonical path, as the proxy sees its own.
        const std::string& Dir() const { return m_dir; }
        std::string LibraryPath() const { return m_dir + "/libSonshim.so"; }

        // The fake plug-in, or another library in its place.
        void AddPlugin(const std::string& library = FAKE_SONVALE_LIBRARY)
        {
            std::filesystem::copy_file(library, m_dir + "/libSonvale.so");
        }

        // The fake plug-in of a wrong or truncated install, which does not
        // export the name missing (DOpen, DPoll or DGetLastError).
        static std::string FakeWithout(const std::string& missing)
        {
            return FAKE_SONVALE_WITHOUT + missing + ".so";
        }

        // The fake's record lines so far, each without the fake's folder
        // when it is this install's (another copy's folder stays in front).
        std::vector<std::string> Records() const
        {
            std::vector<std::string> lines = ReadLines(m_record);
            for (auto& line : lines)
            {
                if (line.compare(0, m_dir.size() + 1, m_dir + " ") == 0)
                    line.erase(0, m_dir.size() + 1);
            }
            return lines;
        }

        // dlopen of the copy; stays loaded until the process ends, as the
        // client keeps its drivers.
        void* Load(int mode = RTLD_NOW | RTLD_LOCAL) const
        {
            void* handle = ::dlopen(LibraryPath().c_str(), mode);
            if (handle == nullptr)
                throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
            return handle;
        }

        template <typename F>
        static F* Entry(void* handle, const char* name)
        {
            void* address = ::dlsym(handle, name);
            if (address == nullptr)
                throw std::runtime_error(std::string("no ") + name);
            return reinterpret_cast<F*>(address);
        }

    private:
        static std::string Canonical(const std::string& path)
        {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr)
                throw std::runtime_error("realpath " + path);
            return resolved;
        }

        ScopedTempDir m_temp;
        const std::string m_dir;
        const std::string m_record;
        ScopedEnvVar m_behaviourVar;
        ScopedEnvVar m_recordVar;
    };
}
