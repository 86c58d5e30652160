#pragma once

// Processes a test started only indirectly (the stand-in MediaBridge, which
// the plug-in's launcher starts and which is not the test's child): their
// pids as a starts file lists them, and a bounded wait for their end through
// a pid file descriptor.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport
{
    // The pids of a starts file's "pid=<pid>" lines.
    inline std::vector<pid_t> StartedPids(const std::string& file)
    {
        std::vector<pid_t> pids;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
        {
            if (line.rfind("pid=", 0) == 0)
                pids.push_back(pid_t(std::stol(line.substr(4))));
        }
        return pids;
    }

    // Waits, within the limit, until the process has ended; kills it and
    // answers false when it still runs then.
    inline bool EndsInTime(pid_t pid, std::chrono::milliseconds limit)
    {
        // Debian 12's <sys/pidfd.h> declares its functions without C linkage.
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            return errno == ESRCH;
        pollfd ended{fd, POLLIN, 0};
        int rc;
        do
            rc = ::poll(&ended, 1, int(limit.count()));
        while (rc < 0 && errno == EINTR);
        if (rc == 0)
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
        return rc > 0;
    }
}
