#pragma once

// The control transport over shared memory: an IMbcTransp on top of the
// QtSharedMemTransp byte stream. The plug-in's relay builds it as the server
// (it creates the segment the media bridge process attaches to); the client
// mode attaches to an existing segment.
//
//     const ShMemArg arg = ShMemArg::GetShMemArg("SpAppShMem12345");
//     ShMemTransp transp(log, arg, events, true);
//     transp.SendData(bytes); // kept until the peer attaches
//
// Payloads sent before the peer attached (the segment is still waiting) are
// kept, and go to the link oldest first once it is up, the first of them
// before the listener hears of Connected; a payload sent meanwhile goes
// behind them. Once attached, the link's send queue takes what it has room
// for (c_shMemMaxQueuedBytes) and the rest stays kept, in order, until the
// queue has room again, not only once it is empty. What is kept and what the
// link's queue holds for the ring count against one bound
// (c_mbcMaxInFlightBytes, KeptPayloads.h), so a burst within it is carried
// whether it comes before the attach, right as it happens or mid-session. A
// payload past the bound is not dropped alone: the link ends (the peer sees
// it disconnected), its state turns to FatalError "more than N bytes in
// flight to the peer", and later payloads are not taken; the owner treats it
// as a drop. Every payload is written in pieces of arg.buff / arg.chunks
// bytes; the pieces are only a write unit, the peer reads a byte stream.
//
// States: FatalError while waiting for the peer and after an error,
// Connected once attached, Disconnected after the peer's silence, its
// link-state change or Disconnect; the text is the shared-memory transport's.
// Disconnect ends the link for real (the peer sees the link state
// disconnected, the listener hears Disconnected "Disconnected by user"), so a
// user whose control stream broke is not left on a link nobody reads. There
// is no reconnection: a restart request is refused with a warning, and the
// side that owns the segment builds a new one (the plug-in's relay does so
// when its media bridge side drops).
//
// Threads: built, called and destroyed on one message thread; the listener is
// called there, never from inside SendData, and must not destroy the
// transport from inside a call. The shared-memory transport checks the thread.
//
// Fatal: arg.chunks of 0 ("m_arg.chunks > 0"); ShMemArg::GetShMemArg with an
// empty name ("!shMemName.empty()") or without the application set-up.

#include <cstddef>
#include <memory>
#include <string>

#include "MediaBridgeControl/KeptPayloads.h"
#include "MediaBridgeControl/MbcClientTransp.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Utils/Memory/ByteArray.h"

namespace MediaBridgeControl
{
    // The longest silence of the peer's tick before the link is given up.
    constexpr int c_shMemPeerTimeoutMs = 1000;
    // What the link queues for its ring at most: the largest packet the
    // protocol allows, and as much again beside it. The rest of what is in
    // flight waits kept, whole, and goes into the queue as it has room:
    // each message copies a few megabytes at most into the queue's pieces.
    constexpr std::size_t c_shMemMaxQueuedBytes = 2 * MbProtocol::c_maxPacketSize;

    class ShMemTransp : public IMbcTransp
    {
    public:
        // log: parent of the transport's log "ShMemTransp". A segment that
        // cannot be created or attached shows as FatalError, announced later.
        // peerTimeoutMs: a test's own, where a held-up process must not end
        // the link.
        ShMemTransp(QmLogV2::Log& log, const ShMemArg& arg, IMbcTranspEvents& events, bool isServer,
                    int peerTimeoutMs = c_shMemPeerTimeoutMs);
        ~ShMemTransp() override;

        ShMemTransp(const ShMemTransp&) = delete;
        ShMemTransp& operator=(const ShMemTransp&) = delete;

        // The link has ended in an error; for a server whose segment could
        // not be made, at once (the listener hears of it later).
        bool Failed() const;

        void SendData(const Utils::ByteArray& data) override;
        MbcTranspState GetState() const override;
        // Ends the link; a restart is refused with a warning.
        void Disconnect(bool restart) override;

    private:
        void OnTranspEvent(const QtSharedMemTransp::EventVariant& event);
        // What is kept, as far as the link's queue has room.
        void SendPending();
        void EndForOverflow();
        void SendByChunks(const Utils::ByteArray& data);
        MbcTranspState ConvertState(const QtSharedMemTransp::Status& status) const;

        QmLogV2::Log m_log;
        const ShMemArg m_arg;
        IMbcTranspEvents* const m_events;
        std::unique_ptr<QtSharedMemTransp::ITransp> m_transp;
        // What the link's queue has no room for yet, before the attach all;
        // shares the callers' buffers.
        KeptPayloads m_pending;
        // Why the link was ended for a payload past the bound; empty before.
        std::wstring m_overflow;
    };
}
