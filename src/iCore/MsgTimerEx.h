#pragma once

// MsgTimerEx: a functor timer for code on one message thread. Start runs a
// functor after an interval, once or repeated; Stop (also from inside the
// functor) guarantees that the stopped run never calls its functor again, even
// for events already queued. Each Start makes a new run (a message object with
// its own MsgTimerT<int>); at most the newest run is alive. Dead runs are
// deleted by a cleanup message posted to the MsgTimerEx, never while their
// callback runs, or by the destructor.
//
// Ownership: the creator owns the MsgTimerEx; the MsgTimerEx owns its runs.
//
// Threads: every operation, callback and clean-up on the bound thread.
//
// Fatal: "getMsgThread().InCurrentThreadContext()" off the thread, "fn" for an
// empty functor, "m_fn", "Alive()", "t != 0", "!m_timers.empty()",
// "&m_timers.back() == t". Start throws ESS::Exception "Bad iCore::MsgTimer
// interval: N" for intervals outside 1..1296000000 ms (the previous run is
// already stopped then). An exception from the functor goes to the thread's
// message processing; a one-shot run is still marked dead.

#include <boost/function.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"

namespace iCore
{
    class MsgTimerEx : public MsgObject
    {
    public:
        // One run.
        class Impl : public MsgObject
        {
        public:
            using CallbackFn = boost::function<void(Impl*)>;

            Impl(MsgThread& thread, const CallbackFn& fn, bool repeated);

            void StartTimer(int intervalMs);
            void OnTimer(MsgTimerT<int>* timer);
            void MarkAsDead();
            bool Alive() const { return m_alive; }
            bool Repeated() const { return m_repeated; }

        private:
            MsgTimerT<int> m_timer;
            CallbackFn m_fn;
            bool m_repeated;
            bool m_alive;
        };

        explicit MsgTimerEx(MsgThread& thread);
        ~MsgTimerEx() override;

        void Start(const boost::function<void()>& fn, int intervalMs, bool repeated);
        void Stop();

    private:
        void DoCallback(Impl* t, const boost::function<void()>& fn);
        void FinishRun(Impl* t);
        void RequestCleanup();
        void Cleanup();
        void AssertContext() const;

        boost::ptr_vector<Impl> m_timers; // oldest first; the thread itself only
    };
}
