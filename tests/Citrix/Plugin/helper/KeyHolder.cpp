// KeyHolder: another local user's program, run by the plug-in's tests (as
// nobody) in a folder on a tmpfs that it shares with the plug-in:
//     KeyHolder <folder> <segments> <semaphores>
// On a tmpfs inode numbers come in order, so the keys that the next files
// made anywhere on it will have (ftok's, from the inode's low 16 bits and the
// device) can be worked out. It makes a file of its own there,
// "holder-probe", reads its inode I, and holds the keys of the inodes I+1 to
// I+<segments> with segments of one byte (mode 0600), and those of I+1 to
// I+<semaphores> with semaphores of value 0 that anyone may use (mode 0666),
// as a lock never given back would leave them. Its objects outlive it.
//
// One line on standard output:
//   held <segments> segments <semaphores> semaphores
// or "error <text>", with exit status 1.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    int Fail(const std::string& what)
    {
        std::printf("error %s: %s\n", what.c_str(), std::strerror(errno));
        return 1;
    }

    // As ftok(3) makes it of a file of that device and inode.
    key_t KeyOf(dev_t dev, ino_t ino)
    {
        return static_cast<key_t>((static_cast<unsigned>('Q') << 24) | ((dev & 0xff) << 16) | (ino & 0xffff));
    }
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::printf("error usage: KeyHolder <folder> <segments> <semaphores>\n");
        return 1;
    }
    const std::string probe = std::string(argv[1]) + "/holder-probe";
    const unsigned long segments = std::strtoul(argv[2], nullptr, 10);
    const unsigned long semaphores = std::strtoul(argv[3], nullptr, 10);
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail("open " + probe);
    struct stat st{};
    const int statted = ::fstat(fd, &st);
    ::close(fd);
    if (statted != 0)
        return Fail("fstat " + probe);
    for (unsigned long next = 1; next <= segments; ++next)
    {
        if (::shmget(KeyOf(st.st_dev, st.st_ino + next), 1, IPC_CREAT | IPC_EXCL | 0600) == -1)
            return Fail("shmget at inode " + std::to_string(st.st_ino + next));
    }
    // Linux makes a semaphore with the value 0.
    for (unsigned long next = 1; next <= semaphores; ++next)
    {
        if (::semget(KeyOf(st.st_dev, st.st_ino + next), 1, IPC_CREAT | IPC_EXCL | 0666) == -1)
            return Fail("semget at inode " + std::to_string(st.st_ino + next));
    }
    std::printf("held %lu segments %lu semaphores\n", segments, semaphores);
    return 0;
}
