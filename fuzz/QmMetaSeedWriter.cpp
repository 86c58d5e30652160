// Writes the seed corpus of QmMetaMsgpackFuzz: one file per row of the
// tests' msgpack byte tables, its first byte the row's record kind.

#include <cstdint>
#include <iostream>
#include <string>

#include "QmMeta/MsgpackCases.h"
#include "SeedFile.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: QmMetaSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const QmMetaTest::MsgpackCase& c : QmMetaTest::MsgpackCases())
    {
        std::string bytes(1, static_cast<char>(c.kind));
        bytes.append(reinterpret_cast<const char*>(c.input.data()), c.input.size());
        if (!WriteSeed(argv[1], c.name, bytes))
            return 1;
    }
    return 0;
}
