#include "QtSharedMemTransp/SharedMemTransp.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>

#include <QSharedMemory>
#include <QString>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/PlatformTime.h"
#include "QtSharedMemTransp/Segment.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace QtSharedMemTransp
{
    namespace
    {
        using SteadyClock = std::chrono::steady_clock;
        using State = Status::State;

        std::wstring StateName(State const& state)
        {
            const std::string name = state.ToString();
            return std::wstring(name.begin(), name.end());
        }

        bool SizesAreUsable(ServerProfile const& profile)
        {
            return profile.m_sizeA > 0 && profile.m_sizeB > 0 && profile.m_sizeA % 4 == 0 &&
                   Segment::TotalSize(profile.m_sizeA, profile.m_sizeB) <= static_cast<std::uint64_t>(INT_MAX);
        }

        class Transp : public iCore::MsgObject, public ITransp
        {
        public:
            Transp(ProfileBase const& profile, bool isServer)
                : iCore::MsgObject(OwnedByCreator), m_profile(profile), m_isServer(isServer), m_timer(getMsgThread())
            {
                const QString name = QString::fromStdWString(m_profile.m_name);
                ESS_ASSERT(!name.isEmpty());
                ESS_ASSERT(m_profile.m_eventFn);
                m_mem.setKey(name);
            }

            ~Transp() override
            {
                CheckContext();
                // Nobody is left to hear of it.
                SetDown(L"dtor", false, false);
            }

            void CreateSegment(std::uint32_t sizeA, std::uint32_t sizeB)
            {
                const int size = static_cast<int>(Segment::TotalSize(sizeA, sizeB));
                if (!m_mem.create(size, QSharedMemory::ReadWrite))
                {
                    MemInitError();
                    return;
                }
                m_pHeader = static_cast<std::uint8_t*>(m_mem.data());
                ESS_ASSERT(m_pHeader);
                ESS_ASSERT(m_mem.size() >= size);
                std::memset(m_pHeader, 0, static_cast<std::size_t>(m_mem.size()));
                Segment::StoreWord(m_pHeader, Segment::c_magicOffset, Segment::c_magic);
                Segment::StoreWord(m_pHeader, Segment::c_sizeAOffset, sizeA);
                Segment::StoreWord(m_pHeader, Segment::c_sizeBOffset, sizeB);
                m_own = std::make_unique<Buff>(m_pHeader + Segment::c_ringAOffset, sizeA, L"A");
                m_peer = std::make_unique<Buff>(m_pHeader + Segment::RingBOffset(sizeA), sizeB, L"B");
                StartPolling();
            }

            void AttachSegment()
            {
                if (!m_mem.attach(QSharedMemory::ReadWrite))
                {
                    MemInitError();
                    return;
                }
                m_pHeader = static_cast<std::uint8_t*>(m_mem.data());
                ESS_ASSERT(m_pHeader);
                const std::size_t size = static_cast<std::size_t>(m_mem.size());
                Segment::Header header;
                if (const Fault fault = Segment::CheckHeader(m_pHeader, size, header))
                {
                    // Not even the link state lies inside a segment that short.
                    if (size < Segment::c_overhead)
                        m_pHeader = nullptr;
                    Disconnect(*fault, true);
                    return;
                }
                m_own = std::make_unique<Buff>(m_pHeader + Segment::RingBOffset(header.m_sizeA), header.m_sizeB, L"B");
                m_peer = std::make_unique<Buff>(m_pHeader + Segment::c_ringAOffset, header.m_sizeA, L"A");
                Segment::StoreWord(m_pHeader, Segment::c_linkStateOffset, Segment::c_linkAttached);
                GoesConnected();
                StartPolling();
            }

            Status GetStatus() const override
            {
                CheckContext();
                return m_status;
            }

            void Send(Utils::ByteArray const& bytes) override
            {
                CheckContext();
                if (m_status.m_state != State::Connected)
                {
                    Disconnect(fmt::format(L"Sending data in a wrong state '{}'", StateName(m_status.m_state)), true);
                    return;
                }
                std::size_t queued = 0;
                for (Item const& item : m_queue)
                    queued += item.m_bytes.Size() - item.m_written;
                if (static_cast<double>(queued + bytes.Size()) >
                    static_cast<double>(m_own->Size()) * m_profile.m_sendQueueFactor)
                {
                    Disconnect(L"send queue limit", true);
                    return;
                }
                m_pending = true;
                m_queue.push_back(Item{bytes, 0});
                TrySend();
            }

        private:
            struct Item
            {
                Utils::ByteArray m_bytes; // shared with the sender's copy
                std::size_t m_written;
            };

            struct TickInfo
            {
                SteadyClock::time_point m_changedAt;
                std::uint32_t m_lastTick;
                // The peer has ticked since this side became Connected.
                bool m_peerAlive;
            };

            void StartPolling()
            {
                m_timer.Start([this]() { Poll(); }, m_profile.m_pollMs, true);
            }

            std::size_t OwnTickOffset() const
            {
                return m_isServer ? Segment::c_serverTickOffset : Segment::c_clientTickOffset;
            }

            std::size_t PeerTickOffset() const
            {
                return m_isServer ? Segment::c_clientTickOffset : Segment::c_serverTickOffset;
            }

            void Raise(EventVariant const& event)
            {
                PutFunctor([this, event]() { m_profile.m_eventFn(event); });
            }

            void GoesConnected()
            {
                m_tickInfo = std::make_unique<TickInfo>(
                    TickInfo{SteadyClock::now(), Segment::LoadWord(m_pHeader, PeerTickOffset()), false});
                if (m_status.m_state == State::Connected)
                    return;
                m_status.m_state = State::Connected;
                m_status.m_text.clear();
                Raise(Event::StateChanged());
            }

            void Poll()
            {
                const std::uint32_t link = Segment::LoadWord(m_pHeader, Segment::c_linkStateOffset);
                if (m_status.m_state == State::Initial)
                {
                    // Only a server polls here. A client may attach and leave
                    // again (its time-out ran out while this thread was held
                    // up) before any poll saw it: that is its drop, or the
                    // owner would wait for it for good.
                    if (link == Segment::c_linkAttached)
                        GoesConnected();
                    else if (link == Segment::c_linkDisconnected)
                        Disconnect(L"Disc by header value", false);
                    return;
                }
                if (m_status.m_state != State::Connected)
                    return;
                if (link != Segment::c_linkAttached)
                {
                    Disconnect(L"Disc by header value", false);
                    return;
                }
                // A time-out still lets this poll send and read.
                ProcessTicks();
                if (!TrySend())
                    return;
                // The server's ring is read only once the server is known to be alive.
                if (m_isServer || m_tickInfo->m_peerAlive)
                    ReadPeer();
            }

            void ProcessTicks()
            {
                ESS_ASSERT(m_tickInfo);
                Segment::StoreWord(m_pHeader, OwnTickOffset(), Platform::GetSystemTickCount());
                const std::uint32_t peerTick = Segment::LoadWord(m_pHeader, PeerTickOffset());
                const SteadyClock::time_point now = SteadyClock::now();
                if (peerTick == m_tickInfo->m_lastTick)
                {
                    const auto elapsedMs =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_tickInfo->m_changedAt).count();
                    if (elapsedMs > m_profile.m_peerTimeoutMs)
                        Disconnect(L"Disc timeout", false);
                    return;
                }
                m_tickInfo->m_lastTick = peerTick;
                m_tickInfo->m_changedAt = now;
                m_tickInfo->m_peerAlive = true;
            }

            // False when the own ring turned out broken (the link is down then).
            bool TrySend()
            {
                for (;;)
                {
                    if (const Fault fault = m_own->Load())
                    {
                        Disconnect(*fault, true);
                        return false;
                    }
                    const std::uint32_t free = m_own->BytesForWrite();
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
                    Item& item = m_queue.front();
                    const std::size_t remaining = item.m_bytes.Size() - item.m_written;
                    if (free < remaining)
                    {
                        m_own->Write(item.m_bytes.Data() + item.m_written, free);
                        item.m_written += free;
                        continue;
                    }
                    if (remaining > 0)
                        m_own->Write(item.m_bytes.Data() + item.m_written, static_cast<std::uint32_t>(remaining));
                    m_queue.pop_front();
                }
            }

            void ReadPeer()
            {
                if (const Fault fault = m_peer->Load())
                {
                    Disconnect(*fault, true);
                    return;
                }
                if (m_peer->BytesForRead() == 0)
                    return;
                Raise(Event::Data{m_peer->Read()});
            }

            void Disconnect(std::wstring const& text, bool isError) { SetDown(text, isError, true); }

            void SetDown(std::wstring const& text, bool isError, bool raise)
            {
                m_timer.Stop();
                if (m_pHeader != nullptr)
                    Segment::StoreWord(m_pHeader, Segment::c_linkStateOffset, Segment::c_linkDisconnected);
                const State next = isError ? State::Error : State::Disconnected;
                if (next == m_status.m_state)
                    return;
                m_status.m_state = next;
                m_status.m_text = text;
                if (raise)
                    Raise(Event::StateChanged());
            }

            void MemInitError()
            {
                Disconnect(fmt::format(L"unable to {} memory, name '{}': {}", m_isServer ? L"create" : L"attach to",
                                       m_profile.m_name, m_mem.errorString().toStdWString()),
                           true);
            }

            QSharedMemory m_mem;
            Status m_status;
            const ProfileBase m_profile;
            const bool m_isServer;
            std::uint8_t* m_pHeader = nullptr;
            std::unique_ptr<Buff> m_own;  // server: ring A; client: ring B
            std::unique_ptr<Buff> m_peer; // server: ring B; client: ring A
            std::deque<Item> m_queue;
            bool m_pending = false; // an accepted Send not yet followed by SendBuffEmpty
            std::unique_ptr<TickInfo> m_tickInfo; // from the first Connected on
            iCore::MsgTimerEx m_timer;
        };
    }

    std::wstring Status::ToString() const
    {
        std::wstring res = fmt::format(L"state '{}'", StateName(m_state));
        if (!m_text.empty())
            res += L": " + m_text;
        return res;
    }

    std::unique_ptr<ITransp> CreateServer(ServerProfile const& profile)
    {
        ESS_ASSERT(SizesAreUsable(profile));
        auto transp = std::make_unique<Transp>(profile, true);
        transp->CreateSegment(profile.m_sizeA, profile.m_sizeB);
        return transp;
    }

    std::unique_ptr<ITransp> CreateClient(ClientProfile const& profile)
    {
        auto transp = std::make_unique<Transp>(profile, false);
        transp->AttachSegment();
        return transp;
    }
}
