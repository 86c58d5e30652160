#pragma once

// The process-wide registry of thread names, and thread tracking.
//
// ThreadNames maps thread ids to readable names. Every Platform::Thread
// registers its id while its body runs; the thread that creates the registry
// is registered as "main". The process-wide registry is created once (by the
// deferred-initialisation callback at priority -20 or by the first
// InstancePtr() call) and never destroyed. Any thread may call any method: one
// recursive mutex guards the entries.
//
// Fatal: registering an id twice ("Duplicate thread ID <id>"), unregistering an
// unknown id ("No thread ID <id>"), Instance() before the registry exists ("p != 0").
// The checks halt only after the mutex is released: the fatal path names the
// failing thread through this registry.
//
// CurrentThreadName keeps the calling thread's name in a per-thread cache
// checked against a process-wide generation that every registry bumps on each
// change (construction, Register, Unregister), so a change is seen by the
// next call without the lookup taking the mutex in between.
//
// Thread tracking: AddThreadTracker switches tracking on and subscribes a
// handler; the handler is told of the begin (true) and end (false) of the
// library's life only when it subscribed before the library's tracker object
// was constructed at load time.

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "Platform/Mutex.h"
#include "Platform/ThreadId.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Notification.h"

namespace Utils
{
    class ThreadNames
    {
    public:
        // Registers the calling thread as "main". Besides the process-wide
        // registry, tests build their own.
        ThreadNames();
        ThreadNames(const ThreadNames&) = delete;
        ThreadNames& operator=(const ThreadNames&) = delete;

        // The process-wide registry, created on the first call.
        static ThreadNames* InstancePtr();
        // The process-wide registry; fatal when it was not created yet.
        static ThreadNames& Instance();

        void Register(Platform::ThreadID id, const std::string& name);
        void Unregister(Platform::ThreadID id);

        // Empty text for an id that is not registered.
        std::string ThreadName(Platform::ThreadID id) const;
        // The calling thread's name, from the per-thread cache while no
        // registry has changed since.
        std::string CurrentThreadName() const;
        int GetThreadsCount() const;

        // One line per entry, in registration order: "<id right-aligned in 8>: <name>\n",
        // "<unnamed>" for an empty name. Consistent: taken under one lock.
        std::string OwnInfo() const;
        // The same lines over the platform's thread snapshot (or, when there is
        // none, over a copy of the entries), with " [priority]" when the snapshot
        // gives one. Each name is looked up on its own, so the report may mix states.
        std::string Info(bool namedOnly) const;

    private:
        struct Entry
        {
            Platform::ThreadID id;
            std::string name;
        };

        // Returns m_entries.end() when the id is not registered; the caller holds m_mutex.
        std::vector<Entry>::const_iterator Find(Platform::ThreadID id) const;

        // After every change of m_entries (under m_mutex once the registry is shared).
        static void BumpGeneration();

        mutable Platform::MutexRecursive m_mutex;
        std::vector<Entry> m_entries; // guarded by m_mutex
    };

    struct ThreadTrackingInfo
    {
        explicit ThreadTrackingInfo(bool isBegin) : begin(isBegin) {}

        bool begin; // true when a thread begins, false when it ends
    };

    // Switches thread tracking on and subscribes fn; the subscription lasts as
    // long as the returned handle.
    NotificationHandle AddThreadTracker(const boost::function<void(const ThreadTrackingInfo&)>& fn);
}

namespace Platform
{
    // A snapshot of the process's threads.
    class IProcSnapshot : public Utils::IBasicInterface
    {
    public:
        virtual std::string ThreadPriority(ThreadID id) = 0;
        virtual int ThreadCount() = 0;
        // Throws std::out_of_range outside [0, ThreadCount()).
        virtual ThreadID ThreadAt(int index) = 0;
    };

    // Null when the platform cannot take one, which is always the case on Linux.
    std::unique_ptr<IProcSnapshot> CreateProcSnapshot();
}
