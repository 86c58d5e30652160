#pragma once

// The system's shared-memory segments as the kernel lists them, for the tests
// and for the benchmarks (which have no test framework).

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

// A System V segment as the kernel lists it (what `ipcs -m` shows).
struct SysVSegment
{
    int id;
    pid_t creator;
    unsigned long attached; // processes
};

// Every segment of the system, from /proc/sysvipc/shm.
inline std::vector<SysVSegment> SysVSegments()
{
    std::vector<SysVSegment> segments;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        long long key = 0;
        std::string perms;
        unsigned long long size = 0;
        pid_t lastPid = 0;
        SysVSegment segment{};
        if (fields >> key >> segment.id >> perms >> size >> segment.creator >> lastPid >> segment.attached)
            segments.push_back(segment);
    }
    return segments;
}
