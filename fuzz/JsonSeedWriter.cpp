// Writes the seed corpus of JsonFuzz: every row of the tests' JSON text table
// twice, as UTF-8 ("<name>.utf8") and as the wide characters' own bytes
// ("<name>.utf32"), the two readings the target gives its input.

#include <iostream>
#include <string>

#include "SeedFile.h"
#include "Utils/Formats/JsonTexts.h"
#include "Utils/Text/StringConv.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: JsonSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const JsonTextTest::TextCase& c : JsonTextTest::TextCases())
    {
        const std::string units(reinterpret_cast<const char*>(c.text.data()), c.text.size() * sizeof(wchar_t));
        if (!WriteSeed(argv[1], std::string(c.name) + ".utf8", Utils::WstringToUtf8(c.text)) ||
            !WriteSeed(argv[1], std::string(c.name) + ".utf32", units))
            return 1;
    }
    return 0;
}
