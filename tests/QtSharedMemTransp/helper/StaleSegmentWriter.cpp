// Leaves an orphan segment behind, as a server that crashed would: creates the
// segment of the given key, fills in a server's header and a few bytes in the
// server's ring, and ends without detaching.
//
// usage: StaleSegmentWriter <key> <link state>
// The segment has two 16-byte rings; ring A holds "stale" and the server tick
// is 777. Exit status 0 after writing, 1 when the segment cannot be created.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QSharedMemory>
#include <QString>

namespace
{
    void SetWord(std::uint8_t* segment, std::size_t offset, std::uint32_t value)
    {
        __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(segment + offset), value, __ATOMIC_SEQ_CST);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: StaleSegmentWriter <key> <link state>" << std::endl;
        return 2;
    }
    // Deliberately leaked: its destructor would detach.
    auto* mem = new QSharedMemory(QString::fromLocal8Bit(argv[1]));
    if (!mem->create(16 + 16 + 40))
    {
        std::cerr << "create: " << mem->errorString().toStdString() << std::endl;
        return 1;
    }
    auto* segment = static_cast<std::uint8_t*>(mem->data());
    std::memset(segment, 0, 72);
    std::memcpy(segment + 32, "stale", 5);
    SetWord(segment, 0, 0x5600A307);
    SetWord(segment, 4, 16);
    SetWord(segment, 8, 16);
    SetWord(segment, 12, 777);
    SetWord(segment, 20, static_cast<std::uint32_t>(std::atoi(argv[2])));
    SetWord(segment, 24, 5);
    _exit(0);
}
