/*
 * Runs a subclass's run() on a QThread and lets other threads wait for its end by id. Starting the
 * inner QThread leads back into the owner's body function, which enters its id in a process-wide
 * map, publishes the id, registers the name and then runs the guarded body. One finished event per
 * object is shared by the object, the map and the waiters, so a waiter may outlast the thread
 * object. The owner's own waits join through Qt and then lock that event's mutex to order memory.
 */
#include "Platform/Thread.h"

#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QThread>

#include "ESS/Assert.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/OsTryCatch.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Threads/Executor.h"
#include "Utils/Threads/ThreadNames.h"

namespace Platform
{
    namespace detail
    {
        // Set when a body ends; WaitThread waits on it. std primitives: the
        // deadline is on the monotonic clock and ThreadSanitizer sees them.
        struct FinishedEvent
        {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false; // guarded by mutex
        };

        class ThreadImpl : public QThread
        {
        public:
            // The owner is still in its initializer list at this point, so the reference is only
            // stored, not used.
            explicit ThreadImpl(Thread& owner) : QThread(nullptr), m_owner(owner) {}

            ~ThreadImpl() override
            {
                // Qt treats destroying a running QThread as fatal, so this joins first; after the
                // wait in ~Thread it returns at once.
                wait();
            }

        protected:
            void run() override
            {
                m_owner.ThreadBodyInternalImpl();
            }

        private:
            Thread& m_owner;
        };
    }

    namespace
    {
        // Start and SetPriority cast a Priority straight to Qt's enumeration, so the values must
        // stay equal; a difference stops the build here.
        static_assert(Thread::IdlePriority == static_cast<int>(QThread::IdlePriority), "");
        static_assert(Thread::LowestPriority == static_cast<int>(QThread::LowestPriority), "");
        static_assert(Thread::LowPriority == static_cast<int>(QThread::LowPriority), "");
        static_assert(Thread::NormalPriority == static_cast<int>(QThread::NormalPriority), "");
        static_assert(Thread::HighPriority == static_cast<int>(QThread::HighPriority), "");
        static_assert(Thread::HighestPriority == static_cast<int>(QThread::HighestPriority), "");
        static_assert(Thread::TimeCriticalPriority == static_cast<int>(QThread::TimeCriticalPriority), "");
        static_assert(Thread::InheritPriority == static_cast<int>(QThread::InheritPriority), "");

        // Ids of the bodies of living Platform::Thread objects. Qt threads are
        // detached, so a timed wait for one cannot join it; it waits on this
        // event instead.
        struct RunningBodies
        {
            std::mutex mutex;
            std::map<ThreadID, std::shared_ptr<detail::FinishedEvent>> events; // guarded by mutex
        };

        RunningBodies& Running()
        {
            // Created on first use and not deleted, so threads that end during static destruction
            // still find a living mutex and map.
            static RunningBodies* const pRunning = new RunningBodies();
            return *pRunning;
        }

        // Linux keeps 15 bytes of a thread's name; a cut never splits a UTF-8
        // character.
        void SetOsThreadName(const std::string& name)
        {
            constexpr std::size_t c_maxOsNameBytes = 15;
            std::size_t length = name.size();
            if (length > c_maxOsNameBytes)
            {
                length = c_maxOsNameBytes;
                // name[length] is the first byte to be dropped. While it is a continuation byte
                // (10xxxxxx), the cut would split a character and moves left: with a two-byte
                // character at bytes 14 and 15, length goes from 15 to 14 and the whole character
                // is left out.
                while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
                    --length;
            }
            // Only the name that tools show is lost when this fails.
            (void)pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
        }

        void SelectSleep(std::int64_t us)
        {
            // select fails with EINVAL on a negative timeout, so a negative span becomes zero.
            if (us < 0)
                us = 0;
            timeval tv{};
            // tv_usec must stay below one million, hence the split: 1500000 becomes 1 s and 500000
            // us.
            tv.tv_sec = static_cast<time_t>(us / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
            select(0, nullptr, nullptr, nullptr, &tv);
        }
    }

    Thread::Thread(const std::string& name, unsigned int stackSize)
        : m_name(MakeThreadName(name)),
          m_finished(std::make_shared<detail::FinishedEvent>()),
          m_impl(std::make_unique<detail::ThreadImpl>(*this))
    {
        if (stackSize != 0)
            m_impl->setStackSize(stackSize);
    }

    Thread::~Thread()
    {
        // The join has to precede m_impl.reset() and the end of the members, because the body uses
        // m_name, m_finished and this object through ThreadImpl's reference.
        m_impl->wait();
        SyncWithBody();
        m_impl.reset();

        // The id may already belong to a newer thread's body.
        const ThreadID id = m_id.load(std::memory_order_acquire);
        // A null id means that no body ever ran, so the map has no entry to remove.
        if (id == nullptr)
            return;
        RunningBodies& running = Running();
        std::lock_guard<std::mutex> lock(running.mutex);
        auto it = running.events.find(id);
        if (it != running.events.end() && it->second == m_finished)
            running.events.erase(it);
    }

    void Thread::Start(Priority priority)
    {
        m_impl->start(static_cast<QThread::Priority>(priority));
    }

