#pragma once

// A byte stream in both directions between two processes on one machine,
// through one named shared-memory segment (layout in Segment.h). The server
// creates the segment and waits for a peer; the client attaches to it by
// name and is connected at once (once the header is there, see below). The
// link logic itself is Endpoint.h. No lock or signal crosses the processes:
// each side polls the segment on a message-thread timer and proves that it
// is alive by writing its tick word at every poll.
//
// Send boundaries are not kept: the receiver gets, in one Event::Data per
// poll, every byte that was in its incoming ring at that moment. Failures are
// never thrown; they end in a state and a text (GetStatus), announced by
// Event::StateChanged. There is no reconnection: the owner makes a new
// transport (with a new segment) to try again.
//
//     ServerProfile profile;
//     profile.m_name = L"SpAppShMem12345";
//     profile.m_eventFn = [&](EventVariant const& ev) { ... };
//     std::unique_ptr<ITransp> transp = CreateServer(profile);
//
// The peer is not trusted: a client checks the header's ring sizes against
// the segment, both sides check every ring offset they load, and a bad value
// ends the link in Error with a text naming it. A client reads nothing from
// the server's ring until the server's tick has changed since the attach, so
// a segment left behind by a crashed server is never taken for live data.
// The segment can be attached as soon as it exists, before its server has
// written the header (Qt's create gives no way to write first): the server
// writes the ring sizes before the magic, and a client that finds the magic
// and the link state still 0 stays Initial and looks again at every poll,
// for at most its peer time-out ("wrong magic" after that).
// A server that first polls after its client has attached and left again
// (held up past the client's time-out) reports the drop like any other:
// Disconnected, "Disc by header value".
//
// The server makes its key file in a private folder of this process
// (KeyFolder.h, KeyFileDir()), never in a folder others can write: a peer
// process must be told that folder, as its TMPDIR. It creates its segment
// only on a key that nobody holds, passing over key files whose key another
// user's objects hold ahead of it (FreeKey.h), and makes beside it, on a free
// key too, the semaphore that a Qt peer joining by the segment's name
// (QSharedMemory::setKey) takes around its attach and detach, so that the
// peer opens this one (PeerSemaphore.h). A create that fails says why: Qt's
// text, or why no key could be had. A client attaches only to
// a segment whose owner and creator are its own user; another's is refused
// (Error, and one warning on the log node "SharedMem"), untouched.
//
// Destruction lets the segment go: a server's always, a client's once its
// link has been up. The segment is marked for removal and its key file
// removed, so that it goes with the last process attached, however that one
// ends (a hung peer killed later never detaches); nobody can attach to it
// any more. A server's semaphore for a Qt peer and the key files it passed
// over go too. A client leaves a segment it never joined to its owner, unless
// it carries this protocol's header and nobody else holds it any more: a
// crashed server's leftover. Letting go never blocks and touches no file or
// segment that is not this side's own (SegmentRelease.h): what was planted
// at the key file's path is left.
//
// Threads: CreateServer and CreateClient on a message thread; the transport,
// its timer and its events are bound to that thread, and every call,
// including destruction, comes there. Events are posted to that thread and
// reach m_eventFn later, in the order raised, never from inside a call of
// the transport; those still queued at destruction are dropped. m_eventFn
// must not destroy the transport.
//
// Fatal: an empty key ("!name.isEmpty()"); no event function
// ("m_profile.m_eventFn"); a server profile with an empty ring, a ring A size
// that is not a multiple of 4 or a segment beyond 2^31 - 1 bytes
// ("SizesAreUsable(profile)"); a null mapping ("m_pHeader"); a created
// segment smaller than asked for ("m_mem.size() >= size").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"

namespace QtSharedMemTransp
{
    namespace Event
    {
        // The empty value; never raised.
        struct None
        {
        };

        // The status changed; read it with GetStatus.
        struct StateChanged
        {
        };

        // Every queued byte is now in the own ring. Once per drained queue,
        // after at least one accepted Send.
        struct SendBuffEmpty
        {
        };

