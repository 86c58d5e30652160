#pragma once

// Watches the server's tick word of the shared-memory segments that one
// process creates, from outside that process: a thread of its own looks for
// them in the kernel's list every period, maps each read-only by its id (no
// key, no key file, nothing the server's let-go would notice but the
// attachment count) and reads the tick word every period. The server writes
// its tick at each poll once its client has attached, and the client counts
// the tick's silence from its attach: so does the watch, from the first read
// that finds the link attached to the link's end (its state leaves
// attached, or the creator marks the segment for removal) or to Stop.
//
// The watch thread runs at the lowest real-time priority where the system
// allows it (as an ordinary thread where not): under load, an ordinary thread
// may wait hundreds of milliseconds for a core, and each such wait would add
// to a stretch. The longest time between two reads of a link shows it.
//
// One segment at a time: a server has one link, and makes its next segment
// once it has let the last go.
//
// Threads: made, stopped and destroyed on one thread; the figures are the
// watch thread's until Stop has joined it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>

#include <sys/types.h>

namespace RelayBench
{
    class ServerTickWatch
    {
    public:
        struct Figures
        {
            // The longest stretch without a change of the tick while a link was attached.
            double longestStillMs = 0;
            // The longest time between two reads of an attached link: how much
            // of a stretch may be the watch's own delay.
            double longestReadGapMs = 0;
            // The segments whose link was seen attached.
            std::size_t links = 0;
        };

        ServerTickWatch(pid_t creator, std::chrono::milliseconds period);
        // Stops.
        ~ServerTickWatch();

        ServerTickWatch(const ServerTickWatch&) = delete;
        ServerTickWatch& operator=(const ServerTickWatch&) = delete;

        // Ends the watch: the open stretch counts up to now. Once.
        Figures Stop();

    private:
        using Clock = std::chrono::steady_clock;

        void Run();
        // Maps a segment of the creator's that it has mapped and not let go,
        // unless the watch is done with it; none while there is none.
        void MapNext();
        void Read(Clock::time_point now);
        void EndStretch(Clock::time_point now);
        void Unmap();

        const pid_t m_creator;
        const std::chrono::milliseconds m_period;
        std::atomic<bool> m_stop{false}; // relaxed: the join orders the rest
        // The watch thread's, until the join.
        Figures m_figures;
        std::set<int> m_done; // segment ids
        int m_id = -1;
        const std::uint8_t* m_segment = nullptr; // mapped read-only
        bool m_attached = false;
        std::uint32_t m_lastTick = 0;
        Clock::time_point m_changedAt;
        Clock::time_point m_readAt;
        std::thread m_thread; // last: starts once the rest is made
    };
} // namespace RelayBench
