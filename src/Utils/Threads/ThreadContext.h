#pragma once

// A copyable handle to a thread that runs functions: a post-to-that-thread
// function (the run function) paired with that thread's id. RunAsync posts;
// RunSync posts and waits, or runs inline when called on the context thread.
//
// Lifetime of posted work: each ThreadContext object has an alive flag of its
// own, shared with every function posted through it. Destroying the object
// clears the flag, so its posted functions that have not run yet are skipped;
// functions posted through a copy (which has its own flag) still run.
//
// Blocking calls from one thread to another register (caller, context thread)
// with a process-wide deadlock detector for the time of the wait. Only direct
// two-thread cycles are detected.
//
// Threads: any thread may use a ThreadContext; the run function must be safe
// to call from any thread. Exceptions thrown by a RunSync function stay on the
// context thread; the caller only learns that the function finished.
//
// Fatal: an empty run function ("runInThreadFn") or function ("fn"); RunSync
// not finished within its time-out ("event->Wait(timeout)"); a blocking call
// that closes a two-thread cycle ("Deadlock detected; <waiting> -> <waited for>")
// or repeats a registered one ("duplicate; ..."); releasing a pair twice ("i >= 0").

#include <atomic>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Thread.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace Utils
{
    class ThreadContext
    {
    public:
        using ThreadID = Platform::Thread::ThreadID;
        // Runs the function on the context thread after the delay in ms (0: as soon as possible).
        using RunFn = boost::function<void(const boost::function<void()>&, int)>;

        // The id is: id when given; else the caller's when isCurrentThread;
        // else learned by running a function on the context thread (blocks).
        ThreadContext(const RunFn& runInThreadFn, bool isCurrentThread, boost::optional<ThreadID> id = boost::none);
        // Same run function and id, a new alive flag of its own.
        ThreadContext(const ThreadContext& other);
        ThreadContext& operator=(const ThreadContext&) = delete;
        ~ThreadContext();

        void RunAsync(const boost::function<void()>& fn, int delayMs) const;
        // timeoutMs: ThreadSyncEvent::c_waitForever waits without limit.
        void RunSync(const boost::function<void()>& fn, Platform::dword timeoutMs) const;
        bool IsCurrent() const;
        // Asks the context thread for its id (a blocking call without time-out).
        ThreadID GetRunThreadId() const;

        // Registers that `waiting` blocks on `waitedFor`; the result unregisters it.
        static boost::function<void()> RegisterBlock(ThreadID waiting, ThreadID waitedFor);

    private:
        void RunSyncImpl(const boost::function<void()>& fn, Platform::dword timeout) const;

        // Cleared by the destructor, read by posted functions on the context thread.
        boost::shared_ptr<std::atomic<bool>> m_alive; // release by the destructor, acquire by posted functions
        RunFn m_runFn;
        boost::optional<ThreadID> m_id;
    };
}
