#include "QtSharedMemTransp/SharedMemTransp.h"

#include <sys/stat.h>
#include <unistd.h>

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
#include "QtSharedMemTransp/Segment.h"
#include "QtSharedMemTransp/SegmentRelease.h"
#include "QtSharedMemTransp/SharedMemLog.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // A directory this process can make files in.
        bool IsUsableDir(const QString& dir)
        {
            if (dir.isEmpty())
                return false;
            const QByteArray path = QFile::encodeName(dir);
            struct stat st;
            return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
                   ::access(path.constData(), W_OK | X_OK) == 0;
        }

        struct KeyFolder
        {
            QString m_path;
            bool m_usable;
        };

        // Qt gives the temporary directory with every link resolved, so
        // absolute also where TMPDIR is relative; empty where it is missing
        // (Qt's key files then go to "/").
        KeyFolder KeyDir()
        {
            const QString temp = QDir::tempPath();
            if (IsUsableDir(temp))
                return {temp, true};
            for (const QString& dir : {qEnvironmentVariable("XDG_RUNTIME_DIR"), QString("/tmp"), QString("/var/tmp")})
                if (IsUsableDir(dir))
                    return {QDir(dir).canonicalPath(), true};
            return {temp, false};
        }

        // Where no folder can take the key files, no segment can be made
        // here until the environment changes: said once at error level.
        std::atomic<bool> g_noKeyDirReported{false};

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
            Transp(ProfileBase const& profile, bool isServer)
                : iCore::MsgObject(OwnedByCreator), m_profile(profile), m_isServer(isServer),
                  m_end(isServer, profile, [this](EventVariant const& event) { Raise(event); }),
                  m_timer(getMsgThread())
            {
                const QString name = QString::fromStdWString(m_profile.m_name);
                ESS_ASSERT(!name.isEmpty());
                ESS_ASSERT(m_profile.m_eventFn);
                m_mem.setKey(name);
                // Qt's key file name in the key folder, as a native key: with a
                // plain key Qt also keeps a System V semaphore, under a key file
                // whose name anyone can work out too, and waits on it without a
                // time limit around create, attach and detach; a semaphore of
                // another user's under a file planted there would hold them for
                // good.
                const KeyFolder dir = KeyDir();
                m_keyDirUsable = dir.m_usable;
                m_mem.setNativeKey(dir.m_path + '/' + QFileInfo(m_mem.nativeKey()).fileName());
            }

            ~Transp() override
            {
                CheckContext();
                // Nobody is left to hear of it.
                m_end.SetDown(L"dtor", false, false);
                // The link is over: nobody has to attach any more. A client
                // leaves a segment whose link it never joined to its owner.
                m_hold.LetGo(m_isServer || m_end.WasConnected());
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
                m_hold.Take(m_mem);
                m_end.Create(m_pHeader, static_cast<std::size_t>(m_mem.size()), sizeA, sizeB);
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
                m_hold.Take(m_mem);
                m_end.Attach(m_pHeader, static_cast<std::size_t>(m_mem.size()), Endpoint::Clock::now());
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

            // Qt's text does not say that the key files belong in the
            // temporary directory, which both processes must be able to use.
            void MemInitError()
            {
                const std::wstring keyDir = QFileInfo(m_mem.nativeKey()).path().toStdWString();
                const std::wstring text = fmt::format(L"unable to {} memory, name '{}': {}; key files in '{}'",
                                                      m_isServer ? L"create" : L"attach to", m_profile.m_name,
                                                      m_mem.errorString().toStdWString(), keyDir);
                if (!m_keyDirUsable && !g_noKeyDirReported.exchange(true, std::memory_order_relaxed))
                    SharedMemLog().Add(QmLogV2::g_error, L"{}", text);
                m_end.SetDown(text, true);
            }

            // Outlives m_mem (SegmentRelease.h).
            SegmentHold m_hold;
            QSharedMemory m_mem;
            bool m_keyDirUsable = false;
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

    std::string KeyFileDir()
    {
        return QFile::encodeName(KeyDir().m_path).toStdString();
    }
}
