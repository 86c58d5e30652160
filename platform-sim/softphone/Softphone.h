#pragma once

// The stand-in softphone: the session side of the channel "QmSpVCh". It opens
// the channel through a UNIX socket of frames (SocketChannelMaker, polled by
// the server-side channel transport), runs the session-transport adapter in
// server mode over it and plays a payload script: each payload is sent, must
// come back echoed by the plug-in unchanged and in order, and is timed.
//
// The channel is read one frame per 50 ms poll, as the session's channel is:
// a read never joins frames, since the session transport takes at most one
// packet out of each chunk it is given. Echoes therefore come back at about
// 28 KB/s with 1400-byte slices; the script's time-out must allow for it.
//
// At most `window` payloads are in flight. When a session closes, the
// payloads whose echo had not come back are sent again, in order, in the
// next session; an echo that came back changed counts as a mismatch.
//
// Needs the process's deferred initialisation and the process-wide
// configuration (the adapter reads its raw keys) before RunSoftphone.
//
// Threads: RunSoftphone blocks its caller; the phone lives on a message thread
// of its own ("Softphone") for the run, the channel is polled on the
// transport's "VdiSrvMsgThread". `lineSink` is called on the phone's thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    class Log;
}

namespace PlatformSim
{
    struct SoftphoneOptions
    {
        std::string socketPath;
        // The channel's largest packet: the slice size of this side.
        std::size_t buffLen = 1400;
        std::vector<std::size_t> script;
        unsigned window = 1;
        std::chrono::milliseconds timeout{60000};
    };

    // The sizes of the default script for a channel of buffLen bytes: the
    // smallest payload, payloads whose packets end one byte before, at and
    // after one and two slices, then larger ones up to 60 KiB.
    std::vector<std::size_t> DefaultScript(std::size_t buffLen);

    // The content of payload `index` of `size` bytes: every payload differs
    // from the others of the script.
    Utils::ByteArray ScriptPayload(std::size_t index, std::size_t size);

    struct SoftphoneSession
    {
        bool closed = false;
        std::string cause; // the adapter's DiscCause name, once closed
    };

    struct SoftphoneSummary
    {
        std::size_t payloads = 0;
        std::size_t sent = 0;   // payloads sent at least once
        std::size_t resent = 0; // sends repeated in a later session
        std::size_t received = 0;
        std::size_t intact = 0;
        std::size_t mismatches = 0;
        std::vector<SoftphoneSession> sessions;
        // Of the intact payloads, from the last send to the echo.
        double rttP50Ms = 0;
        double rttP99Ms = 0;
        bool timedOut = false;

        // Every payload came back intact, in order, before the time-out.
        bool Passed() const;
        // The summary as output lines (sim-softphone's usage text lists them).
        std::vector<std::string> Lines() const;
    };

    using SoftphoneLineSink = std::function<void(const std::string& line)>;

    // Runs the script to its end or to the time-out. Live lines ("session N
    // up", "session N down CAUSE", "mismatch ...") go to lineSink. log is the
    // parent of the phone's log.
    SoftphoneSummary RunSoftphone(const SoftphoneOptions& options, QmLogV2::Log& log,
                                  const SoftphoneLineSink& lineSink);
}
