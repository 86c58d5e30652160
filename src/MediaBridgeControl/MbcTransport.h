#pragma once

// A control transport moves the control protocol's bytes between two ends
// (TCP, the session transport on the virtual channel, shared memory). Users
// see only IMbcTransp: send a block, read the state, disconnect; and two
// events. A transport adds no framing and keeps no block boundaries: blocks
// may reach the peer split or joined.
//
// Threads: a transport lives on one message thread; its operations are called
// there and its events are raised there. Nothing here locks.

#include <cstddef>
#include <string>

#include "MbProtocol/PackHeader.h"
#include "MediaBridgeControl/MbcClientTransp.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"

namespace iCore
{
    class MsgThread;
}

namespace QmLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    // The one bound for the payloads in flight toward a peer, on every leg
    // that holds them unsent: the session transport's adapter (waiting for
    // its channel), the relay while its media bridge side is made again,
    // and the shared-memory side (kept until the peer attaches and queued
    // for its ring, counted together). A leg takes a payload while it and
    // what the leg holds already stay within the bound; past it nothing is
    // dropped alone, the leg ends its session. 32 payloads, each as large as
    // the protocol allows: a softphone sets up its ringtones as its session
    // opens, and may have that much unanswered at any time.
    constexpr std::size_t c_mbcMaxInFlightBytes = 32 * MbProtocol::c_maxPacketSize;

    // Every state other than Connected means there is no link. Disconnected
    // may be followed by a link later; FatalError means the transport cannot
    // work at all.
    class TranspState : public Utils::ComparableT<TranspState>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(TranspState, (Disconnected, 0), (Connected, 1), (FatalError, 2))
    };

    // A plain value, copied out of the transport, never shared.
    struct MbcTranspState
    {
        MbcTranspState() = default;
        explicit MbcTranspState(TranspState stateIn, const std::wstring& textIn = std::wstring())
            : state(stateIn), text(textIn)
        {
        }

        // The state's name, then " " and text when text is neither empty
        // nor the name itself; details never show.
        std::wstring ToString() const;

        TranspState state;
        std::wstring text;    // a reason for people, may be empty
        std::wstring details; // extra information, e.g. connection statistics
    };

    class IMbcTransp : public virtual Utils::IVirtualDestroy
    {
    public:
        // No result; what happens to a block while not Connected is up to
        // the transport.
        virtual void SendData(const Utils::ByteArray& data) = 0;
        // Cheap; callable from inside OnStateChanged.
        virtual MbcTranspState GetState() const = 0;
        // restart asks for the link to be built again afterwards; transports
        // that cannot reconnect treat it as false.
        virtual void Disconnect(bool restart) = 0;
    };

    // Virtual bases, as MsgObject's is: a transport or a listener may also be
    // a message object, and one object may be both.
    class IMbcTranspEvents : public virtual Utils::IVirtualDestroy
    {
    public:
        // The state record changed (possibly to an equal one); read it with GetState().
        virtual void OnStateChanged() = 0;
        // The peer's bytes, in order, in pieces of any size.
        virtual void OnRecvData(const Utils::ByteArray& data) = 0;
    };

    // The caller keeps thread, log and events alive for the transport's life.
    struct MbcTranspCtorParams
    {
        iCore::MsgThread& thread;
        QmLogV2::Log& log; // parent of the transport's own log
        IMbcTranspEvents& events;
        ClientMbcTranspArg arg;
    };
}
