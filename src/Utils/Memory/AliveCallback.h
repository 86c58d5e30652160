#pragma once

// A guard that an object embeds to wrap the completion handlers it gives away
// (socket reads, connects, name resolutions, posted jobs). A wrapped handler
// runs the real one only while the guard lives; after the guard's destruction
// it returns at once, without effect and without report.
//
//     Utils::AliveCallback<Utils::details::AliveCallbackStrategyThreadUnsafe> m_alive;
//     socket.async_connect(ep, m_alive(boost::function<void(const error_code&)>(onConnect)));
//
// Ownership: a wrapped handler keeps the guard's proxy (alive flag and thread
// checker) alive, never the owner, so the owner may die while handlers are
// still queued.
//
// Threads: the guard is bound to the thread that creates it. Running a wrapped
// handler and destroying the guard must happen on that thread; wrapping, and
// copying or destroying wrapped handlers, may happen on any thread. Thread
// confinement replaces locking: the alive flag is written and read only on
// the bound thread.
//
// Fatal: running a wrapped handler (also a dropped one) or destroying the
// guard on another thread ("Current()"); MakeCallback with another proxy's
// pointer ("ptr.get() == this").

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace Utils
{
    namespace details
    {
        // No lock, no atomic flag: the checker confines the guard to its thread.
        struct AliveCallbackStrategyThreadUnsafe
        {
            using AliveFlag = bool;
        };

        template <class T>
        struct NonDeduced
        {
            using Type = T;
        };
    }

    template <class TThreadStrategy>
    class AliveCallback : boost::noncopyable
    {
    public:
        class Proxy : boost::noncopyable
        {
        public:
            explicit Proxy(const boost::shared_ptr<ThreadContextChecker>& checker) : m_alive(true), m_checker(checker)
            {
            }

            // ptr must be this proxy's own shared pointer: the wrapper keeps it.
            template <class... TArgs>
            boost::function<void(TArgs...)> MakeCallback(const boost::shared_ptr<Proxy>& ptr,
                                                         const boost::function<void(TArgs...)>& fn) const
            {
                ESS_ASSERT(ptr.get() == this);
                return [ptr, fn](TArgs... args) { Callback<TArgs...>(ptr, fn, args...); };
            }

            boost::function<void()> MakeCallback(const boost::shared_ptr<Proxy>& ptr,
                                                 const boost::function<void()>& fn) const
            {
                ESS_ASSERT(ptr.get() == this);
                return [ptr, fn]() { CallbackSimple(ptr, fn); };
            }

            template <class... TArgs>
            static void Callback(const boost::shared_ptr<Proxy>& ptr, const boost::function<void(TArgs...)>& fn,
                                 typename details::NonDeduced<TArgs>::Type... args)
            {
                ptr->GeneralCbRuner([fn, args...]() { fn(args...); });
            }

            static void CallbackSimple(const boost::shared_ptr<Proxy>& ptr, const boost::function<void()>& fn)
            {
                ptr->GeneralCbRuner(fn);
            }

            // The thread is checked before the alive test: even a dropped
            // handler must complete on the owner's thread.
            void GeneralCbRuner(const boost::function<void()>& fn) const
            {
                m_checker->Assert();
                if (m_alive)
                    fn();
            }

        private:
            friend class AliveCallback;

            typename TThreadStrategy::AliveFlag m_alive; // bound thread only
            const boost::shared_ptr<ThreadContextChecker> m_checker;
        };

        AliveCallback()
            : m_checker(boost::make_shared<ThreadContextChecker>(false)), m_proxy(boost::make_shared<Proxy>(m_checker))
        {
        }

        ~AliveCallback()
        {
            m_checker->Assert();
            m_proxy->m_alive = false;
        }

        template <class... TArgs>
        boost::function<void(TArgs...)> operator()(const boost::function<void(TArgs...)>& fn) const
        {
            return m_proxy->MakeCallback(m_proxy, fn);
        }

    private:
        // Not checked on destruction: wrapped handlers may release it on any thread.
        const boost::shared_ptr<ThreadContextChecker> m_checker;
        const boost::shared_ptr<Proxy> m_proxy;
    };
}
