/*
 * Runs one wait on a dedicated thread and posts a callback at its end. The constructor starts the
 * thread, which either blocks once or polls in slices, depending on whether the waitable can be
 * broken. The destructor makes the same choice to end the wait early. Two atomic flags carry its
 * decisions to the thread: m_destroying suppresses the callback, m_stop ends the polling.
 */
#include "Utils/Threads/AsyncPlatformWaitable.h"

#include <atomic>
#include <utility>

#include <boost/core/noncopyable.hpp>

#include "ESS/Assert.h"
#include "Utils/Threads/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        const char* const c_defaultThreadName = "AsyncWaitable";

        class Impl : public IVirtualDestroy, boost::noncopyable
        {
        public:
            Impl(std::unique_ptr<Platform::IBreakingWaitable> waitable, const AsyncWaitableSetup& setup)
                : m_waitable(std::move(waitable)),
                  m_callback(setup.m_callback),
                  m_waitOnDestroy(setup.m_waitOnDestroy),
                  m_pollIntervalMs(setup.m_pollIntervalMs),
                  m_threadName(setup.m_threadName)
            {
                ESS_ASSERT(m_waitable);
                // Started last: the body uses every member above.
                m_thread = CreateThreadRunFn([this]() { ThreadBody(); },
                                             m_threadName.empty() ? std::string(c_defaultThreadName) : m_threadName);
                ESS_ASSERT(m_thread);
            }

            ~Impl() override
            {
                // Before the break: the woken thread must already see it.
                m_destroying.exchange(true, std::memory_order_acq_rel);
                if (!m_waitOnDestroy)
                {
                    // Must mirror the branch in ThreadBody: only the polling loop reads m_stop, so
                    // a thread in the unlimited wait needs Break() to wake early.
                    if (m_waitable->BreakIsSupported())
                        m_waitable->Break();
                    else
                        m_stop.exchange(true, std::memory_order_acq_rel);
                }
                // ThreadBody works on the members through this, so the thread has to end before
                // they are destroyed.
                m_thread.reset();
                // The name, the callback and the waitable go with the members, in that order.
            }

        private:
            void ThreadBody()
            {
                if (m_waitable->BreakIsSupported())
                {
                    m_waitable->Wait(Platform::Interval::Infinite());
                }
                else
                {
                    // m_stop is tested between slices, so with an interval of 100 destruction may
                    // wait about 100 ms; with m_waitOnDestroy it stays false and only the waitable
                    // ends the loop.
                    while (!m_stop.load(std::memory_order_acquire))
                    {
                        if (m_waitable->Wait(Platform::Interval(m_pollIntervalMs)))
                            break;
                    }
                }
                // Also reached after a break or a stop, so what counts here is whether destruction
                // began, not how the wait ended.
                if (!m_destroying.load(std::memory_order_acquire))
                    m_callback.AsyncCall();
            }

            const std::unique_ptr<Platform::IBreakingWaitable> m_waitable;
            const CtRefImpl::CrossThreadRef<boost::function<void()>> m_callback;
            const bool m_waitOnDestroy;
            const std::uint32_t m_pollIntervalMs;
            const std::string m_threadName;
            std::atomic<bool> m_stop{false};       // exchange acq_rel by the destructor, acquire by the waiting thread
            std::atomic<bool> m_destroying{false}; // exchange acq_rel by the destructor, acquire by the waiting thread
            std::unique_ptr<IVirtualDestroy> m_thread;
        };
    }

    std::unique_ptr<IVirtualDestroy> AsyncWaitable(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                   const AsyncWaitableSetup& setup)
    {
        return std::make_unique<Impl>(std::move(waitable), setup);
    }
}
