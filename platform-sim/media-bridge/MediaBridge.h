#pragma once

// The stand-in media bridge: the process the plug-in's launcher starts. It
// is a user of the control client: the client's transport attaches to the
// plug-in's segment as the shared-memory client, and the stand-in answers the
// requests the client hands it (StandInAnswer.h). Every block the transport
// carries is recorded (PayloadRecord.h). A file in its
// working directory picks a behaviour that lets a test give the plug-in's
// side each state it must handle.
//
// Every event is also a line on standard output (for the test that runs it):
//   state <MbcTranspState text>      the link's state changed
//   protocol error                   bad bytes arrived: the client (which
//                                    logs their text) asked its transport to
//                                    end the link; like a real media engine,
//                                    the stand-in goes on until the
//                                    transport says the link is down
//   transport destroyed              the disconnect behaviour destroyed it
//   staying                          a message after that one: nothing the
//                                    destruction queued ended the stand-in
//   stop ticking                     the message thread blocks from now on
//   not attaching                    the never-attach behaviour
//   waiting to attach                the late-attach behaviour, before it waits
//   exit <code>                      the link ended; the process ends so
//
// The environment variable SONVALE_MEDIA_BRIDGE_PEER_TIMEOUT_MS, when set to
// a positive number, replaces the transport's peer time-out (1000 ms), for a
// test whose machine may hold a process up for longer.
//
// Threads: a Bridge lives on one message thread: built, called and destroyed
// there. The end function runs there too, once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "MediaBridgeControl/MbcClient.h"
#include "QmLogV2/Log.h"
#include "common/PayloadRecord.h"
#include "media-bridge/StandInAnswer.h"

namespace iCore
{
    class MsgThread;
    class MsgTimerEx;
}

namespace PlatformSim
{
    // The file of the working directory that picks the behaviour, one line:
    //   echo               answer every request (also without the file)
    //   exit-after N       _exit(0) right after the N-th answer, attached
    //   disconnect         destroy the transport after the first answer (link
    //                      state 2 in the segment) and stay alive
    //   never-attach [N]   do not attach; end with 0. With N: only in the
    //                      folder's first N starts (as c_mediaBridgeStartsFile
    //                      counts them); later ones echo
    //   stop-ticking       block the message thread once connected
    //   burst K            once connected, send K bytes of ClientEvent filler
    //                      at once (then echo)
    //   flood K MS [N]     once connected, send a ClientEvent of K bytes of
    //                      filler every MS ms for as long as the link is up
    //                      (and echo): a media side that writes faster than
    //                      a slow channel drains; no payload record. With N:
    //                      after N events, stop ticking as stop-ticking does
    //   largest-answer     answer a SpkMp3Binary first with a ClientEvent that
    //                      is the largest packet the protocol allows (sender
    //                      c_largestSender), then as echo does; no payload
    //                      record
    // (The payload record's text of so many bytes would hold a sanitized
    // stand-in past the plug-in's peer time-out.)
    //   late-attach        attach only once c_mediaBridgeAttachFile exists in
    //                      the working directory (then echo)
    constexpr const char* c_mediaBridgeBehaviourFile = "media-bridge.behaviour";
    // Made by a test: a late-attach stand-in attaches now.
    constexpr const char* c_mediaBridgeAttachFile = "media-bridge.attach";
    // Written at start: "argv[i]=...", "cwd=...", "LD_LIBRARY_PATH=..." lines.
    constexpr const char* c_mediaBridgeRecordFile = "media-bridge.record";
    // One line a start ("pid=<pid> segment=<name>"), kept across starts.
    constexpr const char* c_mediaBridgeStartsFile = "media-bridge.starts";
    // Emptied at start, then one line a block received from or sent to the
    // control transport (PayloadRecord.h).
    constexpr const char* c_mediaBridgePayloadsFile = "media-bridge.payloads";
    // The framework log; the file's name gets "_pid<pid>" added.
    constexpr const char* c_mediaBridgeLogFile = "media-bridge.log";
    // The sender of burst events; m_data is {index, filler}.
    constexpr const char* c_burstSender = "burst";
    constexpr std::size_t c_burstPieceBytes = 8000;
    // The sender of the largest-answer event; m_data is {filler}.
    constexpr const char* c_largestSender = "largest";

