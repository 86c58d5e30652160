#include "QtSharedMemTransp/SharedMemTransp.h"

#include <atomic>
#include <climits>
#include <cstdint>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QString>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/PlatformTime.h"
#include "QtSharedMemTransp/Endpoint.h"
#include "QtSharedMemTransp/FreeKey.h"
#include "QtSharedMemTransp/KeyFolder.h"
#include "QtSharedMemTransp/PeerSemaphore.h"
#include "QtSharedMemTransp/Segment.h"
#include "QtSharedMemTransp/SegmentRelease.h"
#include "QtSharedMemTransp/SharedMemLog.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // Where no folder can take the key files, no segment can be made
        // here until the environment changes: said once at error level.
        std::atomic<bool> g_noKeyFolderReported{false};

        bool SizesAreUsable(ServerProfile const& profile)
        {
            return profile.m_sizeA > 0 && profile.m_sizeB > 0 && profile.m_sizeA % 4 == 0 &&
                   Segment::TotalSize(profile.m_sizeA, profile.m_sizeB) <= static_cast<std::uint64_t>(INT_MAX);
        }

        // The segment's mapping, the poll timer and the posting of events
        // around the link's own logic (Endpoint.h).
        class Transp : public iCore::MsgObject, public ITransp
        {
        public:
            // keyDir: where a client finds the key file; empty for the
            // temporary directory. A server makes its own (KeyFolder.h).
            Transp(ProfileBase const& profile, bool isServer, const std::string& keyDir)
                : iCore::MsgObject(OwnedByCreator), m_profile(profile), m_isServer(isServer),
                  m_end(isServer, profile, [this](EventVariant const& event) { Raise(event); }),
                  m_timer(getMsgThread())
            {
                const QString name = QString::fromStdWString(m_profile.m_name);
                ESS_ASSERT(!name.isEmpty());
                ESS_ASSERT(m_profile.m_eventFn);
                m_mem->setKey(name);
                // Qt's key file name, as a native key: with a plain key Qt also
                // keeps a System V semaphore, under a key file of a name anyone
                // can work out, and waits on it without a time limit around
                // create, attach and detach.
                const QString dir = keyDir.empty() ? QDir::tempPath() : QFile::decodeName(keyDir.c_str());
                m_mem->setNativeKey(dir + '/' + QFileInfo(m_mem->nativeKey()).fileName());
            }

            ~Transp() override
            {
                CheckContext();
                // Nobody is left to hear of it.
                m_end.SetDown(L"dtor", false, false);
                m_hold.LetGo(LetGoAs());
            }

            void CreateSegment(std::uint32_t sizeA, std::uint32_t sizeB)
            {
                std::wstring why;
                m_keyFile = KeyFile::Make(QFileInfo(m_mem->nativeKey()).fileName(), why);
                if (!m_keyFile)
                {
                    const std::wstring text = fmt::format(L"unable to create memory, name '{}': {}", m_profile.m_name, why);
                    if (!g_noKeyFolderReported.exchange(true, std::memory_order_relaxed))
                        SharedMemLog().Add(QmLogV2::g_error, L"{}", text);
                    m_end.SetDown(text, true);
                    return;
                }
                const QString keyPath = QFile::decodeName(m_keyFile->Path());
                m_mem->setNativeKey(keyPath);
                // The Qt peer's semaphore first: a peer takes it before it
                // looks for the segment, and one that cannot be made leaves
                // no segment to undo.
                m_peerSemaphore = PeerSemaphore::Make(*m_keyFile, QString::fromStdWString(m_profile.m_name), why);
                const int size = static_cast<int>(Segment::TotalSize(sizeA, sizeB));
                bool qtFailed = false;
                const auto create = [&](key_t key, std::wstring&) {
                    // Qt keeps the key it made of the path, and a failed
                    // create leaves it unable to create again: a new one.
                    m_mem = std::make_unique<QSharedMemory>();
                    m_mem->setNativeKey(keyPath);
                    if (m_mem->create(size, QSharedMemory::ReadWrite))
                        return MakeResult::Made;
                    if (m_mem->error() == QSharedMemory::AlreadyExists)
                        return MakeResult::KeyTaken;
                    // Made and then not mapped: Qt leaves it.
                    RemoveUnmappedSegment(key, static_cast<std::size_t>(size));
                    qtFailed = true;
                    return MakeResult::Failed;
                };
                // Only at a key nobody holds (FreeKey.h).
                if (!m_peerSemaphore || !MakeAtFreeKey(*m_keyFile, IpcKind::Segment, create, why))
                {
                    MemInitError(qtFailed ? m_mem->errorString().toStdWString() : why);
                    m_peerSemaphore.reset();
                    m_keyFile.reset();
                    return;
                }
                m_pHeader = static_cast<std::uint8_t*>(m_mem->data());
                ESS_ASSERT(m_pHeader);
                ESS_ASSERT(m_mem->size() >= size);
                m_hold.Take(*m_mem);
                m_end.Create(m_pHeader, static_cast<std::size_t>(m_mem->size()), sizeA, sizeB);
                StartPolling();
            }

            void AttachSegment()
            {
                if (!m_mem->attach(QSharedMemory::ReadWrite))
                {
                    MemInitError(m_mem->errorString().toStdWString());
                    return;
                }
                m_pHeader = static_cast<std::uint8_t*>(m_mem->data());
                ESS_ASSERT(m_pHeader);
                m_hold.Take(*m_mem);
                // Another user's segment at our key is theirs to fill: a peer
                // that planted it would hear and answer in the server's name.
                if (const boost::optional<std::wstring> foreign = m_hold.NotOurs())
                {
                    const std::wstring text =
                        fmt::format(L"unable to attach to memory, name '{}': {}", m_profile.m_name, *foreign);
                    SharedMemLog().Add(QmLogV2::g_warning, L"{}", text);
                    m_hold.LetGo(SegmentHold::LetGoAs::Found);
                    m_pHeader = nullptr;
                    m_end.SetDown(text, true);
                    return;
                }
                m_end.Attach(m_pHeader, static_cast<std::size_t>(m_mem->size()), Endpoint::Clock::now());
                StartPolling();
            }

            Status GetStatus() const override
            {
                CheckContext();
                return m_end.GetStatus();
            }

            void Send(Utils::ByteArray const& bytes) override
            {
                CheckContext();
                m_end.Send(bytes);
                StopWhenDown();
            }

            std::size_t QueuedBytes() const override
            {
                CheckContext();
                return m_end.QueuedBytes();
            }

            void Disconnect() override
            {
                CheckContext();
                m_end.Close();
                StopWhenDown();
            }

        private:
            void StartPolling()
            {
                if (m_end.Polls())
                    m_timer.Start([this]() { Poll(); }, m_profile.m_pollMs, true);
            }

            void Poll()
            {
                m_end.Poll(Endpoint::Clock::now(), static_cast<std::uint32_t>(Platform::GetSystemTickCount()));
                StopWhenDown();
            }

            void StopWhenDown()
            {
                if (!m_end.Polls())
                    m_timer.Stop();
            }

            void Raise(EventVariant const& event)
            {
                PutFunctor([this, event]() { m_profile.m_eventFn(event); });
            }

            // A server lets its segment go for good; so does a client whose
            // link was up. A client that never joined removes only a crashed
            // server's leftover of this protocol, and only when nobody holds
            // it any more: never another program's segment.
            SegmentHold::LetGoAs LetGoAs() const
            {
                if (m_isServer || m_end.WasConnected())
                    return SegmentHold::LetGoAs::Released;
                const bool ourKind = m_pHeader != nullptr && m_mem->size() >= static_cast<int>(Segment::c_overhead) &&
                                     Segment::LoadWord(m_pHeader, Segment::c_magicOffset) == Segment::c_magic;
                return ourKind ? SegmentHold::LetGoAs::Orphan : SegmentHold::LetGoAs::Found;
            }

            // Qt's text does not say which folder the key files are in, which
            // both processes must share.
            void MemInitError(const std::wstring& why)
            {
                const std::wstring keyDir = QFileInfo(m_mem->nativeKey()).path().toStdWString();
                const std::wstring text = fmt::format(L"unable to {} memory, name '{}': {}; key files in '{}'",
                                                      m_isServer ? L"create" : L"attach to", m_profile.m_name, why,
                                                      keyDir);
                m_end.SetDown(text, true);
            }

            // Outlive m_mem (SegmentRelease.h); the key file goes after the
            // segment's let-go has removed it, or with a failed create.
            std::unique_ptr<KeyFile> m_keyFile;
            // Server: goes with the segment's let-go.
            std::unique_ptr<PeerSemaphore> m_peerSemaphore;
            SegmentHold m_hold;
            std::unique_ptr<QSharedMemory> m_mem = std::make_unique<QSharedMemory>(); // never null
            const ProfileBase m_profile;
            const bool m_isServer;
            std::uint8_t* m_pHeader = nullptr; // the mapping, once made
            Endpoint m_end;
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
        auto transp = std::make_unique<Transp>(profile, true, std::string());
        transp->CreateSegment(profile.m_sizeA, profile.m_sizeB);
        return transp;
    }

    std::unique_ptr<ITransp> CreateClient(ClientProfile const& profile)
    {
        auto transp = std::make_unique<Transp>(profile, false, profile.m_keyDir);
        transp->AttachSegment();
        return transp;
    }

    std::string KeyFileDir()
    {
        return CurrentKeyFolder();
    }
}
