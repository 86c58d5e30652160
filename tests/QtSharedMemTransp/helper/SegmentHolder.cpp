// Holds a segment as another process would, and ends without detaching, as
// one that hangs and is killed later does:
//     SegmentHolder attach <key file>   attaches to the segment of the key file
//     SegmentHolder create <key file>   creates it with a server's header: two
//                                       16-byte rings, the link waiting, the
//                                       tick never moving
//     SegmentHolder foreign <key file>  creates it with a header of another kind
//     SegmentHolder misfit <key file>   creates it with a server's magic but
//                                       rings larger than the segment
// prints "held", then waits for the end of its input and ends, still
// attached. Exit status 0 then, 1 when the segment cannot be had, 2 for a
// bad command line. The key file is Qt's native key: no semaphore is kept.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include <QSharedMemory>
#include <QString>

namespace
{
    const int c_size = 16 + 16 + 40;

    void SetWord(std::uint8_t* segment, std::size_t offset, std::uint32_t value)
    {
        __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(segment + offset), value, __ATOMIC_SEQ_CST);
    }
}

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "attach" && mode != "create" && mode != "foreign" && mode != "misfit")
    {
        std::cerr << "usage: SegmentHolder attach|create|foreign|misfit <key file>" << std::endl;
        return 2;
    }
    // Deliberately leaked: its destructor would detach.
    auto* mem = new QSharedMemory;
    mem->setNativeKey(QString::fromLocal8Bit(argv[2]));
    const bool had = mode == "attach" ? mem->attach() : mem->create(c_size);
    if (!had)
    {
        std::cerr << mode << ": " << mem->errorString().toStdString() << std::endl;
        return 1;
    }
    if (mode != "attach")
    {
        auto* segment = static_cast<std::uint8_t*>(mem->data());
        std::memset(segment, 0, c_size);
        const std::uint32_t ring = mode == "misfit" ? 4096 : 16;
        SetWord(segment, 4, ring);
        SetWord(segment, 8, ring);
        SetWord(segment, 0, mode == "foreign" ? 0x0600A307 : 0x5600A307);
    }
    std::cout << "held" << std::endl;
    while (std::cin.get() != std::char_traits<char>::eof())
    {
    }
    _exit(0);
}
