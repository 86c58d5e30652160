#pragma once

// Writes one seed of a corpus: the file `name` in `dir` holding `bytes`.
// False, with the reason on the standard error, when it cannot be written.
// WideSeedBytes gives the raw wide-character form of an ASCII text.

#include <fstream>
#include <iostream>
#include <string>

inline bool WriteSeed(const std::string& dir, const std::string& name, const std::string& bytes)
{
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
    {
        std::cerr << "cannot write seed " << name << std::endl;
        return false;
    }
    return true;
}

// Each character as a little-endian 32-bit unit: wchar_t where we build.
inline std::string WideSeedBytes(const std::string& ascii)
{
    std::string bytes;
    for (char c : ascii)
    {
        bytes += c;
        bytes.append(3, '\0');
    }
    return bytes;
}
