/*
 * Gives each start its own run object, so that events of an older run can be told from those of
 * the current one. A firing travels from the run's timer through OnTimer to DoCallback, which
 * drops it if the run is dead and otherwise calls the functor. Runs are only marked dead at first;
 * a posted Cleanup erases them later.
 */
#include "iCore/MsgTimerEx.h"

#include <memory>

#include <boost/bind/bind.hpp>

#include "ESS/Assert.h"
#include "Utils/Memory/FuncRAII.h"
#include "iCore/MsgThread.h"

namespace iCore
{
    MsgTimerEx::Impl::Impl(MsgThread& thread, const CallbackFn& fn, bool repeated)
        : MsgObject(thread, OwnedByCreator), m_timer(this, &Impl::OnTimer), m_fn(fn), m_repeated(repeated), m_alive(true)
    {
        ESS_ASSERT(m_fn);
    }

    void MsgTimerEx::Impl::StartTimer(int intervalMs)
    {
        // Negative intervals become huge unsigned ones and are refused by the range check.
        m_timer.Start(static_cast<Platform::dword>(intervalMs), m_repeated);
    }

    void MsgTimerEx::Impl::OnTimer(MsgTimerT<int>*)
    {
        m_fn(this);
    }

    void MsgTimerEx::Impl::MarkAsDead()
    {
        ESS_ASSERT(Alive());
        m_alive = false;
    }

    MsgTimerEx::MsgTimerEx(MsgThread& thread) : MsgObject(thread, OwnedByCreator)
    {
    }

    MsgTimerEx::~MsgTimerEx()
    {
        // Each run's timer leaves the timer thread as the run goes.
        m_timers.clear();
    }

    void MsgTimerEx::AssertContext() const
    {
        ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    }

    void MsgTimerEx::Start(const boost::function<void()>& fn, int intervalMs, bool repeated)
    {
        AssertContext();
        ESS_ASSERT(fn);
        // Stopping first keeps the rule that only the last entry can be alive, which lets Stop and
        // DoCallback look at back() alone.
        Stop();
        Impl::CallbackFn callback = boost::bind(&MsgTimerEx::DoCallback, this, boost::placeholders::_1, fn);
        // Held here until the interval is accepted: for 0, StartTimer throws and the run is
        // deleted without entering m_timers.
        std::unique_ptr<Impl> run(new Impl(getMsgThread(), callback, repeated));
        run->StartTimer(intervalMs);
        m_timers.push_back(run.release());
    }

    void MsgTimerEx::Stop()
    {
        AssertContext();
        if (m_timers.empty() || !m_timers.back().Alive())
            return;
        m_timers.back().MarkAsDead();
        RequestCleanup();
    }

    void MsgTimerEx::RequestCleanup()
    {
        PutFunctor(boost::bind(&MsgTimerEx::Cleanup, this));
    }

    void MsgTimerEx::Cleanup()
    {
        m_timers.erase_if([](const Impl& run) { return !run.Alive(); });
    }

    void MsgTimerEx::FinishRun(Impl* t)
    {
        // The functor may have called Stop or Start, leaving t dead already; a second MarkAsDead
        // would be fatal.
        if (t->Alive() && !t->Repeated())
        {
            t->MarkAsDead();
            RequestCleanup();
        }
    }

    void MsgTimerEx::DoCallback(Impl* t, const boost::function<void()>& fn)
    {
        ESS_ASSERT(t != 0);
        if (!t->Alive())
        {
            RequestCleanup();
            return;
        }
        ESS_ASSERT(!m_timers.empty());
        ESS_ASSERT(&m_timers.back() == t);
        // Runs FinishRun also when the functor throws.
        Utils::FuncRAII guard(boost::bind(&MsgTimerEx::FinishRun, this, t));
        fn();
    }
}
