// Writes the seed corpus of Base64Fuzz: one file per text of the tests'
// decoding table.

#include <iostream>
#include <string>

#include "SeedFile.h"
#include "Utils/Text/Base64Cases.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: Base64SeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const Base64Test::DecodeCase& c : Base64Test::DecodeCases())
    {
        if (!WriteSeed(argv[1], c.name, c.text))
            return 1;
    }
    return 0;
}