        // With ProfileBase::m_sendRoomBytes: the queue has room for that
        // many bytes again, after a Send left it less. Once per such time,
        // as soon as the ring has taken enough, not only once it is empty.
        struct SendRoom
        {
        };

        // The bytes read in one poll; never empty.
        struct Data
        {
            Utils::ByteArray m_bytes;
        };
    }

    using EventVariant =
        std::variant<Event::None, Event::StateChanged, Event::SendBuffEmpty, Event::SendRoom, Event::Data>;
    using EventFn = boost::function<void(EventVariant const&)>;

    struct ProfileBase
    {
        std::wstring m_name; // the segment's key; not empty
        EventFn m_eventFn;   // required
        int m_pollMs = 50;
        // Longest time the peer's tick may stay unchanged.
        int m_peerTimeoutMs = 1000;
        // The send-queue limit as a multiple of the own ring's data size.
        double m_sendQueueFactor = 8.0;
        // The send-queue limit in bytes, in place of m_sendQueueFactor: for
        // an owner whose largest send does not depend on the ring's size.
        boost::optional<std::size_t> m_sendQueueBytes;
        // Raise Event::SendRoom when the queue has room for this many bytes
        // again: for an owner that keeps what the queue cannot take yet.
        boost::optional<std::size_t> m_sendRoomBytes;
    };

    struct ServerProfile : ProfileBase
    {
        std::uint32_t m_sizeA = 16384; // ring A data size, server to client
        std::uint32_t m_sizeB = 16384; // ring B data size, client to server
    };

    struct ClientProfile : ProfileBase
    {
        // The folder of the server's key file (system encoding); empty: the
        // temporary directory (TMPDIR), where the server's process hands it to
        // the client process it starts.
        std::string m_keyDir;
    };

    struct Status
    {
        class State : public Utils::ComparableT<State>, public QmMeta::SmartEnum
        {
            QMMETA_SMART_ENUM_BODY(State, (Initial, 0), (Connected, 1), (Disconnected, 2), (Error, 3))
        };

        // "state 'Name'", then ": " and the text when there is one.
        std::wstring ToString() const;

        State m_state;
        std::wstring m_text; // the reason of the last disconnect or error; empty while Connected
    };

    class ITransp : public Utils::IBasicInterface
    {
    public:
        virtual Status GetStatus() const = 0;
        // Queues the bytes, sharing the caller's buffer, and writes what fits
        // into the own ring. Refusals (not Connected, the queue over its
        // limit) show as a change to Error.
        virtual void Send(Utils::ByteArray const& bytes) = 0;
        // Of the bytes accepted by Send, those not yet in the own ring: what
        // counts against the send-queue limit. A link that goes down, however,
        // drops them at once.
        virtual std::size_t QueuedBytes() const = 0;
        // Ends the link from this side, as destruction does, but announced:
        // polling stops, the segment's link state says disconnected (the
        // peer sees "Disc by header value"), and the status turns to
        // Disconnected, "Disconnected by user", unless the link was down
        // already. Queued bytes are dropped; a later Send is refused.
        virtual void Disconnect() = 0;
    };

    // Never null; a failure leaves the transport in Error.
    std::unique_ptr<ITransp> CreateServer(ServerProfile const& profile);
    std::unique_ptr<ITransp> CreateClient(ClientProfile const& profile);

    // The folder of this process's server segments' key files (system
    // encoding): a private one, made by the first server that needs it
    // (mkdtemp, mode 0700, this user's, not a link) under the first of
    // TMPDIR, XDG_RUNTIME_DIR, /tmp and /var/tmp whose whole path nobody
    // else can change and that can take it and a key file in it, and
    // removed when the last segment in it is let go (or, when this process
    // ends without letting it go, by the next key folder made in that base).
    // Empty while there is none. A client finds its server's key file there
    // when given it as its TMPDIR (or as ClientProfile::m_keyDir): the
    // launcher of the peer process hands it over right after the server is
    // made.
    std::string KeyFileDir();
}
