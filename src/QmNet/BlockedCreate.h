#pragma once

// How owner threads use the network thread without touching asio.
//
// RunBlocked runs a function on the network thread and blocks the caller
// until it has run, returning its result. It holds a counted reference to
// the network thread (taking it creates the thread on first use, and throws
// NetThread::StartError when that thread cannot start).
//
// BlockedCreate<TObj> holds one network-side implementation object, which is
// created and deleted on the network thread while the owner waits, so that
// the object is born and dies on the thread that runs its handlers. It never
// deletes the object by itself: the owner calls Clear() in its destructor.
//
// Threads: any thread but the network thread (a call there could never
// return). No lock is held across the wait.
//
// Fatal: a call on the network thread ("!(*m_thread).InNetThread()"); using
// or resetting without an object ("m_pObj != 0"). An exception thrown by the
// function ends the process on the network thread.

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "QmNet/NetThread.h"
#include "Utils/Memory/SafeRef.h"

namespace QmNet
{
    class RunBlocked
    {
    public:
        RunBlocked() : m_thread(NetThread::Instance()) {}

        void Run(const boost::function<void()>& fn) const;

        template <class R>
        R Run(const boost::function<R()>& fn) const
        {
            R res{};
            Run(boost::function<void()>([&res, &fn]() { res = fn(); }));
            return res;
        }

        NetThread& Thread() const { return *m_thread; }

    private:
        Utils::SafeRef<NetThread> m_thread;
    };

    template <class TObj>
    class BlockedCreate : public RunBlocked, boost::noncopyable
    {
    public:
        BlockedCreate() = default;
        ~BlockedCreate() = default;

        // Deletes the held object, then creates the next one.
        void Reset(const boost::function<TObj*()>& create)
        {
            Clear();
            m_pObj = Run(create);
            ESS_ASSERT(m_pObj != 0);
        }

        void Clear()
        {
            TObj* const p = m_pObj;
            m_pObj = nullptr;
            if (p != nullptr)
                Run(boost::function<void()>([p]() { delete p; }));
        }

        TObj& operator*() const
        {
            ESS_ASSERT(m_pObj != 0);
            return *m_pObj;
        }

        TObj* operator->() const
        {
            ESS_ASSERT(m_pObj != 0);
            return m_pObj;
        }

    private:
        TObj* m_pObj = nullptr;
    };
}
