/*
 * Moves bytes between a send queue and two rings in a shared segment, and keeps a link state both
 * sides read and write there. Create or Attach comes first; the rings exist once Create has run or
 * TakeHeader has accepted the header. Send puts bytes in the queue, TrySend moves them into the
 * own ring, and ReadPeer hands what the peer's ring holds to the raise function. Poll drives the
 * link state, the ticks, sending and reading in that order. Failures and closings end in SetDown,
 * which tells the peer through the link state word. Handlers run inside these calls and may call
 * back in, so state is updated before an event is raised.
 */
#include "QtSharedMemTransp/Endpoint.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"

namespace QtSharedMemTransp
{
    namespace
    {
        using State = Status::State;
    }

    std::wstring StateName(Status::State const& state)
    {
        // Widened char by char, which is right for plain ASCII names only.
        const std::string name = state.ToString();
        return std::wstring(name.begin(), name.end());
    }

    Endpoint::Endpoint(bool isServer, ProfileBase const& profile, RaiseFn const& raise)
        : m_isServer(isServer), m_peerTimeoutMs(profile.m_peerTimeoutMs),
          m_sendQueueFactor(profile.m_sendQueueFactor), m_sendQueueBytes(profile.m_sendQueueBytes),
          m_sendRoomBytes(profile.m_sendRoomBytes), m_raise(raise)
    {
        // An empty function would otherwise throw only at the first event, far from its cause.
        ESS_ASSERT(m_raise);
    }

    void Endpoint::Create(std::uint8_t* segment, std::size_t size, std::uint32_t sizeA, std::uint32_t sizeB)
    {
        // Checked before the fill below, which writes all size bytes.
        ESS_ASSERT(segment != nullptr && Segment::TotalSize(sizeA, sizeB) <= size);
        m_segment = segment;
        m_size = size;
        std::memset(m_segment, 0, m_size);
        // The magic last: a client that sees it sees both sizes.
        Segment::StoreWord(m_segment, Segment::c_sizeAOffset, sizeA);
        Segment::StoreWord(m_segment, Segment::c_sizeBOffset, sizeB);
        Segment::StoreWord(m_segment, Segment::c_magicOffset, Segment::c_magic);
        m_own = std::make_unique<Buff>(m_segment + Segment::c_ringAOffset, sizeA, L"A");
        m_peer = std::make_unique<Buff>(m_segment + Segment::RingBOffset(sizeA), sizeB, L"B");
    }

    void Endpoint::Attach(std::uint8_t* segment, std::size_t size, Clock::time_point now)
    {
        ESS_ASSERT(segment != nullptr);
        m_segment = segment;
        m_size = size;
        // The result is not needed: the state tells it. Initial with a segment keeps Poll trying,
        // Error ends the polls.
        TakeHeader(now);
    }

