/*
 * Waits for outside events, either by asking again and again or by taking a named mutex.
 * PollingWaitable::Wait holds the one polling loop and the derived classes supply just the test in
 * Happened(), so timing and breaking work the same way for them. WaitNamedMutex stays outside that
 * loop and hands the interval to the mutex's own lock. The factories turn a refused argument or a
 * failed set-up into an error text beside a null pointer.
 */
#include "Platform/Waitables.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "ESS/Exception.h"
#include "Platform/PlatformServices.h"
#include "Platform/PlatformTime.h"
#include "Platform/Process.h"
#include "Platform/Thread.h"

namespace Platform
{
    dword PollStepMs(const Interval& interval)
    {
        const dword ms = interval.Ms();
        if (ms > 3000)
            return 300;
        // For example, 51 ms gives a step of 17 ms and 3000 ms one of 1000 ms, while 3001 ms drops
        // to 300 ms.
        if (ms < 51)
            return 10;
        return ms / 3;
    }

    // --- PollingWaitable

    bool PollingWaitable::Wait(const Interval& interval)
    {
        const dword step = PollStepMs(interval);
        const dword start = GetSystemTickCount();
        while (true)
        {
            if (m_broken.load(std::memory_order_relaxed))
                return false;
            // Tested before the time, so an event that is already there is seen even with a zero
            // interval.
            if (Happened())
                return true;
            // Unsigned difference: right across the tick count's wrap.
            if (!interval.IsInfinite() && dword(GetSystemTickCount() - start) > interval.Ms())
                return false;
            Pause(step);
        }
    }

    void PollingWaitable::Pause(dword stepMs)
    {
        ThreadSleep(stepMs);
    }

    void PollingWaitable::Break()
    {
        // Nothing sets the flag back, so a later Wait on this object returns false on its first
        // pass.
        m_broken.store(true, std::memory_order_relaxed);
    }

    bool PollingWaitable::BreakIsSupported() const
    {
        return false;
    }

    // --- WaitProc

    WaitProc::WaitProc(std::int64_t pid) : m_pid(pid)
    {
    }

    // Signal 0 delivers nothing and just asks whether the id can be signalled. errno means
    // something only after kill has failed, hence the order of the two tests.
    bool WaitProc::Happened()
    {
        // EPERM: the process exists, it is only not ours to signal.
        return kill(static_cast<pid_t>(m_pid), 0) != 0 && errno == ESRCH;
    }

    // --- WaitParentProc

    WaitParentProc::WaitParentProc(std::int64_t parentPid) : m_parentPid(parentPid)
    {
    }

    bool WaitParentProc::Happened()
    {
        std::int64_t pid = 0;
        // An id that cannot be read ends the wait too, and pid is then not compared.
        return !GetParentPID(pid) || pid != m_parentPid;
    }

    // --- WaitKeyboard

    bool WaitKeyboard::Happened()
    {
        return KeyWasPressed() > 0;
    }

    // --- WaitNamedMutex

    WaitNamedMutex::WaitNamedMutex(const std::string& name)
        : m_checker(true), m_mutex(name, NamedMutexOpen), m_holding(false)
    {
    }

    WaitNamedMutex::~WaitNamedMutex()
    {
        m_checker.Assert();
        if (m_holding)
            m_mutex.unlock();
    }

    bool WaitNamedMutex::Wait(const Interval& interval)
    {
        m_checker.Assert();
        m_holding = m_mutex.lock(interval);
        return m_holding;
    }

    void WaitNamedMutex::Break()
    {
        m_checker.Assert();
        if (!m_holding)
            return;
        // Cleared before the release, so that the destructor cannot release the mutex a second
        // time.
        m_holding = false;
        m_mutex.unlock();
    }

    bool WaitNamedMutex::BreakIsSupported() const
    {
        // Break must run on the thread that would be blocked in Wait, so it cannot cut a lock
        // short.
        return false;
    }

    // --- Factories

    WaitableResult WaitableProcess(long pid)
    {
        // Zero, negative ids (process groups, "every process") and ids that
        // pid_t cannot hold would make kill() test something else.
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
            return {nullptr, L"Invalid PID"};
        return {std::make_unique<WaitProc>(pid), std::wstring()};
    }

    WaitableResult WaitableParentProcess()
    {
        // The id read here is the baseline; a change before the first Wait is noticed on its first
        // pass.
        std::int64_t parent = 0;
        if (!GetParentPID(parent))
            return {nullptr, L"Can't get parent PID"};
        return {std::make_unique<WaitParentProc>(parent), std::wstring()};
    }

    WaitableResult WaitableKeyboard()
    {
        return {std::make_unique<WaitKeyboard>(), std::wstring()};
    }

    WaitableResult WaitableNamedMutex(const std::string& name)
    {
        if (name.empty())
            return {nullptr, L"Name must be not empty"};
        try
        {
            // The constructor opens the mutex and may raise, so it has to run inside the try
            // block.
            return {std::make_unique<WaitNamedMutex>(name), std::wstring()};
        }
        catch (const ESS::Exception& e)
        {
            return {nullptr, e.Message()};
        }
    }

    WaitableResult WaitableThread(void* thread)
    {
        return {nullptr, L"Not implemented"};
    }
}
