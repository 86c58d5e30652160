#pragma once

// The softphone's control-requester mode: the session side of the main job.
// Over the same stack as the payload script (the socket channel, the
// server-side channel transport, the session transport as the server) it
// speaks the media bridge control protocol as the requesting side: it sends
// the requests of its script, at most `window` in flight, and prints every
// answer.
//
// The media side answers each request once, in order, with a DevVolume or an
// Error: such a response answers the oldest request in flight. Any other
// response, and one that arrives with nothing in flight, is an event. When a
// session closes, the requests whose answer had not come are sent again, in
// order, in the next session. A packet that does not decode ends the run: the
// session side cannot open the next session itself (the plug-in, the client,
// does not reconnect after the server's disconnect).
//
// With an unknown command, the first session starts with a sound request
// whose command number the media side does not know (a newer softphone's):
// the media side drops it, nothing answers it, and the link goes on.
//
// With held requests it sends none until the caller lets them go: the
// sessions open meanwhile, as for a softphone idle until its user calls.
//
// With a payload record (PayloadRecord.h) it writes the bytes of each packet
// it sends ("out") and of each packet it receives whole ("in"), cut from the
// session's byte stream where its receiver found the packet's end.
//
// Needs the process's deferred initialisation and the process-wide
// configuration (the adapter reads its raw keys) before RunRequester.
//
// Threads: RunRequester blocks its caller; the requester lives on a message
// thread of its own ("Softphone") for the run. `lineSink` is called there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "MbProtocol/MbProto.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "QmMeta/QmMetaObject.h"
#include "softphone/Softphone.h"

namespace QmLogV2
{
    class Log;
}

namespace PlatformSim
{
    // The requesting side's protocol object: sends requests, receives responses.
    using RequesterProto = MbProtocol::MbProto<1, MediaBridgeControl::RequestList, MediaBridgeControl::RespList>;

    struct RequesterOptions
    {
        std::string socketPath;
        // The channel's largest packet: the slice size of this side.
        std::size_t buffLen = 1400;
        // The default list repeated (or cut) to this many; 0: the list once.
        std::size_t requests = 0;
        unsigned window = 1;
        std::chrono::milliseconds timeout{60000};
        // The payload record's file; none when empty.
        std::string payloadsFile;
        // A command number the media side does not know: one request with
        // it goes out first in the first session, and is not answered.
        boost::optional<std::int32_t> unknownCommand;
        // The ringtone request (SpkMp3Binary) as the largest packet the
        // protocol allows, in place of a few slices.
        bool largestRingtone = false;
        // Set: called on RunRequester's caller's thread once the run has
        // begun, and no request goes out before it returns.
        std::function<void()> holdRequests;
    };

    // The number of requests in the default list.
    std::size_t DefaultRequestCount();

    // The short form of a response for the output lines: its type's name and
    // its fields, e.g. "Error 'Unsupported request AgcCtrl'" or "DevVolume
    // type 1 name 'Mic' volume 0.55". Wide texts are written as UTF-8.
    std::string ResponseText(const QmMeta::Object& response);
    // The same for a received packet; "unknown command N" for one whose
    // command this side does not know (a newer media side's).
    std::string ResponseText(const MbProtocol::Packet& response);

    struct RequesterSummary
    {
        std::size_t requests = 0;
        std::size_t sent = 0;   // requests sent at least once
        std::size_t resent = 0; // sends repeated in a later session
        std::size_t answered = 0;
        std::size_t events = 0;
        std::vector<SoftphoneSession> sessions;
        // Of the answered requests, from the last send to the answer.
        double rttP50Ms = 0;
        double rttP99Ms = 0;
        bool timedOut = false;
        // The text of the packet that ended the run, if one did.
        std::string protocolError;

        // Every request was answered, no packet was bad, before the time-out.
        bool Passed() const;
        // The summary as output lines (sim-softphone's usage text lists them).
        std::vector<std::string> Lines() const;
    };

    // Runs the requests to their last answer, a bad packet or the time-out.
    // Live lines ("session N up", "session N down CAUSE", "requests
    // released", "answer ...", "event ...", "protocol error ...") go to
    // lineSink. log is the parent of
    // the requester's log. Throws std::runtime_error before the run when the
    // payload record cannot be written.
    RequesterSummary RunRequester(const RequesterOptions& options, QmLogV2::Log& log,
                                  const SoftphoneLineSink& lineSink);
}
