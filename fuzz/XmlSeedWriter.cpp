// Writes the seed corpus of XmlFuzz: one file per text of the tests' table,
// as UTF-8.

#include <iostream>
#include <string>

#include "SeedFile.h"
#include "Utils/Formats/XmlCases.h"
#include "Utils/Text/StringConv.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: XmlSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const XmlTest::XmlCase& c : XmlTest::XmlCases())
    {
        if (!WriteSeed(argv[1], c.name, Utils::WstringToUtf8(c.text)))
            return 1;
    }
    return 0;
}
