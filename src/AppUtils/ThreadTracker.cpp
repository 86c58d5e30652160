/*
 * Reports the process's threads in two ways: a snapshot lists them with their known names as text,
 * and a single tracker follows threads as they begin and end. The tracker's callback updates the
 * list of live ids under its own lock, then logs the event. It must not hang on the log root's
 * lock, so after a short wait it parks the message, and a later event that gets the lock writes it
 * out.
 */
#include "AppUtils/ThreadTracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <QStringList>

#include "Platform/Mutex.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "Utils/Threads/Mutexed.h"

namespace AppUtils
{
    // Without a platform snapshot the list stays empty, which Info reports as "no thread info".
    ThreadsSnapshot::ThreadsSnapshot()
    {
        std::unique_ptr<Platform::IProcSnapshot> snapshot = Platform::CreateProcSnapshot();
        if (snapshot)
            Fill(*snapshot, Utils::ThreadNames::Instance());
    }

    ThreadsSnapshot::ThreadsSnapshot(Platform::IProcSnapshot& snapshot, const Utils::ThreadNames& names)
    {
        Fill(snapshot, names);
    }

    void ThreadsSnapshot::Fill(Platform::IProcSnapshot& snapshot, const Utils::ThreadNames& names)
    {
        const int count = snapshot.ThreadCount();
        for (int i = 0; i < count; ++i)
        {
            const Platform::ThreadID id = snapshot.ThreadAt(i);
            m_threads.push_back(Thread{id, names.ThreadName(id)});
        }
    }

    QString ThreadsSnapshot::Info(bool countsOnly) const
    {
        if (m_threads.empty())
            return QStringLiteral("no thread info");
        QStringList users;
        QStringList systems;
        for (const Thread& t : m_threads)
        {
            const QString id = QString::fromStdString(Platform::ThreadUtils::ThreadIdToStr(t.id));
            // A recorded name is what makes a thread a user thread; all others count as system
            // threads and are shown by id alone. Width 6 right-aligns the ids of the named ones.
            if (t.name.empty())
                systems.append(id);
            else
                users.append(QStringLiteral("%1: %2").arg(id, 6).arg(QString::fromStdString(t.name)));
        }
        // With one thread named "Audio" and two unnamed ones the first line reads "Threads: user
        // 1, system 2".
        QString res = QStringLiteral("Threads: user %1, system %2").arg(users.size()).arg(systems.size());
        if (!countsOnly)
            res += QStringLiteral("\n system: ") + systems.join(QStringLiteral(", ")) + QStringLiteral("\n") +
                   users.join(QStringLiteral("\n"));
        return res;
    }

    namespace
    {
        class Tracker : public ThreadTracker
        {
        public:
            Tracker() : m_log(QmLogV2::RootNode(), "Threads", false, QmLogV2::ChildrenDetach::Forbidden)
            {
                // Together with the size check in Callback this keeps push_back from ever
                // reallocating.
                m_live.reserve(c_capacity);
                m_log.Add(QmLogV2::g_info, L"startup: {}", ThreadsSnapshot().Info(false).toStdWString());
                // Registered last: callbacks may come from other threads from here on, and they
                // use the list and log prepared above.
                m_handle = Utils::AddThreadTracker([this](const Utils::ThreadTrackingInfo& info) { Callback(info); });
            }

            void Callback(const Utils::ThreadTrackingInfo& info) override
            {
                m_events.fetch_add(1, std::memory_order_relaxed);
                // The id comes from the calling thread, not from info, so the callback has to run
                // on the thread that begins or ends.
                const Platform::ThreadID self = Platform::GetCurrentThreadID();
                {
                    std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
                    // An id that is not listed, such as that of a thread older than the tracker,
                    // is ignored on its end. Once 512 ids are listed, further begins are still
                    // counted and logged, but not listed.
                    if (!info.begin)
                        m_live.erase(std::remove(m_live.begin(), m_live.end(), self), m_live.end());
                    else if (m_live.size() < c_capacity)
                        m_live.push_back(self);
                }

                // By now m_mutex is released, so LiveThreads is not held up while this waits for
                // the root.
                std::unique_lock<Platform::MutexRecursive> logLock = TryLockLogRoot();
                const std::string msg = std::string(logLock.owns_lock() ? "" : "[blocked] ") +
                                        (info.begin ? "begin" : "end") + " id " +
                                        Platform::ThreadUtils::ThreadIdToStr(self);
                // Held until the function returns. Parked messages are written first, which keeps
                // them ahead of the current one.
                auto heldBack = m_heldBack.LockPtr();
                if (!logLock.owns_lock())
                {
                    // Stays here until a later begin or end gets the root; the "[blocked] "
                    // prefix, as in "[blocked] begin id 42", marks it as written late.
                    heldBack->push_back(msg);
                    return;
                }
                // The root stays locked until everything is written: a thread that
                // took it after the check would make this one wait. The held-back
                // list is locked alone or after the root, never before it.
                for (const std::string& held : *heldBack)
                    m_log.Add(QmLogV2::g_info, held.c_str());
                heldBack->clear();
                m_log.Add(QmLogV2::g_info, msg.c_str());
            }

            std::vector<Platform::ThreadID> LiveThreads() const override
            {
                // The copy is made under the lock, so the caller's list does not change as threads
                // come and go.
                std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
                return m_live;
            }

            int EventsReceived() const override { return m_events.load(std::memory_order_relaxed); }

        private:
            // Owned on success; a wait of about a millisecond at most.
            static std::unique_lock<Platform::MutexRecursive> TryLockLogRoot()
            {
                // The first attempt comes before the deadline is set, so a free lock is taken
                // without spinning. The steady clock keeps the wait short even if the system time
                // is changed.
                std::unique_lock<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex(), std::try_to_lock);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
                while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline)
                {
                    std::this_thread::yield();
                    lock.try_lock();
                }
                return lock;
            }

            static constexpr std::size_t c_capacity = 512;
            mutable Platform::MutexRecursive m_mutex;
            std::vector<Platform::ThreadID> m_live; // guarded by m_mutex
            QmLogV2::Log m_log;
            std::atomic<int> m_events{0}; // relaxed: a count only
            Utils::NotificationHandle m_handle;
            Utils::Mutexed<std::list<std::string>, Platform::Mutex> m_heldBack;
        };
    }

    // The first call builds the tracker and thereby starts the tracking; threads already running
    // appear only in the startup record. Concurrent first calls still build just one, as the
    // language guarantees for a local static.
    ThreadTracker& ThreadTracker::Instance()
    {
        // Never destroyed: threads may end until the process does.
        static Tracker* const tracker = new Tracker();
        return *tracker;
    }
}
