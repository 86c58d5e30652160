#pragma once

// Platform::Thread: the one thread type of the system, a named thread over a
// Qt thread. A subclass supplies run(); its owner starts the thread, makes
// run() return and then destroys the object (the destructor waits without a
// time limit, so a subclass whose run() uses its own members waits in its own
// destructor). The thread's name is its own name, "/" and its creator's
// registered name; the body registers it in the thread-name registry while
// it runs and gives it to the OS thread (/proc's "comm": its first 15 bytes,
// as much as Linux keeps).
//
// Threads: Start, Wait, IsRunning and SetPriority are for the owner; getID
// may be called from any thread once the body has started.
//
// Fatal: an exception escaping run() ("Halt on unexpected exception at
// location Platform::Thread"); getID() before the body started ("m_id != 0").
//
// Also here: the thread services (sleeps, wall-clock microseconds, the timed
// wait for a Platform::Thread's end).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/ThreadId.h"

namespace Platform
{
    namespace detail
    {
        class ThreadImpl;
        struct FinishedEvent;
    }

    class Thread
    {
    public:
        using ThreadID = Platform::ThreadID;

        // Qt's thread priorities.
        enum Priority
        {
            IdlePriority = 0,
            LowestPriority = 1,
            LowPriority = 2,
            NormalPriority = 3,
            HighPriority = 4,
            HighestPriority = 5,
            TimeCriticalPriority = 6,
            InheritPriority = 7,
        };

        // Not started. stackSize 0 keeps the system default.
        Thread(const std::string& name, unsigned int stackSize);
        virtual ~Thread();

        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;

        void Start(Priority priority = InheritPriority);
        // True when the thread has finished (or never started) within ms.
        bool Wait(unsigned long ms = ~0UL);
        bool IsRunning() const;
        void SetPriority(Priority priority);

        // The full name, fixed at construction.
        const std::string& Name() const { return m_name; }
        ThreadID getID() const;

        static ThreadID GetCurrentThreadID();
        static std::string ThreadIdToStr(ThreadID id);
        // name + "/" + the calling thread's registered name.
        static std::string MakeThreadName(const std::string& name);
        // Empty when the calling thread is not registered.
        static std::string GetCurrentThreadName();

    private:
        friend class detail::ThreadImpl;

        // Run by the inner Qt thread: registers the thread, then runs run() guarded.
        virtual void ThreadBodyInternalImpl();

    protected:
        virtual void run() = 0;

    private:
        // Orders everything the body did before this call (for ThreadSanitizer
        // too: Qt's own wait is invisible to it).
        void SyncWithBody() const;

        const std::string m_name;
        const std::shared_ptr<detail::FinishedEvent> m_finished;
        std::unique_ptr<detail::ThreadImpl> m_impl;
        std::atomic<ThreadID> m_id{nullptr}; // release by the body, acquire by readers
    };

    // Blocks the calling thread; a signal may end the sleep early.
    void ThreadSleep(std::uint32_t ms);
    void ThreadWaitUS(std::int32_t us);
    void ThreadMinimalSleep();

    // Wall-clock time in microseconds since 1970 (not a CPU time).
    std::int64_t GetCurrentThreadTimesMcs();

    // Waits up to ms for the body of the Platform::Thread with this id to end:
    // 0 it ended, 2 the time ran out, 1 the wait is impossible (the caller's own
    // id, or no living Platform::Thread ran with this id).
    int WaitThread(ThreadID id, std::uint32_t ms);
}