    bool Endpoint::TakeHeader(Clock::time_point now)
    {
        // A server between its create and its header: nothing is written yet.
        // Seen before the check: the server may write the magic meanwhile,
        // and a header still unwritten then is only waited for.
        const bool unwritten = m_size >= Segment::c_overhead &&
                               Segment::LoadWord(m_segment, Segment::c_magicOffset) == 0 &&
                               Segment::LoadWord(m_segment, Segment::c_linkStateOffset) == Segment::c_linkWaiting;
        Segment::Header header;
        if (const Fault fault = Segment::CheckHeader(m_segment, m_size, header))
        {
            // Not even the link state lies inside a segment that short.
            if (m_size < Segment::c_overhead)
            {
                // Cleared before SetDown, which would otherwise store the link state beyond the
                // end of the segment.
                m_segment = nullptr;
                SetDown(*fault, true);
                return false;
            }
            if (!m_headerAwaited && unwritten)
                m_headerAwaited = now;
            // With a time-out of 3000 ms, a look 3000 ms after the first still waits and one at
            // 3001 ms gives up. A faulty header that is not merely unwritten fails at once.
            const bool waited =
                m_headerAwaited &&
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_headerAwaited).count() > m_peerTimeoutMs;
            if (unwritten && !waited)
                return false;
            // Without this protocol's magic the segment is another program's
            // data (or a server's never finished): nothing is written into it.
            if (Segment::LoadWord(m_segment, Segment::c_magicOffset) != Segment::c_magic)
                m_segment = nullptr;
            // With the right magic but another fault the segment is still set, so SetDown leaves
            // the disconnected state there for the server to find.
            SetDown(*fault, true);
            return false;
        }
        // The sizes come from the header CheckHeader filled, not from another read of words the
        // other side can still change.
        m_own = std::make_unique<Buff>(m_segment + Segment::RingBOffset(header.m_sizeA), header.m_sizeB, L"B");
        m_peer = std::make_unique<Buff>(m_segment + Segment::c_ringAOffset, header.m_sizeA, L"A");
        // Stored before the event goes out: a handler that closes the link at once stores the
        // disconnected state, which a later store here would overwrite.
        Segment::StoreWord(m_segment, Segment::c_linkStateOffset, Segment::c_linkAttached);
        GoesConnected(now);
        return true;
    }

    bool Endpoint::Polls() const
    {
        return m_status.m_state == State::Connected || (m_status.m_state == State::Initial && m_segment != nullptr);
    }

    void Endpoint::Poll(Clock::time_point now, std::uint32_t tick)
    {
        // Past this check m_segment is not null, which the loads below rely on.
        if (!Polls())
            return;
        if (m_status.m_state == State::Initial)
        {
            if (!m_isServer)
            {
                TakeHeader(now);
                return;
            }
            // A client may attach and leave again (its time-out ran out while
            // this side was held up) before any poll saw it: that is its
            // drop, or the owner would wait for it for good.
            const std::uint32_t link = Segment::LoadWord(m_segment, Segment::c_linkStateOffset);
            if (link == Segment::c_linkAttached)
                GoesConnected(now);
            else if (link == Segment::c_linkDisconnected)
                SetDown(L"Disc by header value", false);
            return;
        }
        if (Segment::LoadWord(m_segment, Segment::c_linkStateOffset) != Segment::c_linkAttached)
        {
            SetDown(L"Disc by header value", false);
            return;
        }
        // A time-out still lets this poll send and read.
        ProcessTicks(now, tick);
        // After a time-out the queue is already cleared, but data the peer left in its ring can
        // still be delivered. A broken own ring ends the poll here.
        if (!TrySend())
            return;
        // The server's ring is read only once the server is known to be alive.
        if (m_isServer || m_tickInfo->m_peerAlive)
            ReadPeer();
    }

    void Endpoint::Send(Utils::ByteArray const& bytes)
    {
        // Initial counts as wrong too, so a Send before the link is up ends it in Error.
        if (m_status.m_state != State::Connected)
        {
            SetDown(fmt::format(L"Sending data in a wrong state '{}'", StateName(m_status.m_state)), true);
            return;
        }
        // Counted before the ring takes anything, even if it has room. With a ring of 1000 bytes,
        // a factor of 2 and 1500 bytes queued, 500 more are accepted and 501 end the link.
        if (static_cast<double>(m_queuedBytes + bytes.Size()) > SendQueueLimit())
        {
            SetDown(L"send queue limit", true);
            return;
        }
        // Set before TrySend, which may already raise SendBuffEmpty within this call. An empty
        // send sets it as well and so gets its event.
        m_pending = true;
        m_queue.push_back(Item{bytes, 0});
        m_queuedBytes += bytes.Size();
        // Told once the ring has taken enough of what this send left queued.
        if (TrySend() && m_sendRoomBytes && !HasRoom())
            m_roomAwaited = true;
    }

    void Endpoint::Close()
    {
        // A link already down keeps its reason.
        if (m_status.m_state == State::Disconnected || m_status.m_state == State::Error)
        {
            // SetDown stored this already, but the word is shared: it is stored again over
            // whatever the other side wrote since.
            if (m_segment != nullptr)
                Segment::StoreWord(m_segment, Segment::c_linkStateOffset, Segment::c_linkDisconnected);
            return;
        }
        SetDown(L"Disconnected by user", false);
    }

    void Endpoint::SetDown(std::wstring const& text, bool isError, bool raise)
    {
        if (m_segment != nullptr)
            Segment::StoreWord(m_segment, Segment::c_linkStateOffset, Segment::c_linkDisconnected);
        // Nothing more is written: what waits for the ring is let go now,
        // not with the transport.
        m_queue.clear();
        m_queuedBytes = 0;
        m_roomAwaited = false;
        const State next = isError ? State::Error : State::Disconnected;
        // The first text for a state stays and no second event goes out. Disconnected can still
        // turn into Error, as when Send is called after the link ended.
        if (next == m_status.m_state)
            return;
        m_status.m_state = next;
        m_status.m_text = text;
        if (raise)
            Raise(Event::StateChanged());
    }

    void Endpoint::GoesConnected(Clock::time_point now)
    {
        // The tick found now is only a starting value, perhaps left by a peer long gone; a change
        // from it is what proves the peer alive. The time-out runs from now.
        m_tickInfo = TickInfo{now, Segment::LoadWord(m_segment, PeerTickOffset()), false};
        if (m_status.m_state == State::Connected)
            return;
        m_status.m_state = State::Connected;
        m_status.m_text.clear();
        Raise(Event::StateChanged());
    }

    void Endpoint::ProcessTicks(Clock::time_point now, std::uint32_t tick)
    {
        ESS_ASSERT(m_tickInfo);
        Segment::StoreWord(m_segment, OwnTickOffset(), tick);
        const std::uint32_t peerTick = Segment::LoadWord(m_segment, PeerTickOffset());
        // Compared for equality, not order, so a tick that wraps around to 0 still counts as a
        // change.
        if (peerTick == m_tickInfo->m_lastTick)
        {
            const auto elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - m_tickInfo->m_changedAt).count();
            if (elapsedMs > m_peerTimeoutMs)
                SetDown(L"Disc timeout", false);
            return;
        }
        m_tickInfo->m_lastTick = peerTick;
        m_tickInfo->m_changedAt = now;
        m_tickInfo->m_peerAlive = true;
    }

    bool Endpoint::TrySend()
    {
        for (;;)
        {
            // Loaded anew at each turn, so room the peer frees during the loop is used in the same
            // call.
            if (const Fault fault = m_own->Load())
            {
                SetDown(*fault, true);
                return false;
            }
            if (m_roomAwaited && HasRoom())
            {
                // Cleared before the event, so that a Send from the handler can set it again.
                m_roomAwaited = false;
                Raise(Event::SendRoom());
            }
            const std::uint32_t free = m_own->BytesForWrite();
            // Comes before the empty-queue check: SendBuffEmpty waits until the ring has at least
            // one free byte.
            if (free == 0)
                return true;
            if (m_queue.empty())
            {
                if (m_pending)
                {
                    m_pending = false;
                    Raise(Event::SendBuffEmpty());
                }
                return true;
            }
            // Taken after the events above; a handler may send or close and change the queue, so
            // none may be raised while this reference is in use.
            Item& item = m_queue.front();
            const std::size_t remaining = item.m_bytes.Size() - item.m_written;
            if (free < remaining)
            {
                // For 100 bytes left and 40 free, 40 are written and the item stays in front with
                // 60 to go.
                m_own->Write(item.m_bytes.Data() + item.m_written, free);
                item.m_written += free;
                m_queuedBytes -= free;
                continue;
            }
            if (remaining > 0)
                m_own->Write(item.m_bytes.Data() + item.m_written, static_cast<std::uint32_t>(remaining));
            m_queuedBytes -= remaining;
            m_queue.pop_front();
        }
    }

    void Endpoint::ReadPeer()
    {
        if (const Fault fault = m_peer->Load())
        {
            SetDown(*fault, true);
            return;
        }
        if (m_peer->BytesForRead() == 0)
            return;
        Raise(Event::Data{m_peer->Read()});
    }

    void Endpoint::Raise(EventVariant const& event)
    {
        m_raise(event);
    }

    double Endpoint::SendQueueLimit() const
    {
        if (m_sendQueueBytes)
            return static_cast<double>(*m_sendQueueBytes);
        // Needs the own ring, so this may be called only once that is built.
        return static_cast<double>(m_own->Size()) * m_sendQueueFactor;
    }

    bool Endpoint::HasRoom() const
    {
        // m_sendRoomBytes must be set: Send checks it before calling and before setting
        // m_roomAwaited, on which TrySend relies. With a limit of 2000 and 500 bytes of room
        // wanted, this holds up to 1500 queued.
        return static_cast<double>(m_queuedBytes + *m_sendRoomBytes) <= SendQueueLimit();
    }

    std::size_t Endpoint::OwnTickOffset() const
    {
        return m_isServer ? Segment::c_serverTickOffset : Segment::c_clientTickOffset;
    }

    std::size_t Endpoint::PeerTickOffset() const
    {
        return m_isServer ? Segment::c_clientTickOffset : Segment::c_serverTickOffset;
    }
}
