#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ScopedTempDir.h"

// Helpers of the tests that drive the probe driver through the stand-in client.

using HostBytes = std::vector<uint8_t>;

// size bytes counting up from seed: packets of different seeds differ, and
// the second half of one is the packet of a later seed.
inline HostBytes TestPacket(size_t size, unsigned seed)
{
    HostBytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i);
    return bytes;
}

// Names the loader mode of tests parameterised by "load RTLD_GLOBAL".
inline std::string LoadModeName(const testing::TestParamInfo<bool>& param)
{
    return param.param ? "Global" : "Local";
}

// The probe driver writes its log records, one "Tag: text" line each, to the
// file named by SONVALE_PROBE_LOG. A reader sees the text appended since it
// was made (the file is process-wide when the probe is loaded in process).
class ProbeLogFile
{
public:
    explicit ProbeLogFile(std::string path) : m_path(std::move(path)), m_start(Read().size()) {}

    const std::string& Path() const { return m_path; }

    std::string Since() const { return Read().substr(m_start); }

    // How often text occurs in what was appended.
    size_t Count(const std::string& text) const
    {
        const std::string all = Since();
        size_t count = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size()))
            ++count;
        return count;
    }

private:
    std::string Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_path;
    size_t m_start;
};

// The file the in-process probe logs to: one per test process, named in the
// environment before the probe is first loaded, removed at exit.
inline const std::string& InProcessProbeLogPath()
{
    static ScopedTempDir dir;
    static const std::string path = [] {
        std::string p = (dir.Path() / "probe.log").string();
        ::setenv("SONVALE_PROBE_LOG", p.c_str(), 1);
        return p;
    }();
    return path;
}
