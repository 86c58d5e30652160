#pragma once

// The platform's waitables: a process ending, the parent process changing, a
// key press, a named mutex becoming free. Factories hand them out as owned
// pointers with an error text instead of throwing.
//
// The first three poll: each pass checks the break flag, then the event, then
// the time, then pauses one poll step (PollStepMs). Break cannot cut a pause
// short, so BreakIsSupported() is false and Break takes effect at the next
// pass; callers that must stay responsive wait in short intervals.
//
// Threads: a polling waitable's Wait runs on one thread at a time; Break may
// come from any thread. A WaitNamedMutex belongs to the thread that created it:
// Wait, Break and destruction must run there (fatal "Current()").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "Platform/NamedMutex.h"
#include "Platform/Waitable.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace Platform
{
    // 300 ms above 3000 ms (the infinite interval included), 10 ms below
    // 51 ms, a third of the interval in between.
    dword PollStepMs(const Interval& interval);

    // Base of the polling waitables: Wait calls Happened() once per pass.
    class PollingWaitable : public IBreakingWaitable, boost::noncopyable
    {
    public:
        bool Wait(const Interval& interval) final;
        void Break() final;
        bool BreakIsSupported() const final;

    protected:
        // Called on the waiting thread only.
        virtual bool Happened() = 0;
        // Between passes, on the waiting thread: sleeps the step; a waitable
        // that can see its event coming may return earlier.
        virtual void Pause(dword stepMs);

    private:
        std::atomic<bool> m_broken{false}; // relaxed: a request, it publishes nothing
    };

    // Ends when no process has the id any more. A process this one may not
    // signal still counts as alive. A zombie counts as alive too: the parent
    // of a child must reap it (see IProcExec for our own children).
    class WaitProc : public PollingWaitable
    {
    public:
        explicit WaitProc(std::int64_t pid);

    private:
        bool Happened() override;

        const std::int64_t m_pid;
    };

    // Ends when the parent id changes (the parent ended and this process was
    // adopted) or can no longer be read.
    class WaitParentProc : public PollingWaitable
    {
    public:
        explicit WaitParentProc(std::int64_t parentPid);

    private:
        bool Happened() override;

        const std::int64_t m_parentPid;
    };

    // Ends when a key is waiting on standard input (Platform::KeyWasPressed,
    // which consumes it).
    class WaitKeyboard : public PollingWaitable
    {
    public:
        WaitKeyboard() = default;

    private:
        bool Happened() override;
    };

    // Wait takes the named mutex (opened, not created) within the interval
    // and keeps it; Break and destruction release it when held. Break never
    // posts a mutex this waitable does not hold. Throws as NamedMutexEx does.
    class WaitNamedMutex : public IBreakingWaitable, boost::noncopyable
    {
    public:
        explicit WaitNamedMutex(const std::string& name);
        ~WaitNamedMutex() override;

        bool Wait(const Interval& interval) override;
        void Break() override;
        bool BreakIsSupported() const override;

    private:
        Utils::ThreadContextChecker m_checker;
        NamedMutexEx m_mutex;
        bool m_holding;
    };

    struct WaitableResult
    {
        std::unique_ptr<IBreakingWaitable> waitable; // null on failure
        std::wstring error;                          // empty on success
    };

    // "Invalid PID" for an id that is not a positive process id.
    WaitableResult WaitableProcess(long pid);
    // "Can't get parent PID" when the parent id cannot be read.
    WaitableResult WaitableParentProcess();
    WaitableResult WaitableKeyboard();
    // "Name must be not empty"; a name that cannot be opened gives the
    // NamedMutexEx error's message.
    WaitableResult WaitableNamedMutex(const std::string& name);
    // Always "Not implemented".
    WaitableResult WaitableThread(void* thread);
}
