// KeyPlanter: another local user's program, run by the plug-in's tests (as
// nobody) in a temporary folder it shares with the plug-in:
//     KeyPlanter <folder> <milliseconds>
// It makes a file of its own there, "planter-key", and a segment at that
// file's key that looks like one of this protocol's (mode 0666, the magic,
// rings of 64 bytes, link state waiting): a media bridge that attached there
// would talk to this user. Then, for each tick t of the plug-in's clock from
// now on for <milliseconds>, it plants something of its own at the name of
// the key file Qt gives the segment "SpAppShMem<t>": for an even t a hard
// link to "planter-key" (a key file that names its segment), for an odd t a
// symbolic link to "planter-nowhere", which does not exist.
//
// One line on standard output:
//   planted <first t> <count> links <hard links> segment <id>
// or "error <text>", with exit status 1.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QString>

#include "Platform/PlatformTime.h"
#include "QtSharedMemTransp/Segment.h"

namespace
{
    namespace Seg = QtSharedMemTransp::Segment;

    constexpr std::uint32_t c_ringSize = 64;

    int Fail(const std::string& what)
    {
        std::printf("error %s: %s\n", what.c_str(), std::strerror(errno));
        return 1;
    }

    // The name Qt gives the key file of a segment's key, in any folder.
    std::string KeyFileName(const std::string& key)
    {
        const QSharedMemory mem(QString::fromStdString(key));
        return QFile::encodeName(QFileInfo(mem.nativeKey()).fileName()).toStdString();
    }
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::printf("error usage: KeyPlanter <folder> <milliseconds>\n");
        return 1;
    }
    const std::string dir = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);

    const std::string keyPath = dir + "/planter-key";
    const int fd = ::open(keyPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail("open " + keyPath);
    ::close(fd);
    const key_t key = ::ftok(keyPath.c_str(), 'Q');
    if (key == -1)
        return Fail("ftok");
    const int id = ::shmget(key, Seg::TotalSize(c_ringSize, c_ringSize), IPC_CREAT | IPC_EXCL | 0666);
    if (id == -1)
        return Fail("shmget");
    void* const mapped = ::shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1))
        return Fail("shmat");
    auto* const segment = static_cast<std::uint8_t*>(mapped);
    Seg::StoreWord(segment, Seg::c_sizeAOffset, c_ringSize);
    Seg::StoreWord(segment, Seg::c_sizeBOffset, c_ringSize);
    Seg::StoreWord(segment, Seg::c_linkStateOffset, Seg::c_linkWaiting);
    Seg::StoreWord(segment, Seg::c_magicOffset, Seg::c_magic);
    ::shmdt(mapped);

    const std::string nowhere = dir + "/planter-nowhere";
    // The plug-in's names follow its tick, a 32-bit count that wraps.
    const std::uint32_t first = Platform::GetSystemTickCount();
    unsigned long links = 0;
    for (unsigned long i = 0; i < count; ++i)
    {
        const std::uint32_t tick = first + static_cast<std::uint32_t>(i);
        const std::string path = dir + "/" + KeyFileName("SpAppShMem" + std::to_string(tick));
        if (tick % 2 == 0)
        {
            if (::link(keyPath.c_str(), path.c_str()) != 0)
                return Fail("link " + path);
            ++links;
        }
        else if (::symlink(nowhere.c_str(), path.c_str()) != 0)
            return Fail("symlink " + path);
    }
    std::printf("planted %u %lu links %lu segment %d\n", static_cast<unsigned>(first), count, links, id);
    return 0;
}
