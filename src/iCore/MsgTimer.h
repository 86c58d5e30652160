#pragma once

// MsgTimerT<int>: a timer owned by a message object. Started with an interval
// and a repeat flag, it is driven by the process-wide timer thread; each firing
// posts a clone of its bound event message to the owner, which calls a member
// of the owner with the timer as argument on the owner's thread.
//
// Ownership: the owner holds the timer (normally as a member); the timer thread
// only lists it while it runs. Destroying the timer takes it off that list.
//
// Threads: construction, Start, Stop, BindEvent, tags and destruction on the
// owner's thread. The IMsgTimer operations belong to the timer thread and run
// under its lock (so do SafeStart/SafeStop on behalf of Start/Stop); that lock
// guards m_start, m_interval and m_repeated. Enabled() may be read anywhere.
// A fired event is only queued: a timer stopped between firing and handling
// still delivers that one event.
//
// Ticks are monotonic milliseconds modulo 2^32 (Platform::GetSystemTickCount);
// all tick arithmetic is unsigned 32-bit, so wrap-around is harmless. A timer
// asked about a tick before its start (one the timer thread read before the
// start) is not due: its wait counts from the start.
//
// Fatal: "owner != 0", "pOwner != 0", "m_active" (wait of an idle timer),
// "!m_active" (rebinding a running timer), "m_event.get() != 0", "m_pOwner",
// "!blockEvent" (a listed timer whose event targets a destroyed object),
// "!m_tagEmpty", "PutMsgInQueue failed for owner ..." and "MsgTimerT fatal
// timeout; ...". Start throws ESS::Exception "Bad iCore::MsgTimer interval: N"
// outside 1..1296000000 ms.

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Platform/Types.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/AtomicInt.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    // The interface the timer thread drives.
    class IMsgTimer : public Utils::IBasicInterface
    {
    public:
        virtual void SafeStop() = 0;
        virtual void SafeStart(Platform::dword now, Platform::dword intervalMs, bool repeated) = 0;
        virtual Platform::dword GetWaitTime(Platform::dword now) = 0;
        virtual bool Process(Platform::dword now, bool force) = 0;
        virtual bool TryRestart(Platform::dword now) = 0;
        virtual void NotifyMsgObjectDestroyed(MsgObjectBase* obj) = 0;
        virtual bool StopByThread(MsgThread& thread) = 0;
        virtual std::string DebugInfo() const = 0;
    };

    // The readable type name of the owner; fatal "pOwner != 0" for null.
    std::string TimerOwnerInformation(MsgObjectBase* pOwner);

    namespace detail
    {
        // The non-template half of MsgTimerT.
        class MsgTimerBase : public IMsgTimer
        {
        public:
            static const Platform::dword c_maxIntervalMs = 1296000000; // 15 days

            ~MsgTimerBase() override = default;

            void Start(Platform::dword intervalMs, bool repeated);
            void Stop();

            void BindEvent(MsgBase* msg);

            void setTag(int tag);
            int getTag() const;
            bool Enabled() const { return m_active.AtomicLoad(std::memory_order_relaxed) != 0; }
            bool Repeated() const { return m_repeated; }

            // Timer thread (under its lock) only: reads the running times.
            void CheckFatalTimeout(Platform::dword lateMs);

            void SafeStop() override;
            void SafeStart(Platform::dword now, Platform::dword intervalMs, bool repeated) override;
            Platform::dword GetWaitTime(Platform::dword now) override;
            bool Process(Platform::dword now, bool force) override;
            bool TryRestart(Platform::dword now) override;
            void NotifyMsgObjectDestroyed(MsgObjectBase* obj) override;
            bool StopByThread(MsgThread& thread) override;
            std::string DebugInfo() const override;

        protected:
            MsgTimerBase() = default;
            MsgTimerBase(const MsgTimerBase&) = delete;
            MsgTimerBase& operator=(const MsgTimerBase&) = delete;

            // Takes the timer off the timer thread's list. The most derived
            // destructor calls it: the timer thread calls virtual operations
            // of a listed timer, so it must be gone before any vptr changes.
            void StopForDestroy();
            void InitOwner(MsgObjectBase* owner);
            void BindEventTo(MsgObjectBase* owner, MsgBase* msg);

        private:
            void AssertNotActive() const;
            void SendEvent();

            bool m_tagEmpty = true;
            int m_tag = 0;
            // Through boost::atomic_load/atomic_store only: rebound on the
            // owner's thread while the timer thread may be sending it.
            boost::shared_ptr<MsgBase> m_event;
            MsgObjectBase* m_pOwner = nullptr;
            ITimerManager* m_pManager = nullptr;
            Utils::AtomicInt m_active;          // relaxed: the timer lock orders the rest
            Platform::dword m_start = 0;        // guarded by the timer thread's lock
            Platform::dword m_interval = 0;     // guarded by the timer thread's lock
            bool m_repeated = false;            // guarded by the timer thread's lock (written only for the owner)
            std::string m_ownerInfo;
        };
    }

    template <class TTag>
    class MsgTimerT final : public detail::MsgTimerBase
    {
    public:
        // fn is void (Owner::*)(MsgTimerT*) or, for MsgObject owners,
        // void (MsgObject::*)(IMsgTimer*).
        template <class Owner, class Param>
        MsgTimerT(Owner* owner, void (Owner::*fn)(Param*))
        {
            InitOwner(owner);
            BindEventTo(owner, MsgObject::CreateMsg(owner, fn, static_cast<Param*>(this), true));
        }

        ~MsgTimerT() override { StopForDestroy(); }

        template <class Owner>
        void BindEvent(Owner* owner, MsgBase* msg)
        {
            BindEventTo(owner, msg);
        }

        using detail::MsgTimerBase::BindEvent;
    };
}
