#include "iCore/TimerThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/PlatformTime.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"
#include "iCore/ThreadPool.h"

namespace iCore
{
    namespace
    {
        const Platform::dword c_waitForever = 0xFFFFFFFF;
        const Platform::dword c_watchdogPeriodMs = 1000;

        Platform::Mutex g_mutex;                    // guards everything below and the timers' running state
        std::condition_variable g_waitCondition;    // with g_mutex; notify_all: an ending and a new timer thread may overlap
        std::vector<TimerThreadUser*> g_users;      // guarded by g_mutex; in registration order
        TimerThread* g_pInstance = nullptr;         // guarded by g_mutex
        int g_useCount = 0;                         // guarded by g_mutex

        // The calling thread's hold of g_mutex, when it has one; a fatal report
        // releases it through ReleaseTimerLockForFatal.
        thread_local std::unique_lock<std::mutex>* t_pHeldLock = nullptr;

        // Holds g_mutex, known to the calling thread as its hold.
        class TimerLock
        {
        public:
            TimerLock() : m_lock(g_mutex), m_pOuter(t_pHeldLock) { t_pHeldLock = &m_lock; }
            ~TimerLock() { t_pHeldLock = m_pOuter; }
            TimerLock(const TimerLock&) = delete;
            TimerLock& operator=(const TimerLock&) = delete;

            void Unlock() { m_lock.unlock(); }
            void Lock() { m_lock.lock(); }
            std::unique_lock<std::mutex>& Get() { return m_lock; }

        private:
            std::unique_lock<std::mutex> m_lock;
            std::unique_lock<std::mutex>* m_pOuter; // a hold released by a fatal report, or null
        };

        TimerThread* GetTimerThread(TimerThreadUser* pUser)
        {
            TimerLock lock;
            if (g_pInstance == nullptr)
                g_pInstance = new TimerThread();
            ++g_useCount;
            ICORE_TIMER_ASSERT(pUser != 0);
            auto i = std::find(g_users.begin(), g_users.end(), pUser);
            ICORE_TIMER_ASSERT(i == g_users.end());
            g_users.push_back(pUser);
            return g_pInstance;
        }

        void FreeTimerThread(TimerThreadUser* pUser)
        {
            TimerThread* pThread = nullptr;
            {
                TimerLock lock;
                ICORE_TIMER_ASSERT(g_useCount > 0);
                --g_useCount;
                auto i = std::find(g_users.begin(), g_users.end(), pUser);
                ICORE_TIMER_ASSERT(i != g_users.end());
                g_users.erase(i);
                if (g_useCount > 0)
                    return;
                ICORE_TIMER_ASSERT(g_pInstance != 0);
                pThread = g_pInstance;
                g_pInstance = nullptr;
            }
            // Outside the lock: the loop needs it to see the break and leave.
            delete pThread;
        }

        Platform::dword WallClockMs()
        {
            const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
            return static_cast<Platform::dword>(static_cast<std::uint64_t>(ms));
        }

        // Read by every pass of the loop; acquire/release: a replacement is
        // set up before it is published.
        std::atomic<TimerClockSample::WallClockFn> g_wallClock{&WallClockMs};

        // A delayed-call timer of a message object. Its timer belongs to a
        // proxy object, not to the owner: the owner's delay timers go only in
        // ~MsgObject, after the derived destructors have changed the owner's
        // vptr, and a firing must never touch an object in that state. The
        // proxy is the most derived object and stops its timer first.
        class DelayTimerImpl final : public IDelayTimer, public MsgObject
        {
        public:
            explicit DelayTimerImpl(MsgObject& owner)
                : MsgObject(owner.getMsgThread(), OwnedByCreator), m_owner(owner), m_timer(this, &DelayTimerImpl::OnTimer)
            {
            }

            void Start(int intervalMs, bool repeated) override
            {
                // A negative interval is refused by the timer's range check.
                m_timer.Start(static_cast<Platform::dword>(intervalMs), repeated);
            }

            IMsgTimer* Timer() override { return &m_timer; }

            void OnTimer(MsgTimerT<int>*) { m_owner.DelayTimer(&m_timer); }

