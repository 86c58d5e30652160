// Writes the seed corpus of LevelOptionsFuzz: the option lines of the level
// options tests, good and bad.

#include <iostream>
#include <string>

#include "SeedFile.h"

namespace
{
    // A row's position gives its seed's name (the first is options-0), so new rows go at the end
    // if the existing names are to stay. A row longer than 4096 bytes would be skipped by the
    // target.
    const char* const c_options[] = {
        "R = 2; R.App.UI = 3; R.App.UI.Qml = 2",
        "R.App.UI=3 ;; R = 2;",
        "R = 0x1F",
        "R = 0x0001f",
        "R = 5]",
        "R = 32]",
        "R = 0]",
        "R = 0",
        "R.* = 0; R.App = 3",
        "*Trans* = 4",
        "R.App* = 3; R.App.UI* = 1",
        "R.A?p = 1; R.App = 2",
        "R.App = 0xFFFF; R = 0x5",
        " ; ",
        "R = 0x",
        "R = 0x123456789",
        "R = 33]",
        "R = -1]",
        "R = ",
        "R = 5",
        "R.App = 2; R = 3; garbage",
        "R = 1; R = 2",
        "R = 0X1F",
        "R = 70000]",
        "R.(a|b)[c]{2}^$+\\\\ = 1; R.x** = 2]",
    };
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: LevelOptionsSeedWriter <directory>" << std::endl;
        return 2;
    }
    int n = 0;
    for (const char* options : c_options)
    {
        // No settings byte goes in front: the target parses the input as option text from its
        // first byte.
        if (!WriteSeed(argv[1], "options-" + std::to_string(n++), options))
            return 1;
    }
    return 0;
}
