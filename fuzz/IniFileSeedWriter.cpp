// Writes the seed corpus of IniFileFuzz: one file per row of the tests' INI
// input table, its lines joined by line feeds.

#include <iostream>
#include <string>

#include "SeedFile.h"
#include "Utils/Formats/IniFileCases.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: IniFileSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const IniFileTest::LoadCase& c : IniFileTest::LoadCases())
    {
        std::string text;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            text += (i == 0 ? "" : "\n") + c.lines[i];
        if (!WriteSeed(argv[1], c.name, text))
            return 1;
    }
    return 0;
}
