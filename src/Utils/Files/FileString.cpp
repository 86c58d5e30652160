#include "Utils/Files/FileString.h"

#include <fstream>
#include <iterator>

namespace Utils
{
    std::string StringWithContentsOfFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open())
            return std::string();
        // Nothing to read: an empty file, or one that opens but cannot be read
        // (a directory, whose reported size must not be reserved).
        if (file.peek() == std::ifstream::traits_type::eof())
            return std::string();

        std::string text;
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        if (size > 0)
            text.reserve(static_cast<std::size_t>(size));
        file.seekg(0, std::ios::beg);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return text;
    }

    bool StringToFile(const std::string& path, const std::string& text)
    {
        std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!file.is_open())
            return false;
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
        file.close();
        return !file.fail();
    }
}
