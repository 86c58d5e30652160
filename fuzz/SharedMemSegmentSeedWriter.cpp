// Writes the seed corpus of SharedMemSegmentFuzz: one segment image per row
// of the tests' image table.

#include <iostream>

#include "QtSharedMemTransp/SegmentImages.h"
#include "SeedFile.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: SharedMemSegmentSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const SegmentImageTest::ImageCase& c : SegmentImageTest::ImageCases())
    {
        if (!WriteSeed(argv[1], c.name, SegmentImageTest::Image(c)))
            return 1;
    }
    return 0;
}