        private:
            MsgObject& m_owner;
            MsgTimerT<int> m_timer;
        };

        class Services : public IMsgThreadServices
        {
        public:
            std::unique_ptr<ITimerThreadLink> AttachTimerThread(MsgThreadActivity& activity) override
            {
                return std::unique_ptr<ITimerThreadLink>(new TimerThreadUser(activity, GetMaxMessageTimeMs()));
            }

            std::unique_ptr<IDelayTimer> CreateDelayTimer(MsgObject& owner) override
            {
                return std::unique_ptr<IDelayTimer>(new DelayTimerImpl(owner));
            }

            std::unique_ptr<IMsgTaskPool> CreateTaskPool(MsgThread&, int maxWorkers,
                                                         Platform::Thread::Priority priority) override
            {
                return std::unique_ptr<IMsgTaskPool>(new ThreadPool(maxWorkers, priority));
            }
        };
    }

    void detail::ReleaseTimerLockForFatal()
    {
        if (t_pHeldLock != nullptr && t_pHeldLock->owns_lock())
            t_pHeldLock->unlock();
    }

    int GetMaxMessageTimeMs()
    {
        return 0;
    }

    void OnDateChange(std::string)
    {
    }

    IMsgThreadServices& TimerThreadServices()
    {
        static Services services; // never destroyed while message threads exist: it has no state
        return services;
    }

    TimerClockSample TimerClockSample::Now()
    {
        TimerClockSample sample;
        sample.m_tick = Platform::GetSystemTickCount();
        sample.m_wallMs = g_wallClock.load(std::memory_order_acquire)();
        return sample;
    }

    void TimerClockSample::SetWallClock(WallClockFn fn)
    {
        g_wallClock.store(fn != nullptr ? fn : &WallClockMs, std::memory_order_release);
    }

    // ---------------------------------------------------------------- user

    TimerThreadUser::TimerThreadUser(MsgThreadActivity& activity, int maxMsgTimeMs)
        : m_activity(activity), m_maxMsgTimeMs(maxMsgTimeMs)
    {
        // Without a limit the loop keeps no bookkeeping at all.
        if (maxMsgTimeMs > 0)
            m_activity.SetWatched();
        m_activity.m_msgCounter.AtomicStore(0, std::memory_order_relaxed);
        m_pTimerThread = GetTimerThread(this);
        m_activity.m_msgCounter.AtomicStore(0, std::memory_order_relaxed);
    }

    TimerThreadUser::~TimerThreadUser()
    {
        FreeTimerThread(this);
    }

    ITimerManager* TimerThreadUser::Manager()
    {
        return m_pTimerThread;
    }

    void TimerThreadUser::RemoveTimersFor(MsgObjectBase* obj)
    {
        m_pTimerThread->RemoveTimersFor(obj);
    }

    int TimerThreadUser::ThreadStopped(MsgThread& thread)
    {
        return m_pTimerThread->ThreadStopped(thread);
    }

    bool TimerThreadUser::MsgFreeze(Platform::dword now, std::string& text)
    {
        if (m_maxMsgTimeMs <= 0)
            return false;
        const int c = m_activity.m_msgCounter.AtomicLoad(std::memory_order_relaxed);
        if (c == 0)
        {
            m_lastCounter = 0;
            return false;
        }
        if (c != m_lastCounter)
        {
            m_lastCounter = c;
            m_lastChangeTick = now;
            return false;
        }
        if (static_cast<std::int32_t>(now - m_lastChangeTick) <= m_maxMsgTimeMs)
            return false;
        m_maxMsgTimeMs = -1;
        // The activity's reader handshake keeps the message alive while named.
        text = m_activity.CurrentMsgTypeName();
        return true;
    }

    void TimerThreadUser::RestartWatch(Platform::dword now)
    {
        m_lastCounter = 0;
        m_lastChangeTick = now;
    }

    // ---------------------------------------------------------------- thread

    TimerThread::TimerThread()
        : Platform::Thread("iCore::TimerThread", 0),
          m_profile(GetDefaultProfile()),
          m_lastWatchdogTick(Platform::GetSystemTickCount())
    {
        Start(HighPriority);
    }

