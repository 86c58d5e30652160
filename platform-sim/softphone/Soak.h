#pragma once

// The softphone's soak mode: numbered DevVolume requests through the relay,
// each echoed by the stand-in media bridge, for as long as the run lasts. The
// request's fields carry its number and a CRC-32 of the soak's own, so a
// damaged echo is told from an intact one whatever the transports checked on
// the way. Within a session echoes must come back in order, each once; what
// a closed session left in flight is dropped (counted, never sent again),
// and new numbers go out in the next session.
//
// The run ends only at its time-out (or when the process is killed): every
// event is a line of its own, so a driver reads the counts from the lines
// even of a killed softphone.
//
// Needs the process's deferred initialisation and the process-wide
// configuration (the adapter reads its raw keys) before RunSoak.
//
// Threads: RunSoak blocks its caller; the soak lives on a message thread of
// its own ("Softphone"). `lineSink` is called there. SoakTrack and the
// request helpers are plain values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "MediaBridgeControl/DataTypes.h"
#include "softphone/Softphone.h"

namespace QmLogV2
{
    class Log;
}

namespace PlatformSim
{
    struct SoakOptions
    {
        std::string socketPath;
        // The channel's largest packet: the slice size of this side.
        std::size_t buffLen = 1400;
        // Requests in flight at most.
        unsigned window = 8;
        static constexpr unsigned c_maxWindow = 32;
        // The filler of request n has from 0 to maxFiller characters.
        std::size_t maxFiller = 2000;
        std::chrono::milliseconds timeout{3600000};
    };

    // Request seq: type seq % 4, volume (seq % 101) / 100 and the name
    // "soak <seq> <crc> <filler>", crc the CRC-32 (8 hex digits) of
    // "<seq> <type> <volume*100> <filler>".
    MediaBridgeControl::DevVolume SoakRequest(std::uint32_t seq, std::size_t maxFiller);

    // The number of an echo whose fields agree with its checksum; none for a
    // damaged one.
    boost::optional<std::uint32_t> SoakEchoSeq(const MediaBridgeControl::DevVolume& echo);

    // The numbers in flight and what became of them.
    class SoakTrack
    {
    public:
        enum class Echo
        {
            InOrder,    // the oldest in flight
            AfterLoss,  // in flight, but older ones were skipped: they are lost
            Late,       // dropped by a closed session, and came after all
            Unexpected, // never sent, already echoed, or late a second time
        };

        struct EchoResult
        {
            Echo kind;
            std::size_t lost; // with AfterLoss: how many were skipped
        };

        // The next number, now in flight.
        std::uint32_t Send();
        std::size_t InFlight() const { return m_inFlight.size(); }
        // The session closed: its numbers in flight are dropped; how many.
        std::size_t SessionDown();
        EchoResult OnEcho(std::uint32_t seq);

    private:
        std::uint32_t m_next = 1;
        std::deque<std::uint32_t> m_inFlight;
        std::set<std::uint32_t> m_dropped;
    };

    struct SoakSummary
    {
        std::size_t sent = 0;
        std::size_t delivered = 0; // intact echoes in the session that sent them
        std::size_t dropped = 0;   // in flight when their session closed
        std::size_t late = 0;      // of the dropped, echoed in a later session
        std::size_t corrupt = 0;
        std::size_t lost = 0;       // skipped within a session
        std::size_t unexpected = 0; // duplicated or out of order
        std::vector<SoftphoneSession> sessions;
        // Always set at the end: the time-out is how a soak ends.
        bool timedOut = false;

        // At least one echo came back, and nothing came back damaged, lost,
        // duplicated or out of order: a soak that delivered nothing showed
        // nothing.
        bool Passed() const;
        // The summary as output lines (sim-softphone's usage text lists them).
        std::vector<std::string> Lines() const;
    };

    // Runs until the time-out. Live lines ("session N up|down CAUSE", "sent
    // SEQ", "echo T SEQ", "dropped K", "late SEQ", "lost K before SEQ",
    // "unexpected SEQ", "corrupt TEXT") go to lineSink. log is the parent of
    // the soak's log.
    SoakSummary RunSoak(const SoakOptions& options, QmLogV2::Log& log, const SoftphoneLineSink& lineSink);
}
