// A program whose first thread ends long before the process does:
//     FirstThreadEndsFirst
// main starts a second thread and ends its own (pthread_exit). The second
// thread waits until /proc shows the first one a zombie, then writes the
// file "first-ended" in the working directory (written aside and renamed, so
// it appears whole), opens the FIFO "go" there, reads it to its end and
// ends, and the process with it (exit status 0). Exit status 1, with the
// reason on standard error, where it cannot do so.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
    [[noreturn]] void Fail(const char* what)
    {
        std::fprintf(stderr, "FirstThreadEndsFirst: %s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }

    // Field 3 of /proc/self/stat, which is the first thread's; 0 where it
    // cannot be read.
    char FirstThreadState()
    {
        char text[1024];
        const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        const ssize_t got = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (got <= 0)
            return 0;
        text[got] = '\0';
        const char* nameEnd = std::strrchr(text, ')');
        return nameEnd != nullptr && nameEnd[1] == ' ' ? nameEnd[2] : 0;
    }

    void* Second(void*)
    {
        // Nothing wakes us when it ends: look again.
        const timespec pause{0, 1000000};
        while (FirstThreadState() != 'Z')
            nanosleep(&pause, nullptr);
        const int told = open("first-ended.part", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (told < 0 || close(told) != 0 || rename("first-ended.part", "first-ended") != 0)
            Fail("first-ended");
        const int go = open("go", O_RDONLY | O_CLOEXEC);
        if (go < 0)
            Fail("go");
        char byte = 0;
        ssize_t got = 0;
        while ((got = read(go, &byte, 1)) != 0)
        {
            if (got < 0 && errno != EINTR)
                Fail("go");
        }
        close(go);
        // The process ends here, not when this thread returns: a sanitizer's
        // own thread would keep it running with none of ours left.
        std::exit(0);
    }
}

int main()
{
    pthread_t second;
    const int err = pthread_create(&second, nullptr, &Second, nullptr);
    if (err != 0)
    {
        errno = err;
        Fail("second thread");
    }
    pthread_exit(nullptr);
}
