// Writes the seed corpus of IniFileFuzz: one file per row of the tests' INI
// input table, its lines joined by line feeds.

#include <fstream>
#include <iostream>
#include <string>

#include "Utils/IniFileCases.h"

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

        std::ofstream out(std::string(argv[1]) + "/" + c.name, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
        {
            std::cerr << "cannot write seed " << c.name << std::endl;
            return 1;
        }
    }
    return 0;
}
