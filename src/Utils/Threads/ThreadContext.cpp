/*
 * Posts functions to another thread through a caller-supplied run function and builds blocking
 * calls on top of that. A blocking call registers who waits for whom, posts a wrapper around the
 * function and sleeps on an event that the wrapper signals. The wrapper runs only while the
 * context object's alive flag is still set. The list of waiting pairs is shared by the whole
 * process, so calls made through different context objects are checked against each other.
 */
#include "Utils/Threads/ThreadContext.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/Threads/ThreadNames.h"

namespace Utils
{
    namespace
    {
        using ThreadID = ThreadContext::ThreadID;

        class DeadlockDetector
        {
        public:
            // Refuses a pair that is already present in either direction. With (A, B) registered,
            // B blocking on A looks up the reverse of (B, A), finds it and fails. A ring such as
            // (A, B), (B, C), (C, A) passes, because no pair in it is the reverse of another.
            boost::function<void()> Register(ThreadID waiting, ThreadID waitedFor)
            {
                const Pair pair(waiting, waitedFor);
                const char* failure = nullptr;
                {
                    // Both lookups and the insertion share one lock, so of two threads that block
                    // on each other at the same moment, the second must see the first one's pair.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (Find(pair) >= 0)
                        failure = "duplicate";
                    else if (Find(Pair(waitedFor, waiting)) >= 0)
                        failure = "Deadlock detected";
                    else
                        m_pairs.push_back(pair);
                }
                if (failure != nullptr)
                    Fail(failure, pair);
                return [this, pair]() { Release(pair); };
            }

        private:
            // (waiting thread, thread waited for)
            using Pair = std::pair<ThreadID, ThreadID>;

            // Matches the pair by value and not by the calling thread, since RunSyncImpl has it
            // called on the context thread, not on the thread that registered.
            void Release(const Pair& pair)
            {
                // Declared outside the locked block so that the check below halts with m_mutex
                // already released.
                int i = -1;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    i = Find(pair);
                    if (i >= 0)
                        m_pairs.erase(m_pairs.begin() + i);
                }
                ESS_ASSERT(i >= 0);
            }

            // Index of the pair or -1; the caller holds m_mutex.
            int Find(const Pair& pair) const
            {
                for (std::size_t i = 0; i < m_pairs.size(); ++i)
                {
                    if (m_pairs[i] == pair)
                        return static_cast<int>(i);
                }
                return -1;
            }

            // Gives "name (id)" for a named thread and the bare id otherwise.
            static std::string Describe(ThreadID id)
            {
                const std::string idText = Platform::Thread::ThreadIdToStr(id);
                const std::string name = ThreadNames::InstancePtr()->ThreadName(id);
                return name.empty() ? idText : name + " (" + idText + ")";
            }

            // Called without m_mutex: the fatal path may run hooks that make
            // blocking calls of their own, and those register here.
            [[noreturn]] static void Fail(const char* reason, const Pair& pair)
            {
                ESS_HALT(std::string(reason) + "; " + Describe(pair.first) + " -> " + Describe(pair.second));
            }

            Platform::Mutex m_mutex;
            std::vector<Pair> m_pairs; // guarded by m_mutex, in registration order
        };

        // Never destroyed: blocking calls may still run while the process exits.
        DeadlockDetector& Detector()
        {
            static DeadlockDetector* const pDetector = new DeadlockDetector();
            return *pDetector;
        }
    }

    // The last branch posts and waits, so on the context thread itself pass an id or
    // isCurrentThread instead. The run function is checked first because that branch already calls
    // it.
    ThreadContext::ThreadContext(const RunFn& runInThreadFn, bool isCurrentThread, boost::optional<ThreadID> id)
        : m_alive(boost::make_shared<std::atomic<bool>>(true)), m_runFn(runInThreadFn)
    {
        ESS_ASSERT(runInThreadFn);
        if (id)
            m_id = id;
        else if (isCurrentThread)
            m_id = Platform::Thread::GetCurrentThreadID();
        else
            m_id = GetRunThreadId();
    }

    // Copying the id spares a new round trip to the context thread, so a copy does not block.
    ThreadContext::ThreadContext(const ThreadContext& other)
        : m_alive(boost::make_shared<std::atomic<bool>>(true)), m_runFn(other.m_runFn), m_id(other.m_id)
    {
    }

    ThreadContext::~ThreadContext()
    {
        // This does not wait: a posted function that has already passed its flag check keeps
        // running after the destructor returns.
        m_alive->store(false, std::memory_order_release);
    }

    void ThreadContext::RunAsync(const boost::function<void()>& fn, int delayMs) const
    {
        ESS_ASSERT(fn);
        // The posted function shares the flag itself and captures no pointer to this object, so it
        // can still read the flag after the object is gone.
        const boost::shared_ptr<std::atomic<bool>> alive = m_alive;
        m_runFn(
            [alive, fn]()
            {
                if (alive->load(std::memory_order_acquire))
                    fn();
            },
            delayMs);
    }

    void ThreadContext::RunSync(const boost::function<void()>& fn, Platform::dword timeoutMs) const
    {
        ESS_ASSERT(fn);
        // Inline on the own thread: a posted call would wait for itself.
        if (IsCurrent())
        {
            fn();
            return;
        }
        RunSyncImpl(fn, timeoutMs);
    }

    bool ThreadContext::IsCurrent() const
    {
        // An id must be known here, which is why GetRunThreadId bypasses RunSync while the
        // constructor is still finding it.
        ESS_ASSERT(m_id);
        return Platform::Thread::GetCurrentThreadID() == m_id.get();
    }

    ThreadContext::ThreadID ThreadContext::GetRunThreadId() const
    {
        // Capturing this local by reference relies on the unlimited wait: the function cannot
        // return before the posted code has written to it.
        ThreadID result = nullptr;
        // Written on the context thread before the event is signalled, read after the wait.
        const boost::function<void()> fn = [&result]() { result = Platform::Thread::GetCurrentThreadID(); };
        if (m_id)
            RunSync(fn, ThreadSyncEvent::c_waitForever);
        else
            RunSyncImpl(fn, ThreadSyncEvent::c_waitForever); // the constructor learns the id
        return result;
    }

    boost::function<void()> ThreadContext::RegisterBlock(ThreadID waiting, ThreadID waitedFor)
    {
        return Detector().Register(waiting, waitedFor);
    }

    void ThreadContext::RunSyncImpl(const boost::function<void()>& fn, Platform::dword timeout) const
    {
        ESS_ASSERT(fn);

        boost::function<void()> release;
        // Without an id there is no pair to register, so the constructor's own query goes
        // unchecked and release stays empty.
        if (m_id)
            release = RegisterBlock(Platform::Thread::GetCurrentThreadID(), m_id.get());

        const boost::shared_ptr<ThreadSyncEvent> event = boost::make_shared<ThreadSyncEvent>(true);
        // Everything is captured by value, so the wrapper does not depend on this stack frame.
        RunAsync(
            [fn, event, release]()
            {
                const auto finish = [&event, &release]()
                {
                    // The pair must go before the signal. Otherwise the woken caller could start
                    // its next blocking call to the same thread while the old pair is still
                    // listed, and fail as a duplicate.
                    if (release)
                        release();
                    ThreadSyncEvent::Ready(event);
                };
                try
                {
                    fn();
                }
                catch (...)
                {
                    // The caller is released; the exception stays on this thread.
                    finish();
                    throw;
                }
                finish();
            },
            0);

        ESS_ASSERT(event->Wait(timeout));
    }
}
