#pragma once

// One side of the shared-memory link as its polls see it: the segment's words
// and rings, the status, the send queue and the peer's tick watch, with no
// Qt, timer or thread of its own. The transport (SharedMemTransp.cpp) maps the
// segment, calls Poll from its timer and posts the events handed to its raise
// function; a test or a fuzzer drives the same steps over a plain image with
// a clock of its own.
//
//     Endpoint end(false, profile, raise);
//     end.Attach(image, size, now);          // client: the header is checked first
//     while (end.Polls())
//         end.Poll(now, tick);               // ticks, link state, send, read
//
// The peer is not trusted: ring sizes are checked against the segment and
// every offset is checked when loaded; a bad value ends the link in Error
// with a text naming it, never an access outside the segment.
//
// A server zero-fills the segment and writes both ring sizes before the magic,
// so a header with the magic is complete. A client that attaches between the
// server's create and its header (the magic still 0, the link state still
// waiting) does not take the segment for a foreign one: it stays Initial and
// looks again at each poll, for at most the peer time-out, without writing
// anything into the segment. Into a segment without the magic (another
// program's) a client never writes: its link ends in Error, "wrong magic",
// with the segment as it was.
//
// Threads: one thread calls everything; the raise function runs inside the
// call that raised the event.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "QtSharedMemTransp/Segment.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Utils/Memory/ByteArray.h"

namespace QtSharedMemTransp
{
    // The state's name as Status::ToString shows it.
    std::wstring StateName(Status::State const& state);

    class Endpoint
    {
    public:
        using Clock = std::chrono::steady_clock;
        using RaiseFn = std::function<void(EventVariant const&)>;

        // The profile's time-out and queue limit apply; its name, event
        // function and poll period are the transport's business.
        Endpoint(bool isServer, ProfileBase const& profile, RaiseFn const& raise);

        Endpoint(const Endpoint&) = delete;
        Endpoint& operator=(const Endpoint&) = delete;

        // Server: a freshly mapped segment of size bytes (at least the sizes'
        // total): zero-filled, then the header. Waits in Initial for a client.
        void Create(std::uint8_t* segment, std::size_t size, std::uint32_t sizeA, std::uint32_t sizeB);
        // Client: a mapped segment of size bytes. Connected at once when the
        // header is right; waits (Initial) while the server has not written it.
        void Attach(std::uint8_t* segment, std::size_t size, Clock::time_point now);

        // One poll at now; tick is what this side writes into its tick word.
        void Poll(Clock::time_point now, std::uint32_t tick);
        // Queues the bytes (sharing them) and writes what fits.
        void Send(Utils::ByteArray const& bytes);
        // Ends the link from this side: Disconnected, "Disconnected by user";
        // a link already down keeps its state and text.
        void Close();
        // Ends the link with text (Error when isError, else Disconnected).
        // raise: announce the change (not at destruction).
        void SetDown(std::wstring const& text, bool isError, bool raise = true);

        Status const& GetStatus() const { return m_status; }
        std::size_t QueuedBytes() const { return m_queuedBytes; }
        // The link has been Connected at some time.
        bool WasConnected() const { return m_tickInfo.has_value(); }
        // The link still wants its polls: waiting for the peer or the
        // header, or connected.
        bool Polls() const;

    private:
        struct Item
        {
            Utils::ByteArray m_bytes; // shared with the sender's copy
            std::size_t m_written;
        };

        struct TickInfo
        {
            Clock::time_point m_changedAt;
            std::uint32_t m_lastTick;
            // The peer has ticked since this side became Connected.
            bool m_peerAlive;
        };

        // Client: the header once it is there; false while it is not (yet).
        bool TakeHeader(Clock::time_point now);
        void GoesConnected(Clock::time_point now);
        void ProcessTicks(Clock::time_point now, std::uint32_t tick);
        // False when the own ring turned out broken (the link is down then).
        bool TrySend();
        void ReadPeer();
        void Raise(EventVariant const& event);

        // Queued bytes plus a new send above this are refused.
        double SendQueueLimit() const;
        // Whether a send of m_sendRoomBytes would fit now.
        bool HasRoom() const;
        std::size_t OwnTickOffset() const;
        std::size_t PeerTickOffset() const;

        const bool m_isServer;
        const int m_peerTimeoutMs;
        const double m_sendQueueFactor;
        const boost::optional<std::size_t> m_sendQueueBytes;
        const boost::optional<std::size_t> m_sendRoomBytes;
        const RaiseFn m_raise;
        Status m_status;
        std::uint8_t* m_segment = nullptr; // null until mapped, and for a segment without a link state word
        std::size_t m_size = 0;
        std::unique_ptr<Buff> m_own;  // server: ring A; client: ring B
        std::unique_ptr<Buff> m_peer; // server: ring B; client: ring A
        std::deque<Item> m_queue;
        std::size_t m_queuedBytes = 0; // not yet in the own ring, over m_queue
        bool m_pending = false;                              // an accepted Send not yet followed by SendBuffEmpty
        bool m_roomAwaited = false;                          // a Send left less room than m_sendRoomBytes
        boost::optional<TickInfo> m_tickInfo;                // from the first Connected on
        boost::optional<Clock::time_point> m_headerAwaited;  // client: attached before the header was written
    };
}
