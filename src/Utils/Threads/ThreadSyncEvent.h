#pragma once

// A one-shot event: one thread waits on it with a time-out, another signals it.
//
// A signal is never lost. The event is born held, as if its creator had locked
// it, and only the first Wait() releases that hold; Ready() blocks until then.
// So a signal given before the wait blocks the signaller until the waiter
// waits, and the wait that follows returns true. The hold is a flag under the
// event's own mutex rather than a mutex kept locked across calls, because the
// creator and the waiter may be different threads.
//
// Ownership: usually shared through boost::shared_ptr by the waiter and the
// signaller. The signaller then uses the static Ready(), which keeps the event
// alive until the signal is recorded, so the waiter may drop its reference as
// soon as Wait() returns. An event owned by the waiter alone (on its stack) may
// be destroyed as soon as Wait() returned true: Ready() touches nothing of it
// after the signal is recorded but the mutex it releases.
//
// Threads: Wait() once, on the waiting thread (the creator when the event is
// bound to it); Ready() on any other thread.
//
// Fatal: waiting on a bound event from another thread; signalling a bound event
// from its own waiting thread; destroying an event that was never signalled;
// the static Ready() with an empty pointer.

#include <condition_variable>
#include <cstdint>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Platform/Types.h"
#include "Utils/Threads/AtomicInt.h"

namespace Utils
{
    class ThreadSyncEvent : boost::noncopyable
    {
    public:
        // A time-out that waits without limit.
        static constexpr Platform::dword c_waitForever = 0xFFFFFFFF;

        // With bindToCreator only the creating thread may wait.
        explicit ThreadSyncEvent(bool bindToCreator);
        ~ThreadSyncEvent();

        // Waits up to timeoutMs (c_waitForever: without limit) for Ready();
        // true when signalled, false on time-out. Releases the creator's hold.
        bool Wait(Platform::dword timeoutMs);

        // Returns once the waiter has entered Wait() (or left it on time-out).
        void Ready();

        // Ready() with an extra reference held until the signal is recorded.
        static void Ready(const boost::shared_ptr<ThreadSyncEvent>& event);

    private:
        Platform::Mutex m_mutex;
        std::condition_variable m_condition; // bound to m_mutex
        bool m_held = true;                  // guarded by m_mutex: the creator's hold, released by Wait()
        bool m_signalled = false;            // guarded by m_mutex
        const boost::optional<Platform::Thread::ThreadID> m_waitThreadID;
        // 0 until signalled, then 1; set under m_mutex with release, so a waiter
        // that saw the signal may destroy the event at once.
        Utils::AtomicInt m_readyDone;
    };
}
