#pragma once

// The counts of one sim-softphone --soak process, read from its lines (its
// usage text lists them): a killed softphone prints no summary, so every
// event is counted from its own line.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace SoakTally
{
    template <class TIt>
    std::size_t CountPrefix(TIt begin, TIt end, const std::string& prefix)
    {
        return std::size_t(
            std::count_if(begin, end, [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

    // The sessions opened so far: they are numbered from 1 without gaps.
    inline int SessionsUp(const std::vector<std::string>& lines)
    {
        return int(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("session ", 0) == 0 && line.size() > 3 && line.compare(line.size() - 3, 3, " up") == 0;
        }));
    }

    struct PhoneCounts
    {
        std::size_t sessions = 0;
        std::size_t sent = 0;
        std::size_t delivered = 0;
        // In flight when a session closed or the softphone ended.
        std::size_t dropped = 0;
        std::size_t late = 0;
        std::size_t corrupt = 0;
        std::size_t lost = 0;
        std::size_t unexpected = 0;
        // Of dropped: in flight when the softphone ended; set by Count.
        std::size_t inFlightAtEnd = 0;
        bool balanced = true;

        // Every request sent is accounted for once, and no more were in
        // flight at the end than the window allows.
        bool Consistent(unsigned window) const { return balanced && inFlightAtEnd <= window; }

        void Add(const PhoneCounts& other)
        {
            sessions += other.sessions;
            sent += other.sent;
            delivered += other.delivered;
            dropped += other.dropped;
            late += other.late;
            corrupt += other.corrupt;
            lost += other.lost;
            unexpected += other.unexpected;
            inFlightAtEnd += other.inFlightAtEnd;
            balanced = balanced && other.balanced;
        }

        std::string ToString() const
        {
            return "sessions " + std::to_string(sessions) + " sent " + std::to_string(sent) + " delivered " +
                   std::to_string(delivered) + " dropped " + std::to_string(dropped) + " late " +
                   std::to_string(late) + " corrupt " + std::to_string(corrupt) + " lost " + std::to_string(lost) +
                   " unexpected " + std::to_string(unexpected) + " in flight at the end " +
                   std::to_string(inFlightAtEnd);
        }
    };

    // The number after prefix at the start of line; 0 when there is none.
    inline std::size_t NumberAfter(const std::string& line, std::size_t prefixSize)
    {
        std::size_t value = 0;
        for (std::size_t i = prefixSize; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            value = value * 10 + std::size_t(line[i] - '0');
        return value;
    }

    // The lines of a whole softphone's life, to its end.
    inline PhoneCounts Count(const std::vector<std::string>& lines)
    {
        PhoneCounts c;
        const auto starts = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
        for (const std::string& line : lines)
        {
            if (starts(line, "session ") && line.size() > 3 && line.compare(line.size() - 3, 3, " up") == 0)
                ++c.sessions;
            else if (starts(line, "sent "))
                ++c.sent;
            else if (starts(line, "echo "))
                ++c.delivered;
            else if (starts(line, "dropped "))
                c.dropped += NumberAfter(line, 8);
            else if (starts(line, "late "))
                ++c.late;
            else if (starts(line, "lost "))
                c.lost += NumberAfter(line, 5);
            else if (starts(line, "unexpected "))
                ++c.unexpected;
            else if (starts(line, "corrupt "))
                ++c.corrupt;
        }
        const std::size_t settled = c.delivered + c.lost + c.dropped;
        c.balanced = settled <= c.sent && c.late <= c.dropped;
        if (c.balanced)
        {
            c.inFlightAtEnd = c.sent - settled;
            c.dropped += c.inFlightAtEnd;
        }
        return c;
    }
}
