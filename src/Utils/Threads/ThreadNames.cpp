#include "Utils/Threads/ThreadNames.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/App/DelayInit.h"

namespace Utils
{
    namespace
    {
        // Written once; acquire/release so a thread that sees the pointer sees
        // the constructed registry.
        std::atomic<ThreadNames*> g_pThreadNames{nullptr};

        // Shared by every registry: a cache entry names its registry and the
        // generation it was read at. Starts at 1, never 0 (the empty cache).
        std::atomic<std::uint64_t> g_namesGeneration{1};

        // The calling thread's name as last read. Trivially destructible, so a
        // thread may still ask while its thread-local objects are destroyed;
        // longer names are not cached.
        struct NameCache
        {
            const ThreadNames* m_registry;
            std::uint64_t m_generation;
            std::size_t m_size;
            char m_name[48];
        };

        thread_local NameCache t_nameCache{nullptr, 0, 0, {}};

        void CreateThreadNames()
        {
            ThreadNames::InstancePtr();
        }

        // Static initialiser: creation is deferred to the start-up run.
        const bool g_threadNamesInitRegistered =
            (DelayInitHost::Inst().Register(&CreateThreadNames, -20), true);

        void AppendLine(fmt::memory_buffer& out, Platform::ThreadID id, const std::string& name,
                        const std::string& priority)
        {
            fmt::format_to(std::back_inserter(out), "{:>8}: {}", Platform::ThreadUtils::ThreadIdToStr(id),
                           name.empty() ? std::string("<unnamed>") : name);
            if (!priority.empty())
                fmt::format_to(std::back_inserter(out), " [{}]", priority);
            out.push_back('\n');
        }

        // The registry's own view of the threads, used when the platform gives no snapshot.
        class RegistrySnapshot : public Platform::IProcSnapshot
        {
        public:
            explicit RegistrySnapshot(std::vector<Platform::ThreadID> ids) : m_ids(std::move(ids)) {}

            std::string ThreadPriority(Platform::ThreadID) override { return std::string(); }
            int ThreadCount() override { return static_cast<int>(m_ids.size()); }

            Platform::ThreadID ThreadAt(int index) override
            {
                if (index < 0)
                    throw std::out_of_range("RegistrySnapshot::ThreadAt");
                return m_ids.at(static_cast<std::size_t>(index));
            }

        private:
            std::vector<Platform::ThreadID> m_ids;
        };

        using TrackingList = Notification<ThreadTrackingInfo, details::NotificationStrategyThreadSafe>;

        TrackingList& Trackers()
        {
            // Never destroyed: the tracker object notifies it during unloading.
            static TrackingList* const pList = new TrackingList();
            return *pList;
        }

        // Set before the tracker object is constructed, it makes the load and
        // unload notifications fire.
        std::atomic<bool> g_trackingEnabled{false}; // relaxed

        class ThreadTracker
        {
        public:
            ThreadTracker() : m_enabled(g_trackingEnabled.load(std::memory_order_relaxed))
            {
                if (m_enabled)
                    Trackers().NotifyAll(ThreadTrackingInfo(true));
            }

            ~ThreadTracker()
            {
                if (m_enabled)
                    Trackers().NotifyAll(ThreadTrackingInfo(false));
            }

            ThreadTracker(const ThreadTracker&) = delete;
            ThreadTracker& operator=(const ThreadTracker&) = delete;

        private:
            const bool m_enabled;
        };

        ThreadTracker g_threadTracker;
    }

    ThreadNames::ThreadNames()
    {
        m_entries.push_back(Entry{Platform::GetCurrentThreadID(), "main"});
        // A registry made where a destroyed one was must not inherit its cache entries.
        BumpGeneration();
    }

    void ThreadNames::BumpGeneration()
    {
        g_namesGeneration.fetch_add(1, std::memory_order_release);
    }

