#include "Utils/Threads/ThreadSyncEvent.h"

#include <chrono>
#include <mutex>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        boost::optional<Platform::Thread::ThreadID> CreatorIdIf(bool bindToCreator)
        {
            if (!bindToCreator)
                return boost::none;
            return Platform::Thread::GetCurrentThreadID();
        }
    }

    ThreadSyncEvent::ThreadSyncEvent(bool bindToCreator) : m_waitThreadID(CreatorIdIf(bindToCreator))
    {
    }

    ThreadSyncEvent::~ThreadSyncEvent()
    {
        ESS_ASSERT(m_readyDone.Get());
    }

    bool ThreadSyncEvent::Wait(Platform::dword timeoutMs)
    {
        if (m_waitThreadID)
            ESS_ASSERT(Platform::Thread::GetCurrentThreadID() == m_waitThreadID.get());

        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = false;
        // A signaller that came first is blocked on the hold; let it in.
        m_condition.notify_all();

        const auto signalled = [this]() { return m_signalled; };
        if (timeoutMs == c_waitForever)
        {
            m_condition.wait(lock, signalled);
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        return m_condition.wait_until(lock, deadline, signalled);
    }

    void ThreadSyncEvent::Ready()
    {
        if (m_waitThreadID)
            ESS_ASSERT(Platform::Thread::GetCurrentThreadID() != m_waitThreadID.get());

        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [this]() { return !m_held; });
            m_signalled = true;
            // Recorded before the unlock: the waiter may destroy the event as
            // soon as it has the mutex back.
            m_readyDone.AtomicStore(1, std::memory_order_release);
            m_condition.notify_all();
        }
    }

    void ThreadSyncEvent::Ready(const boost::shared_ptr<ThreadSyncEvent>& event)
    {
        ESS_ASSERT(event);
        // A copy: the caller's pointer may be the one the waiter resets.
        const boost::shared_ptr<ThreadSyncEvent> keep = event;
        keep->Ready();
    }
}
