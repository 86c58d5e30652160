#pragma once

// Shows that a call blocks on what the kernel says rather than on time: a
// thread that announced a call and then sleeps inside one of the given system
// calls (a futex for a lock, a condition or a join) has reached the point it
// waits at. A test that needs a thread held in a call, or a call that must
// not return yet, waits for that instead of giving the thread time. Linux
// only.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport
{
    inline pid_t CurrentTid()
    {
        return static_cast<pid_t>(::syscall(SYS_gettid));
    }

    // True while the thread sleeps in the kernel (state S) inside one of the
    // system calls.
    inline bool SleepsIn(pid_t tid, const std::vector<long>& syscalls)
    {
        const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
        std::string stat;
        std::getline(std::ifstream(dir + "stat"), stat);
        const std::size_t afterName = stat.rfind(')');
        if (afterName == std::string::npos || stat.compare(afterName, 3, ") S") != 0)
            return false;
        // "running" while it runs, else the call's number and arguments.
        std::string call;
        std::ifstream(dir + "syscall") >> call;
        for (const long c : syscalls)
        {
            if (call == std::to_string(c))
                return true;
        }
        return false;
    }

    // True while the thread sleeps in a futex wait without a time limit (its
    // time-out argument null): only a wake-up ends it.
    inline bool SleepsWithoutTimeLimit(pid_t tid)
    {
        if (!SleepsIn(tid, {SYS_futex}))
            return false;
        // The number, then futex(uaddr, op, val, timeout, ...).
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string number, uaddr, op, val, timeout;
        in >> number >> uaddr >> op >> val >> timeout;
        return number == std::to_string(SYS_futex) && timeout == "0x0";
    }

    // Polls cond until it holds (true) or a safety limit passed (false); the
    // limit only turns a hang into a failure.
    inline bool PollUntil(const std::function<bool()>& cond)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond())
        {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until the thread sleeps in one of the system calls (true), or
    // until gone holds or the safety limit passed (false). Only sleeps that
    // began after the thread announced the call count: wait for that first.
    // gone is set once the call has returned: a sleep seen before gone holds
    // was inside the call.
    inline bool WaitUntilSleepsIn(pid_t tid, const std::vector<long>& syscalls = {SYS_futex},
                                  const std::function<bool()>& gone = []() { return false; })
    {
        bool sleeps = false;
        return PollUntil([&]() {
                   sleeps = SleepsIn(tid, syscalls) && !gone();
                   return sleeps || gone();
               }) &&
               sleeps;
    }

    // Runs a call on a thread of its own, which announces it right before it
    // makes it; the destructor waits for the call. A call still blocked after
    // the safety limit (a failed assertion left it held) cannot be joined:
    // the program ends as failed then instead of hanging.
    class BlockingCall
    {
    public:
        explicit BlockingCall(std::function<void()> call, std::vector<long> syscalls = {SYS_futex})
            : m_syscalls(std::move(syscalls)), m_thread([this, call]() {
                  m_tid.store(CurrentTid(), std::memory_order_release);
                  call();
                  m_returned.store(true, std::memory_order_release);
              })
        {
        }

        ~BlockingCall() { Join(); }

        BlockingCall(const BlockingCall&) = delete;
        BlockingCall& operator=(const BlockingCall&) = delete;

        // True once the call sleeps in one of the system calls; false once it
        // has returned, or after the safety limit.
        bool Blocks() const
        {
            pid_t tid = 0;
            return PollUntil([&]() { return (tid = Tid()) != 0; }) &&
                   WaitUntilSleepsIn(tid, m_syscalls, [this]() { return Returned(); });
        }

        bool Returned() const { return m_returned.load(std::memory_order_acquire); }

        // The call's thread; 0 until it has announced the call.
        pid_t Tid() const { return m_tid.load(std::memory_order_acquire); }

        void Join()
        {
            if (!m_thread.joinable())
                return;
            if (!PollUntil([this]() { return Returned(); }))
            {
                static const char c_text[] =
                    "\nBlockingCall: the call has not returned within the safety limit; its thread cannot be "
                    "joined, so the program ends here as failed\n";
                std::fflush(nullptr);
                const ssize_t ignored = ::write(STDERR_FILENO, c_text, sizeof(c_text) - 1);
                (void)ignored;
                std::_Exit(EXIT_FAILURE);
            }
            m_thread.join();
        }

    private:
        const std::vector<long> m_syscalls;
        std::atomic<pid_t> m_tid{0};          // release by the call's thread, acquire by Blocks
        std::atomic<bool> m_returned{false}; // release by the call's thread, acquire by the test
        std::thread m_thread;                 // last: its body reads the members above
    };

    // For a call the test's own thread must make (to an object bound to it):
    // runs an action on a thread of its own once the calling thread, after
    // Announce(), sleeps in one of the system calls. The action runs after the
    // safety limit too, so that a call that does not block still ends.
    class WhenBlocked
    {
    public:
        explicit WhenBlocked(std::function<void()> action, std::vector<long> syscalls = {SYS_futex})
            : m_caller(CurrentTid()), m_syscalls(std::move(syscalls)), m_thread([this, action]() {
                  m_sawBlocked = PollUntil([this]() { return m_announced.load(std::memory_order_acquire); }) &&
                                 WaitUntilSleepsIn(m_caller, m_syscalls,
                                                   [this]() { return m_returned.load(std::memory_order_acquire); });
                  action();
              })
        {
        }

        ~WhenBlocked() { Join(); }

        WhenBlocked(const WhenBlocked&) = delete;
        WhenBlocked& operator=(const WhenBlocked&) = delete;

        // Right before the call.
        void Announce() { m_announced.store(true, std::memory_order_release); }

        // After the call: waits for the action; true when the caller was seen
        // asleep in the call before it.
        bool Join()
        {
            m_returned.store(true, std::memory_order_release);
            if (m_thread.joinable())
                m_thread.join();
            return m_sawBlocked;
        }

    private:
        const pid_t m_caller;
        const std::vector<long> m_syscalls;
        std::atomic<bool> m_announced{false}; // release by the caller, acquire by the action's thread
        std::atomic<bool> m_returned{false};  // the same
        bool m_sawBlocked = false;            // the action's thread until joined
        std::thread m_thread;                 // last: its body reads the members above
    };
}
