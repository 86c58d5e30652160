#pragma once

// What /proc/<pid>/stat tells of a process: its state, its parent, its
// threads and its start time. A pid with its start time names one process for good, where no
// pidfd can be had: a process that takes the pid later starts later. (The
// start time counts clock ticks after boot; to be mistaken, the pid would
// have to be freed and taken again within one tick, the whole pid range used
// in between.)
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform
{
    namespace detail
    {
        struct ProcStat
        {
            // Field 3, of the first thread alone: 'R', 'S', ... 'Z' (zombie),
            // 'X' or 'x' (dead).
            char state = 0;
            std::int64_t parent = 0;     // field 4
            std::uint64_t threads = 0;   // field 20, the first thread counted while a zombie
            std::uint64_t startTime = 0; // field 22, in clock ticks after boot

            // Dead, or a zombie with no other thread left: it has ended,
            // reaped or not. A first thread that ended (pthread_exit in
            // main) is a zombie while the others run on.
            bool Ended() const { return state == 'X' || state == 'x' || (state == 'Z' && threads <= 1); }
        };

        // Parses the text of a /proc/<pid>/stat. The name (field 2) may hold
        // blanks and parentheses: the fields after it follow the last ')'.
        // False for text that is not such a line.
        bool ParseProcStat(const std::string& text, ProcStat& stat);

        // The whole text of a small file of /proc (generated at the first
        // read): 0, or the errno; EFBIG where it is longer than max.
        int ReadProcText(const std::string& path, std::size_t max, std::string& text);

        // The same from fd, a file just opened and not yet read; fd stays
        // open.
        int ReadOpenProcText(int fd, std::size_t max, std::string& text);

        // Reads /proc/<pid>/stat: 0 with stat filled, else the errno: ENOENT
        // or ESRCH where there is no such process (or no /proc), EIO where
        // the text is not a stat line.
        int ReadProcStat(std::int64_t pid, ProcStat& stat);
    }
}