    // Exit codes.
    constexpr int c_exitLinkDown = 0;      // the link left Connected
    constexpr int c_exitAttachFailed = 1;  // never connected
    constexpr int c_exitUsage = 2;         // bad command line or behaviour file
    constexpr int c_exitProtocolError = 3; // the link ended after bad bytes had arrived

    struct MediaBridgeBehaviour
    {
        enum Kind
        {
            Echo,
            ExitAfter,
            Disconnect,
            NeverAttach,
            StopTicking,
            Burst,
            Flood,
            LargestAnswer,
            LateAttach,
        };

        Kind m_kind = Echo;
        std::size_t m_count = 0;    // ExitAfter: answers; Burst, Flood: bytes; NeverAttach: starts (0: all)
        std::size_t m_periodMs = 0; // Flood
        std::size_t m_stopAfter = 0; // Flood: events before it stops ticking; 0: never

        // The file's text; throws std::invalid_argument for anything else.
        static MediaBridgeBehaviour Parse(const std::string& text);

        // False for the behaviours that send in bulk.
        bool RecordsPayloads() const { return m_kind != Flood && m_kind != LargestAnswer; }
    };

    class MediaBridge : private MediaBridgeControl::IMbcClientEvents
    {
    public:
        using EndFn = std::function<void(int exitCode)>;

        // payloads: written on this object's thread while it lives.
        // peerTimeoutMs: the shared-memory transport's.
        MediaBridge(iCore::MsgThread& thread, QmLogV2::Log& log, const std::string& segment,
                    const MediaBridgeBehaviour& behaviour, PayloadRecord& payloads, const EndFn& endFn,
                    int peerTimeoutMs);
        ~MediaBridge() override;

        MediaBridge(const MediaBridge&) = delete;
        MediaBridge& operator=(const MediaBridge&) = delete;

    private:
        void OnStateChanged() override;
        void OnStreamStartData(const MediaBridgeControl::StreamStartData&) override;
        void OnStreamStopData(const MediaBridgeControl::StreamStopData&) override;
        void OnGlobalState(const MediaBridgeControl::GlobalState&) override;
        void OnDtmfData(const MediaBridgeControl::DtmfData&) override;
        void OnDtmfPlayer(const MediaBridgeControl::DtmfPlayer&) override;
        void OnDtmfDetector(const MediaBridgeControl::DtmfDetector&) override;
        void OnSetAudioDeviceRequest(const MediaBridgeControl::SetAudioDeviceRequest&) override;
        void OnSetSpkDigitalLevel(const MediaBridgeControl::SetSpkDigitalLevel&) override;
        void OnSetMicDigitalLevel(const MediaBridgeControl::SetMicDigitalLevel&) override;
        void OnDevVolume(const MediaBridgeControl::DevVolume& volume) override;
        void OnMicLevelTrackingEnable(const MediaBridgeControl::MicLevelTrackingEnable&) override;
        void OnAgcCtrl(const MediaBridgeControl::AgcCtrl&) override;
        void OnTestAudioDev(const MediaBridgeControl::TestAudioDev&) override;
        void OnSpkMp3Binary(const MediaBridgeControl::SpkMp3Binary&) override;

        template <class T>
        void Refuse()
        {
            m_client->SendError(UnsupportedRequest(MbProtocol::TypeKey<T>()));
            Answered();
        }

        void Answered();
        // The client asks to end the link: the peer's bytes did not parse.
        void OnProtocolError();
        void SendBurst();
        void SendFloodEvent();
        // Blocks the message thread for good, from a message of its own.
        void StopTicking();
        // Posted: the client must not die inside its own call.
        void End(int exitCode);

        iCore::MsgThread& m_thread;
        QmLogV2::Log m_log;
        const MediaBridgeBehaviour m_behaviour;
        PayloadRecord& m_payloads;
        const EndFn m_endFn;
        std::unique_ptr<MediaBridgeControl::IMbcClient> m_client;
        std::unique_ptr<iCore::MsgTimerEx> m_floodTimer;
        std::size_t m_floodSent = 0;
        std::unique_ptr<MediaBridgeControl::ClientEvent> m_largest; // largest-answer only
        std::size_t m_answered = 0;
        bool m_wasConnected = false;
        bool m_protocolError = false;
        bool m_ending = false;
    };

    void MediaBridgeLine(const std::string& text);
}
