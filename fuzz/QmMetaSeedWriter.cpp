// Writes the seed corpus of QmMetaMsgpackFuzz: one file per row of the
// tests' msgpack byte tables, its first byte the row's record kind.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "QmMeta/MsgpackCases.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: QmMetaSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const QmMetaTest::MsgpackCase& c : QmMetaTest::MsgpackCases())
    {
        std::ofstream out(std::string(argv[1]) + "/" + c.name, std::ios::binary);
        out.put(static_cast<char>(c.kind));
        out.write(reinterpret_cast<const char*>(c.input.data()), static_cast<std::streamsize>(c.input.size()));
        if (!out)
        {
            std::cerr << "cannot write seed " << c.name << std::endl;
            return 1;
        }
    }
    return 0;
}
