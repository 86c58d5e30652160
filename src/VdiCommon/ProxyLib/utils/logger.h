#pragma once

// The proxy loader's own small text log: one line per record, "hh:mm:ss.mmm
// yy/mm/dd text", flushed at once. Problems of the log itself go to the
// system log, each kind reported once.
//
// The file is opened only when it is the user's own regular file with one
// name: the loader runs inside the client with the user's rights and writes
// to a fixed path in a shared folder, so a symbolic or hard link, a FIFO or
// another user's file planted there is refused (reported as a file that
// cannot be opened) instead of being followed, blocked on or emptied.
//
// Threads: one thread at a time.

#include <cstdio>
#include <ctime>
#include <string>

namespace Utils
{
    class DateTimeHelper
    {
    public:
        // The stamp of now in local time.
        static std::string GetLocalTime();

        // "hh:mm:ss.mmm yy/mm/dd" of a broken-down local time; the year is
        // written modulo 2000.
        static std::string Format(const std::tm& local, int milliseconds);
    };

    class Logger
    {
    public:
        // Opens (and empties) the file; reports the outcome to the system log.
        explicit Logger(const std::string& path);
        ~Logger();
        Logger(const Logger&) = delete;
        Logger& operator=(const Logger&) = delete;

        // One record stamped with now.
        void Write(const std::string& text);
        // One record with the given stamp.
        void Write(const std::string& stamp, const std::string& text);

    private:
        std::string m_path;
        FILE* m_file = nullptr; // null when the file could not be opened
        bool m_writeFailureReported = false;
    };
}