    bool Thread::Wait(unsigned long ms)
    {
        // Only a finished wait synchronizes with the body; after a time-out it is still running
        // and has nothing final to show.
        const bool finished = m_impl->wait(ms);
        if (finished)
            SyncWithBody();
        return finished;
    }

    bool Thread::IsRunning() const
    {
        return m_impl->isRunning();
    }

    void Thread::SetPriority(Priority priority)
    {
        m_impl->setPriority(static_cast<QThread::Priority>(priority));
    }

    Thread::ThreadID Thread::getID() const
    {
        // The id is stored by the body itself, which may happen after Start has returned. The
        // abort keeps a null id from reaching a caller.
        const ThreadID id = m_id.load(std::memory_order_acquire);
        if (id == nullptr)
        {
            ESS::DoAssert(L"m_id != 0", ESS_LOCATION, true);
            std::abort();
        }
        return id;
    }

    Thread::ThreadID Thread::GetCurrentThreadID()
    {
        return Platform::GetCurrentThreadID();
    }

    std::string Thread::ThreadIdToStr(ThreadID id)
    {
        return ThreadUtils::ThreadIdToStr(id);
    }

    std::string Thread::MakeThreadName(const std::string& name)
    {
        return ThreadUtils::MakeThreadName(name);
    }

    std::string Thread::GetCurrentThreadName()
    {
        return Utils::ThreadNames::InstancePtr()->CurrentThreadName();
    }

    void Thread::SyncWithBody() const
    {
        // The body sets done under this mutex as it ends, so locking it afterwards makes the
        // body's earlier writes visible here. That holds only after a successful wait on m_impl;
        // the lock protects no work of its own.
        std::lock_guard<std::mutex> lock(m_finished->mutex);
    }

    void Thread::ThreadBodyInternalImpl()
    {
        // QThread has named the OS thread after its class.
        SetOsThreadName(m_name);
        const ThreadID id = Platform::GetCurrentThreadID();
        {
            std::lock_guard<std::mutex> lock(m_finished->mutex);
            // Cleared before the event can be found under the new id, so a second Start does not
            // show waiters the end of the first run.
            m_finished->done = false;
        }
        {
            // Registered before the id is published: whoever learns the id
            // through getID() finds the event.
            RunningBodies& running = Running();
            std::lock_guard<std::mutex> lock(running.mutex);
            // The system may reuse the id of an ended thread whose Thread object still lives.
            // Assignment then replaces the old entry, and the older object's destructor, finding
            // another event there, leaves it alone.
            running.events[id] = m_finished;
        }
        m_id.store(id, std::memory_order_release);

        Utils::ThreadNames& names = *Utils::ThreadNames::InstancePtr();
        names.Register(id, m_name);
        detail::FinishedEvent& finished = *m_finished;
        // The name is unregistered before done is set, so a waiter that sees the end no longer
        // finds this body's name. The reference to the event stays valid because ~Thread joins
        // before it releases m_finished.
        Utils::FuncRAII bodyEnd([&names, id, &finished]() {
            names.Unregister(id);
            std::lock_guard<std::mutex> lock(finished.mutex);
            finished.done = true;
            finished.cv.notify_all();
        });

        auto body = [this]() { run(); };
        Utils::ExecuterWrapper<decltype(body)> executor(body);
        // Exceptions are collected here so that they do not unwind into QThread; an info handed
        // back goes to the halt below.
        std::unique_ptr<Utils::ExceptionInfo> info = OsTryCatch(executor, otcUnlessMaxDiagnostic);
        if (info)
            ESS::HaltOnUnexpected(*info, L"Platform::Thread");
    }

    void ThreadSleep(std::uint32_t ms)
    {
        // Widened before multiplying: 5000000 ms is 5000000000 us, more than 32 bits hold.
        SelectSleep(static_cast<std::int64_t>(ms) * 1000);
    }

    void ThreadWaitUS(std::int32_t us)
    {
        SelectSleep(us);
    }

    void ThreadMinimalSleep()
    {
        SelectSleep(1000);
    }

    std::int64_t GetCurrentThreadTimesMcs()
    {
        timeval tv{};
        // The system clock can be set back between two calls, so a difference of two results may
        // be negative.
        gettimeofday(&tv, nullptr);
        return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }

    int WaitThread(ThreadID id, std::uint32_t ms)
    {
        // A thread waiting for its own body could only run into the time limit.
        if (id == Platform::GetCurrentThreadID())
            return 1;
        // Taken before the map is locked, so time spent waiting for that lock counts against ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);

        std::shared_ptr<detail::FinishedEvent> finished;
        {
            RunningBodies& running = Running();
            std::lock_guard<std::mutex> lock(running.mutex);
            auto it = running.events.find(id);
            if (it == running.events.end())
                return 1;
            // Copied so that the event survives its Thread's destruction, and the map's lock is
            // dropped before the wait so that other bodies can register meanwhile.
            finished = it->second;
        }

        std::unique_lock<std::mutex> lock(finished->mutex);
        // The predicate is tested before sleeping and after each wake-up: a body that has already
        // ended gives 0 at once, even with ms 0, and a spurious wake-up does not count as the end.
        const bool done = finished->cv.wait_until(lock, deadline, [&finished]() { return finished->done; });
        return done ? 0 : 2;
    }
}
