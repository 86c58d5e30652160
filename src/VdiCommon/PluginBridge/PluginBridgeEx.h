#pragma once

// The bridge thread and its relay. The relay joins two control transports
// and copies every payload from one to the other unchanged; it never decodes
// them, so nothing a peer sends can make it fail. Its channel side (the
// session transport over the virtual channel, from
// MediaBridgeControl::CreateClientMbcTransport) lives as long as the relay.
// Its media bridge side (a server transport and the launcher of the process
// that attaches to it) is built each time the channel side connects, and torn
// down, launcher first, when the channel side leaves Connected.
//
// When the media bridge side drops, the relay tears it down and disconnects
// the channel side, asking for a reconnect while its budget of three
// restarts lasts; the first restart of a full budget refills it 300000 ms
// later. A drop that finds the budget spent disconnects the channel side
// without a restart; when the refill comes and the channel side has not come
// back since, the relay asks it to reconnect (Disconnect(true) on a link that
// is down), and its Connected starts a new side with the whole budget.
//
// A segment that could not be made gets no process (one started for its name
// could attach to another program's segment), and it is no drop: its
// transport goes at once, unheard, and a new side is tried after the delays
// of RetryDelays.h (50, 100, 250, 500, 1000, 3000, then 12000 ms) for as long
// as the channel side stays Connected; its leaving Connected, or the relay's
// end, stops the tries (its next Connected tries at once). The first failure
// since the last made segment is an Error record with the transport's
// reason, the later ones Info records with it; a made segment starts the
// delays and the Error over. The channel side's session stays up meanwhile,
// and no new session has its sender send again what it carries in then: the
// relay keeps that, in order, through every failed try, and hands it to the
// side a try makes, ahead of anything later (the segment keeps it in turn
// until its media bridge attaches). What is kept is bounded as every leg
// bounds what it holds (MediaBridgeControl::KeptPayloads: up to
// c_mbcMaxInFlightBytes in all). A payload past that is not dropped alone:
// with the same error record, the tries stop, what was kept goes, and the
// side counts as dropped (a restart from the budget), so that the session
// that carried it ends. The channel side's leaving Connected drops what was
// kept: the session that carried it has ended, and its sender sends again
// what it lost.
//
// A media bridge process that ends before it has attached is a drop (the
// segment alone would wait for it for good), once 5000 ms have passed with
// no attach: what the launcher started may have started the real media
// bridge and exited. The attach, the side's own drop or its teardown ends
// that wait. A process that ends after it attached is left to the segment's
// own drop. A drop's teardown is posted: until it runs, what the channel
// side carries in goes to the dropped side, and the teardown ends the
// session that carried it (its sender sends that again in the next one);
// from the teardown's disconnect on, the closing session hands nothing on.
// A payload that finds no media bridge side and none being made (it can
// only come with no session up) is dropped, with one trace-once record in
// the life of the process.
//
// StartBridge runs the plug-in's relay: segments "SpAppShMem<tick count>"
// and the media bridge launcher. ExecPluginBridge runs a relay with any
// factories. Either returns once the relay exists on its thread "Bridge";
// destroying the result stops the thread, which destroys the relay: the
// server transport first, then the process-wide network thread for good
// (QmNet::NetThread::ManualShutdown(false)), then the rest.
//
// Threads: call both functions and destroy their results on a thread other
// than the bridge thread. The factories run on the bridge thread, and the
// transports they make live there.
//
// Fatal, on the bridge thread: a profile with an empty factory
// ("m_createServer && m_launchClient"); a server factory that makes no
// transport ("m_transpServer").

#include <functional>
#include <memory>
#include <string>

#include "MediaBridgeControl/MbcTransport.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/VirtDestroy.h"

namespace QmLogV2
{
    class Log;
}

namespace VdiCommon
{
    namespace PluginBridge
    {
        // How the bridge makes its media bridge side.
        struct PluginBridgeProf
        {
            // A server-side transport and the name the media bridge reaches it by.
            struct ServerTransp
            {
                std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transp;
                std::string m_name;
                // The segment could not be made: no process is started for
                // it, and the relay destroys the transport at once (its
                // report of the failure is never heard) after reading the
                // reason in its state's text.
                bool m_failed = false;
            };

            using CreateServerFn = std::function<ServerTransp(QmLogV2::Log&, MediaBridgeControl::IMbcTranspEvents&)>;
            using ProcessEndedFn = std::function<void()>;
            using LaunchClientFn = std::function<std::unique_ptr<Utils::IVirtualDestroy>(
                QmLogV2::Log&, const std::string&, const ProcessEndedFn&)>;

            // Makes the server side under the given log; the listener
            // outlives the transport.
            CreateServerFn m_createServer;
            // Starts the media bridge for the segment of that name; not
            // called for a segment that failed. The launcher is destroyed
            // when the side is torn down; a process it started is left to
            // notice that from the segment. The launcher calls the function
            // it is given, on the bridge thread and not from inside the
            // factory, when the process it started has ended (or its start
            // failed on the way); never once it is destroyed.
            LaunchClientFn m_launchClient;

            // Fatal: an empty factory ("m_createServer && m_launchClient").
            void AssertValid() const;
        };

        // Once, at the plug-in's start-up; the list holds the bridge thread's runner.
        std::unique_ptr<Utils::VirtDestroyList> StartBridge();

        std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof);
    }
}
