#pragma once

// TimerThread: the one process-wide thread that drives the message timers of
// every message thread. It keeps the running timers in one list ordered by
// remaining wait, sleeps until the head is due and fires a timer by letting it
// post a clone of its event to its owner's thread. It also reports a step of
// the wall clock backwards (a changed date) to the profile's callback and
// carries a freeze watchdog for message threads (off: GetMaxMessageTimeMs()
// is 0).
//
// Due checks use the monotonic tick (Platform::GetSystemTickCount, modulo
// 2^32, unsigned arithmetic): a step of the wall clock neither fires a timer
// early nor delays it. The date change is detected apart from the timers, by
// comparing the wall clock's progress with the monotonic clock's.
//
// Ownership: shared by counting. Every message thread holds one
// TimerThreadUser (its ITimerThreadLink); the first user creates and starts
// the timer thread, the last one stops and deletes it.
//
// Locks: one process-wide std::mutex guards the list, every listed timer's
// running state, the users, the instance, the use count and the profile. The
// loop holds it while it fires, and firing posts into message-thread queues:
// it is taken before a message thread's queue mutex, never after. Timer
// operations must not be called with a queue mutex held. The date-change
// callback, the watchdog's reports and every fatal report made under the lock
// run without it: their hooks may start or stop timers.
//
// Threads: TimerStart, TimerStop, RemoveTimersFor and ThreadStopped from
// message threads; users are made and released on the threads that make and
// destroy message threads.
//
// Fatal: "pUser != 0", "i == g_users.end()", "g_useCount > 0",
// "i != g_users.end()", "g_pInstance != 0", "!m_list.empty()", timers left
// at exit ("Timer list not empty on exit:\n" and one line per timer), a frozen
// thread ("Watchdog for thread!! " and the message's type; a hook may suppress
// it by throwing SuppressWatchdogException).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/Thread.h"
#include "Platform/Types.h"
#include "Utils/Base/MethodBindArg.h"
#include "Utils/Threads/AtomicInt.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    class IMsgTimer;
    class TimerThreadUser;

    int GetMaxMessageTimeMs();
    // The default date-change callback: does nothing.
    void OnDateChange(std::string text);
    // A callback bound to OnDateChange.
    Utils::MethodBindArg<std::string> DefaultDateChangeCallback();

    struct TimerThreadProfile
    {
        // How far the wall clock must fall behind the monotonic clock between
        // two passes to count as a date change; 0 or below: no detection.
        int m_dateChangeThresholdMs = 5000;
        // Called on a date change unless left unbound.
        Utils::MethodBindArg<std::string> m_onDateChange = DefaultDateChangeCallback();
    };

    // One reading of both clocks.
    struct TimerClockSample
    {
        Platform::dword m_tick = 0;  // monotonic ms modulo 2^32
        Platform::dword m_wallMs = 0; // wall-clock ms of the epoch modulo 2^32

        static TimerClockSample Now();

        // The wall clock Now() reads; null restores the system's. Lets a test
        // step the date without stepping the system's clock.
        using WallClockFn = Platform::dword (*)();
        static void SetWallClock(WallClockFn fn);
    };

    class TimerThread : public Platform::Thread, public ITimerManager
    {
    public:
        class SuppressWatchdogException : public ESS::HookRethrow
        {
        public:
            using ESS::HookRethrow::HookRethrow;
        };

        // Made by the first user, under the process-wide lock; starts itself.
        TimerThread();
        ~TimerThread() override;

        void TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated) override;
        void TimerStop(IMsgTimer* timer) override;
        // Platform::GetSystemTickCount.
        Platform::dword Now() override;

        void RemoveTimersFor(MsgObjectBase* obj);
        int ThreadStopped(MsgThread& thread);

        void SetProfile(const TimerThreadProfile& profile);
        static TimerThreadProfile GetDefaultProfile();
        void UpdateProfile(boost::optional<TimerThreadProfile>& holder);

        void Break();
        void BreakAndWait();
        // For a caller that already holds the process-wide lock.
        void StopTimer(IMsgTimer* timer);

        // True (after calling the callback, when bound) when the wall clock fell behind
        // the monotonic clock by more than the threshold between the samples.
        static bool DetectDateChanged(const TimerThreadProfile& profile, const TimerClockSample& prev,
                                      const TimerClockSample& now);

    protected:
        void run() override;

    private:
        void ThreadBodyLoop();
        Platform::dword ProcessTimersList(Platform::dword now, bool force);
        void RemoveTimers(int n);
        void AddTimerToList(IMsgTimer* timer);
        bool RemoveFromList(IMsgTimer* timer);
        // Collects the freeze reports in m_watchdogReports; the loop makes
        // them after releasing the lock.
        Platform::dword ProcessWatchdog(Platform::dword now, bool dateChanged);
        void WatchdogForThread(const std::string& text);
        void RequestBreak();

        TimerThreadProfile m_profile;    // guarded by g_mutex
        Utils::AtomicInt m_profileChanged; // written under g_mutex; relaxed
        std::list<IMsgTimer*> m_list;    // guarded by g_mutex; head is due first
        std::atomic<bool> m_break{false}; // written under g_mutex (relaxed): the lock orders it
        Platform::dword m_lastWatchdogTick; // the timer thread only
        std::vector<std::string> m_watchdogReports; // the timer thread only
    };

    // A message thread's registration with the timer thread.
    class TimerThreadUser : public ITimerThreadLink
    {
    public:
        // Registers; the first user creates the timer thread.
        TimerThreadUser(MsgThreadActivity& activity, int maxMsgTimeMs);
        // Releases; the last user stops and deletes the timer thread.
        ~TimerThreadUser() override;

        TimerThreadUser(const TimerThreadUser&) = delete;
        TimerThreadUser& operator=(const TimerThreadUser&) = delete;

        ITimerManager* Manager() override;
        void RemoveTimersFor(MsgObjectBase* obj) override;
        int ThreadStopped(MsgThread& thread) override;

        // Timer thread, under g_mutex.
        bool MsgFreeze(Platform::dword now, std::string& text);
        void RestartWatch(Platform::dword now);

    private:
        MsgThreadActivity& m_activity; // the counter and current message; outlives this user
        int m_lastCounter = 0;             // guarded by g_mutex
        Platform::dword m_lastChangeTick = 0; // guarded by g_mutex
        int m_maxMsgTimeMs;                // guarded by g_mutex
        TimerThread* m_pTimerThread = nullptr;
    };

    // The services installed by default: the timer thread and message timers;
    // no task pool.
    IMsgThreadServices& TimerThreadServices();

    namespace detail
    {
        // Releases the timer thread's lock when the calling thread holds it.
        // A fatal report made under that lock calls it first: the hooks the
        // report runs (crash hooks, exit handles, a watchdog hook) may start or
        // stop timers, and the lock is not recursive. After it the caller
        // touches nothing the lock guards.
        void ReleaseTimerLockForFatal();
    }
}

// ESS_ASSERT and ESS_HALT for code that may run under the timer thread's lock:
// the condition and the text are evaluated under it, the report runs without it.
#define ICORE_TIMER_ASSERT_TEXT(cond, wideText)                                            \
    do                                                                                     \
    {                                                                                      \
        if (!(cond))                                                                       \
        {                                                                                  \
            ::iCore::detail::ReleaseTimerLockForFatal();                                   \
            ::ESS::DoAssert(wideText, ESS_LOCATION, true);                                 \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

#define ICORE_TIMER_ASSERT(cond) ICORE_TIMER_ASSERT_TEXT(cond, ::ESS::ToWide(#cond))

#define ICORE_TIMER_HALT(narrowMessage)                                                    \
    do                                                                                     \
    {                                                                                      \
        const std::wstring icoreTimerHaltText = ::ESS::ToWide(narrowMessage);              \
        ::iCore::detail::ReleaseTimerLockForFatal();                                       \
        ::ESS::DoAssert(icoreTimerHaltText, ESS_LOCATION, true);                           \
        std::abort();                                                                      \
    } while (false)
