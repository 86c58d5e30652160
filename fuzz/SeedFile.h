#pragma once

// Writes one seed of a corpus: the file `name` in `dir` holding `bytes`.
// False, with the reason on the standard error, when it cannot be written.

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
