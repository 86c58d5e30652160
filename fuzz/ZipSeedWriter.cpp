// Writes the seed corpus of ZipFuzz: every archive of the zip tests' fixture
// table, as "<name>.zip".

#include <iostream>
#include <string>

#include "Support/ScopedTempDir.h"
#include "Utils/Archive/ZipFixtures.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: ZipSeedWriter <directory>" << std::endl;
        return 2;
    }
    try
    {
        for (const ZipFixtures::Fixture& f : ZipFixtures::All())
        {
            ScopedTempDir scratch;
            f.make(scratch.Path(), boost::filesystem::path(argv[1]) / (f.name + ".zip"));
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "cannot write a seed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