    TimerThread::~TimerThread()
    {
        RequestBreak();
        Platform::Thread::Wait();
        // The timers belong to their owners; only the list goes.
        TimerLock lock;
        m_list.clear();
    }

    Utils::MethodBindArg<std::string> DefaultDateChangeCallback()
    {
        return Utils::MethodBindArg<std::string>(
            std::make_shared<Utils::MethodBindArg<std::string>::CallFreeFn>(&OnDateChange));
    }

    TimerThreadProfile TimerThread::GetDefaultProfile()
    {
        return TimerThreadProfile();
    }

    void TimerThread::run()
    {
        SetPriority(HighestPriority);
        ThreadBodyLoop();

        TimerLock lock;
        if (!m_list.empty())
        {
            std::string text = "Timer list not empty on exit:\n";
            for (IMsgTimer* p : m_list)
                text += p->DebugInfo() + "\n";
            ICORE_TIMER_HALT(text);
        }
    }

    void TimerThread::ThreadBodyLoop()
    {
        boost::optional<TimerThreadProfile> profile;
        TimerClockSample prev = TimerClockSample::Now();
        TimerLock lock;
        while (!m_break.load(std::memory_order_relaxed))
        {
            // Sampled with the profile under the lock: a profile set before a
            // step of the clock judges that step.
            UpdateProfile(profile);
            const TimerClockSample now = TimerClockSample::Now();
            // Without the lock: the date-change callback may start or stop
            // timers. Waiting starters and stoppers get in here too; what they
            // start starts after now.m_tick and is not due against it.
            lock.Unlock();
            const bool dateChanged = DetectDateChanged(*profile, prev, now);
            prev = now;
            lock.Lock();
            if (m_break.load(std::memory_order_relaxed))
                break;
            // Not forced on a date change: due checks run on the monotonic
            // tick, which a step of the wall clock does not move.
            ProcessTimersList(now.m_tick, false);
            // A fresh tick: restarted timers started after now.m_tick.
            Platform::dword wait = m_list.empty() ? c_waitForever
                                                  : m_list.front()->GetWaitTime(Platform::GetSystemTickCount());
            wait = std::min(wait, ProcessWatchdog(now.m_tick, dateChanged));
            if (!m_watchdogReports.empty())
            {
                // Without the lock: the report's hooks may start or stop timers.
                lock.Unlock();
                for (const std::string& text : m_watchdogReports)
                    WatchdogForThread(text);
                m_watchdogReports.clear();
                lock.Lock();
                continue; // time has passed: a fresh pass
            }
            g_waitCondition.wait_until(lock.Get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
        }
    }

    Platform::dword TimerThread::ProcessTimersList(Platform::dword now, bool force)
    {
        int count = 0;
        for (IMsgTimer* p : m_list)
        {
            if (!p->Process(now, force))
                break;
            ++count;
        }
        if (count > 0)
            RemoveTimers(count);
        return m_list.empty() ? c_waitForever : m_list.front()->GetWaitTime(now);
    }

    void TimerThread::RemoveTimers(int n)
    {
        std::list<IMsgTimer*> taken;
        for (int i = 0; i < n; ++i)
        {
            ICORE_TIMER_ASSERT(!m_list.empty());
            taken.splice(taken.end(), m_list, m_list.begin());
        }
        const Platform::dword t = Platform::GetSystemTickCount();
        for (IMsgTimer* p : taken)
        {
            // A repeating timer runs again from the tick after its firing.
            if (p->TryRestart(t))
                AddTimerToList(p);
        }
    }

    void TimerThread::AddTimerToList(IMsgTimer* timer)
    {
        const Platform::dword t = Platform::GetSystemTickCount();
        const Platform::dword w = timer->GetWaitTime(t);
        auto i = m_list.begin();
        while (i != m_list.end() && (*i)->GetWaitTime(t) < w)
            ++i;
        m_list.insert(i, timer);
    }

    bool TimerThread::RemoveFromList(IMsgTimer* timer)
    {
        auto i = std::find(m_list.begin(), m_list.end(), timer);
        if (i == m_list.end())
            return false;
        timer->SafeStop();
        m_list.erase(i);
        return true;
    }

    Platform::dword TimerThread::Now()
    {
        return Platform::GetSystemTickCount();
    }

    void TimerThread::TimerStart(IMsgTimer* timer, Platform::dword intervalMs, bool repeated)
    {
        TimerLock lock;
        RemoveFromList(timer);
        timer->SafeStart(Platform::GetSystemTickCount(), intervalMs, repeated);
        AddTimerToList(timer);
        g_waitCondition.notify_all();
    }

    void TimerThread::TimerStop(IMsgTimer* timer)
    {
        TimerLock lock;
        RemoveFromList(timer);
        g_waitCondition.notify_all();
    }

    void TimerThread::StopTimer(IMsgTimer* timer)
    {
        RemoveFromList(timer);
    }

    void TimerThread::RemoveTimersFor(MsgObjectBase* obj)
    {
        TimerLock lock;
        for (IMsgTimer* p : m_list)
            p->NotifyMsgObjectDestroyed(obj);
        g_waitCondition.notify_all();
    }

    int TimerThread::ThreadStopped(MsgThread& thread)
    {
        TimerLock lock;
        int removed = 0;
        for (auto i = m_list.begin(); i != m_list.end();)
        {
            if ((*i)->StopByThread(thread))
            {
                i = m_list.erase(i);
                ++removed;
            }
            else
            {
                ++i;
            }
        }
        g_waitCondition.notify_all();
        return removed;
    }

    void TimerThread::SetProfile(const TimerThreadProfile& profile)
    {
        TimerLock lock;
        m_profile = profile;
        m_profileChanged.AtomicStore(1, std::memory_order_relaxed);
        g_waitCondition.notify_all();
    }

    void TimerThread::UpdateProfile(boost::optional<TimerThreadProfile>& holder)
    {
        // The loop holds g_mutex.
        if (holder && m_profileChanged.AtomicLoad(std::memory_order_relaxed) == 0)
            return;
        holder = m_profile;
        m_profileChanged.AtomicStore(0, std::memory_order_relaxed);
    }

    bool TimerThread::DetectDateChanged(const TimerThreadProfile& profile, const TimerClockSample& prev,
                                        const TimerClockSample& now)
    {
        if (profile.m_dateChangeThresholdMs <= 0)
            return false;
        // Signed 32-bit deltas survive the wrap of both counters.
        const std::int64_t monoDelta = static_cast<std::int32_t>(now.m_tick - prev.m_tick);
        const std::int64_t wallDelta = static_cast<std::int32_t>(now.m_wallMs - prev.m_wallMs);
        if (monoDelta - wallDelta <= profile.m_dateChangeThresholdMs)
            return false;
        if (profile.m_onDateChange.IsBound())
            profile.m_onDateChange("TimerThread data changed; prev " + std::to_string(prev.m_wallMs) + "; curr " +
                                   std::to_string(now.m_wallMs));
        return true;
    }

    Platform::dword TimerThread::ProcessWatchdog(Platform::dword now, bool dateChanged)
    {
        const Platform::dword elapsed = now - m_lastWatchdogTick;
        if (elapsed <= c_watchdogPeriodMs - 1 && !dateChanged)
            return c_watchdogPeriodMs - elapsed;
        for (TimerThreadUser* pUser : g_users)
        {
            std::string text;
            if (dateChanged)
                pUser->RestartWatch(now);
            else if (pUser->MsgFreeze(now, text))
                m_watchdogReports.push_back(text);
        }
        m_lastWatchdogTick = now;
        return c_watchdogPeriodMs;
    }

    void TimerThread::WatchdogForThread(const std::string& text)
    {
        try
        {
            ESS_HALT("Watchdog for thread!! " + text);
        }
        catch (const SuppressWatchdogException&)
        {
            // A hook chose to let the process live on.
        }
    }

    void TimerThread::RequestBreak()
    {
        TimerLock lock;
        m_break.store(true, std::memory_order_relaxed);
        g_waitCondition.notify_all();
    }

    void TimerThread::Break()
    {
        RequestBreak();
    }

    void TimerThread::BreakAndWait()
    {
        RequestBreak();
        Platform::Thread::Wait();
    }
}