    ThreadNames* ThreadNames::InstancePtr()
    {
        ThreadNames* p = g_pThreadNames.load(std::memory_order_acquire);
        if (p != nullptr)
            return p;
        // Meant to run once on the start-up thread; should two threads race,
        // one registry wins and the other is dropped.
        auto created = std::make_unique<ThreadNames>();
        if (g_pThreadNames.compare_exchange_strong(p, created.get(), std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
            return created.release();
        return p;
    }

    ThreadNames& ThreadNames::Instance()
    {
        ThreadNames* p = g_pThreadNames.load(std::memory_order_acquire);
        ESS_ASSERT(p != 0);
        return *p;
    }

    std::vector<ThreadNames::Entry>::const_iterator ThreadNames::Find(Platform::ThreadID id) const
    {
        auto it = m_entries.begin();
        while (it != m_entries.end() && it->id != id)
            ++it;
        return it;
    }

    // Both halt only after the lock is released: the fatal path names the
    // failing thread through this registry, so a second thread that is
    // already failing would wait for the lock while holding the error mutex.
    void ThreadNames::Register(Platform::ThreadID id, const std::string& name)
    {
        {
            std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
            if (Find(id) == m_entries.end())
            {
                m_entries.push_back(Entry{id, name});
                BumpGeneration();
                return;
            }
        }
        ESS_HALT("Duplicate thread ID " + Platform::ThreadUtils::ThreadIdToStr(id));
    }

    void ThreadNames::Unregister(Platform::ThreadID id)
    {
        {
            std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
            auto it = Find(id);
            if (it != m_entries.end())
            {
                m_entries.erase(it);
                BumpGeneration();
                return;
            }
        }
        ESS_HALT("No thread ID " + Platform::ThreadUtils::ThreadIdToStr(id));
    }

    std::string ThreadNames::ThreadName(Platform::ThreadID id) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        auto it = Find(id);
        return it == m_entries.end() ? std::string() : it->name;
    }

    std::string ThreadNames::CurrentThreadName() const
    {
        NameCache& cache = t_nameCache;
        // A change made before this call (in happens-before order) has bumped the value this load sees.
        if (cache.m_registry == this && cache.m_generation == g_namesGeneration.load(std::memory_order_acquire))
            return std::string(cache.m_name, cache.m_size);

        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        // Read under the lock: no change can come between it and the name.
        const std::uint64_t generation = g_namesGeneration.load(std::memory_order_relaxed);
        auto it = Find(Platform::GetCurrentThreadID());
        std::string name = it == m_entries.end() ? std::string() : it->name;
        if (name.size() <= sizeof(cache.m_name))
        {
            std::memcpy(cache.m_name, name.data(), name.size());
            cache.m_size = name.size();
            cache.m_registry = this;
            cache.m_generation = generation;
        }
        else
        {
            cache.m_registry = nullptr;
        }
        return name;
    }

    int ThreadNames::GetThreadsCount() const
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        return static_cast<int>(m_entries.size());
    }

    std::string ThreadNames::OwnInfo() const
    {
        fmt::memory_buffer out;
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        for (const Entry& e : m_entries)
            AppendLine(out, e.id, e.name, std::string());
        return fmt::to_string(out);
    }

    std::string ThreadNames::Info(bool namedOnly) const
    {
        std::unique_ptr<Platform::IProcSnapshot> snapshot = Platform::CreateProcSnapshot();
        if (!snapshot)
        {
            std::vector<Platform::ThreadID> ids;
            {
                std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
                ids.reserve(m_entries.size());
                for (const Entry& e : m_entries)
                    ids.push_back(e.id);
            }
            snapshot = std::make_unique<RegistrySnapshot>(std::move(ids));
        }

        fmt::memory_buffer out;
        const int count = snapshot->ThreadCount();
        for (int i = 0; i < count; ++i)
        {
            const Platform::ThreadID id = snapshot->ThreadAt(i);
            const std::string name = ThreadName(id);
            if (name.empty() && namedOnly)
                continue;
            AppendLine(out, id, name, snapshot->ThreadPriority(id));
        }
        return fmt::to_string(out);
    }

    NotificationHandle AddThreadTracker(const boost::function<void(const ThreadTrackingInfo&)>& fn)
    {
        g_trackingEnabled.store(true, std::memory_order_relaxed);
        return Trackers().CreateHandle(TrackingList::Fn(fn));
    }
}

namespace Platform
{
    std::unique_ptr<IProcSnapshot> CreateProcSnapshot()
    {
        return nullptr;
    }
}
