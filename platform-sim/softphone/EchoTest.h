#pragma once

// The softphone's raw echo test: the session-side peer of the plug-in's echo
// test mode. Over the bare channel "QmSpVCh" (the server-side channel
// transport over sim-ica-host's socket, no session transport) it sends one
// series of the numbers 0 to 9999 as unsigned 32-bit values in host byte
// order, in packets of a chosen size (the last one holds the rest), and
// expects every packet back unchanged. The plug-in sends each echo in pieces
// of at most its channel's maximum; the pieces are joined here.
//
// One packet is in flight at a time: the next goes out once the echo of the
// one before is complete, so pieces never mix. A send the channel answers
// with TryLater or RemoteNotReady is offered again 10 ms later; Failed ends
// the run, as does a lost channel. An echo whose bytes differ from its packet
// counts as a mismatch and the run goes on.
//
// Needs the process's deferred initialisation (message threads and their
// timers) before RunEchoTest.
//
// Threads: RunEchoTest blocks its caller; the peer lives on a message thread
// of its own ("EchoPeer"), the channel is polled on the transport's
// "VdiSrvMsgThread". `lineSink` is called on the peer's thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Utils/Memory/ByteArray.h"
#include "softphone/Softphone.h"

namespace QmLogV2
{
    class Log;
}

namespace PlatformSim
{
    struct EchoTestOptions
    {
        std::string socketPath;
        // A multiple of 4 from c_minPacketSize to c_maxPacketSize; also the
        // largest packet this side's channel takes.
        std::size_t packetSize = 4000;
        std::chrono::milliseconds timeout{60000};

        static constexpr std::size_t c_minPacketSize = 4;
        // The whole series in one packet.
        static constexpr std::size_t c_maxPacketSize = 40000;
    };

    // The packets of the series for packets of packetSize bytes.
    std::vector<Utils::ByteArray> EchoSeriesPackets(std::size_t packetSize);

    struct EchoTestSummary
    {
        std::size_t packets = 0; // in the series
        std::size_t sent = 0;    // accepted by the channel
        std::size_t echoed = 0;  // came back whole and unchanged
        std::size_t mismatches = 0;
        std::size_t bytesSent = 0;
        std::size_t bytesReceived = 0;
        std::size_t pieces = 0; // the packets that came back
        std::size_t largestPiece = 0;
        // Of the packets echoed unchanged, from the first offer to the last piece.
        double rttP50Ms = 0;
        double rttP99Ms = 0;
        bool timedOut = false;
        bool channelLost = false;
        bool sendFailed = false;

        // Every packet came back unchanged and in order, before the time-out.
        bool Passed() const;
        // The summary as output lines (sim-softphone's usage text lists them).
        std::vector<std::string> Lines() const;
    };

    // Runs the series to its end, to a failure that ends it, or to the
    // time-out. Live lines go to lineSink:
    //   "channel up max N"                   the channel opened (N: its largest packet)
    //   "channel down"                       it closed; the run ends
    //   "send failed I"                      the channel refused packet I; the run ends
    //   "mismatch I got L bytes, expected M" the echo of packet I differs
    // log is the parent of the peer's log.
    EchoTestSummary RunEchoTest(const EchoTestOptions& options, QmLogV2::Log& log, const SoftphoneLineSink& lineSink);
}
