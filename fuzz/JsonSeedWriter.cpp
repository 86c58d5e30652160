// Writes the seed corpus of JsonFuzz: every row of the tests' JSON text table
// twice, as UTF-8 ("<name>.utf8") and as the wide characters' own bytes
// ("<name>.utf32"), the two readings the target gives its input.

#include <fstream>
#include <iostream>
#include <string>

#include "Utils/JsonTexts.h"
#include "Utils/StringConv.h"

namespace
{
    bool Write(const std::string& path, const char* data, std::size_t size)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: JsonSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const JsonTextTest::TextCase& c : JsonTextTest::TextCases())
    {
        const std::string base = std::string(argv[1]) + "/" + c.name;
        const std::string utf8 = Utils::WstringToUtf8(c.text);
        const bool written = Write(base + ".utf8", utf8.data(), utf8.size()) &&
                             Write(base + ".utf32", reinterpret_cast<const char*>(c.text.data()),
                                   c.text.size() * sizeof(wchar_t));
        if (!written)
        {
            std::cerr << "cannot write seed " << c.name << std::endl;
            return 1;
        }
    }
    return 0;
}
