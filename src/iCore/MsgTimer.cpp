#include "iCore/MsgTimer.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/PlatformTime.h"
#include "Platform/TypeName.h"
#include "iCore/MsgThread.h"
#include "iCore/TimerThread.h"

// The timer thread drives a timer under its lock: the fatal reports of the
// operations it calls release that lock first (ICORE_TIMER_*). For conditions
// on members read through an accessor the text is the condition as the reader
// knows it.
#define MSGTIMER_ASSERT_TEXT(cond, text) ICORE_TIMER_ASSERT_TEXT(cond, L##text)

namespace iCore
{
    std::string TimerOwnerInformation(MsgObjectBase* pOwner)
    {
        ESS_ASSERT(pOwner != 0);
        return Platform::FormatTypeidName(typeid(*pOwner).name());
    }

    namespace detail
    {
        // GetWaitTime tells a start ahead of now from an overdue one by sign.
        static_assert(MsgTimerBase::c_maxIntervalMs < 0x80000000u, "intervals below 2^31 ms");

        void MsgTimerBase::StopForDestroy()
        {
            if (m_pManager != nullptr)
                m_pManager->TimerStop(this);
        }

        void MsgTimerBase::InitOwner(MsgObjectBase* owner)
        {
            ESS_ASSERT(owner != 0);
            m_pOwner = owner;
            m_pManager = owner->GetTimerManager();
            m_ownerInfo = TimerOwnerInformation(owner);
        }

        void MsgTimerBase::BindEventTo(MsgObjectBase* owner, MsgBase* msg)
        {
            boost::shared_ptr<MsgBase> event(msg);
            ESS_ASSERT(owner != 0);
            AssertNotActive();
            // A one-shot timer reads as inactive while the timer thread may
            // still be sending its last event: swap atomically, so the old
            // event dies with its last reader.
            boost::atomic_store(&m_event, event);
        }

        void MsgTimerBase::BindEvent(MsgBase* msg)
        {
            BindEventTo(m_pOwner, msg);
        }

        void MsgTimerBase::Start(Platform::dword intervalMs, bool repeated)
        {
            if (intervalMs < 1 || intervalMs > c_maxIntervalMs)
                ESS_THROW(ESS::Exception, L"Bad iCore::MsgTimer interval: " + std::to_wstring(intervalMs));
            ESS_ASSERT(m_pManager != 0);
            m_pManager->TimerStart(this, intervalMs, repeated);
        }

        void MsgTimerBase::Stop()
        {
            ESS_ASSERT(m_pManager != 0);
            m_pManager->TimerStop(this);
        }

        void MsgTimerBase::setTag(int tag)
        {
            m_tag = tag;
            m_tagEmpty = false;
        }

        int MsgTimerBase::getTag() const
        {
            ESS_ASSERT(!m_tagEmpty);
            return m_tag;
        }

        void MsgTimerBase::CheckFatalTimeout(Platform::dword lateMs)
        {
            if (lateMs > 59999)
                ICORE_TIMER_HALT("MsgTimerT fatal timeout; start " + std::to_string(m_start) + "; interval " +
                                 std::to_string(m_interval) + "; current " +
                                 std::to_string(Platform::GetSystemTickCount()));
        }

        void MsgTimerBase::SafeStop()
        {
            m_active.AtomicStore(0, std::memory_order_relaxed);
        }

        void MsgTimerBase::SafeStart(Platform::dword now, Platform::dword intervalMs, bool repeated)
        {
            m_active.AtomicStore(1, std::memory_order_relaxed);
            m_start = now;
            m_interval = intervalMs;
            m_repeated = repeated;
        }

        Platform::dword MsgTimerBase::GetWaitTime(Platform::dword now)
        {
            MSGTIMER_ASSERT_TEXT(m_active.AtomicLoad(std::memory_order_relaxed) != 0, "m_active");
            // Unsigned difference: correct across the 2^32 wrap of the tick.
            // The start tick is the start cut down to a whole millisecond, so
            // the start may lie up to 1 ms after it: due only one tick after
            // the interval has passed in ticks, never before it has passed.
            const Platform::dword elapsed = now - m_start;
            // A start after now: the timer thread is processing a tick read
            // before this timer was started. The wait runs from the start.
            // Intervals stay below 2^31, and the loop never falls that far
            // behind, so the sign tells the two apart.
            if (static_cast<std::int32_t>(elapsed) < 0)
                return m_interval + (m_start - now) + 1;
            if (elapsed > m_interval)
                return 0;
            return m_interval - elapsed + 1;
        }

        bool MsgTimerBase::Process(Platform::dword now, bool force)
        {
            if (!force && GetWaitTime(now) != 0)
                return false;
            // A repeating timer stays on through its firing: Enabled() is read
            // without the lock, and the restart follows under it.
            if (!m_repeated)
                SafeStop();
            SendEvent();
            return true;
        }

        bool MsgTimerBase::TryRestart(Platform::dword now)
        {
            if (!m_repeated)
                return false;
            m_active.AtomicStore(1, std::memory_order_relaxed);
            m_start = now;
            return true;
        }

        void MsgTimerBase::SendEvent()
        {
            const boost::shared_ptr<MsgBase> event = boost::atomic_load(&m_event);
            MSGTIMER_ASSERT_TEXT(event.get() != 0, "m_event.get() != 0");
            ICORE_TIMER_ASSERT(m_pOwner);
            try
            {
                m_pOwner->PutMsgInQueue(event->Clone());
            }
            catch (const std::exception& e)
            {
                ICORE_TIMER_HALT("PutMsgInQueue failed for owner " + m_ownerInfo + "\n" + e.what());
            }
        }

        void MsgTimerBase::NotifyMsgObjectDestroyed(MsgObjectBase* obj)
        {
            const boost::shared_ptr<MsgBase> event = boost::atomic_load(&m_event);
            const bool blockEvent = event.get() != 0 && event->IsDestinationTo(obj);
            ICORE_TIMER_ASSERT(!blockEvent);
        }

        bool MsgTimerBase::StopByThread(MsgThread& thread)
        {
            if (!m_pOwner->IsYourThread(thread))
                return false;
            SafeStop();
            return true;
        }

        std::string MsgTimerBase::DebugInfo() const
        {
            return m_ownerInfo;
        }

        void MsgTimerBase::AssertNotActive() const
        {
            MSGTIMER_ASSERT_TEXT(m_active.AtomicLoad(std::memory_order_relaxed) == 0, "!m_active");
        }
    }
}
