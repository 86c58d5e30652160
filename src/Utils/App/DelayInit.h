#pragma once

// Deferred initialisation: static initialisers register callbacks here
// instead of doing work while the library loads; the framework start-up runs
// them all once, lowest priority first (equal priorities in no defined order).
//
// DelayInitHost::Inst() is the process-wide registry, created on first use
// and never shared with another run. Registrations made after the run stay
// in the list and never run.
//
// Threads: no lock. Registration happens while the library loads and
// DoInit() runs once on the start-up thread; they must not overlap, and a
// callback must not register further callbacks.
//
// Fatal: registering an empty function ("f"); a second DoInit() ("!m_initDone").
// An exception from a callback leaves DoInit() with the run mark unset.

#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

namespace Utils
{
    class DelayInitHost : boost::noncopyable
    {
    public:
        // A private registry; the process uses Inst().
        DelayInitHost() = default;

        static DelayInitHost& Inst();

        void Register(const boost::function<void()>& f, int priority);
        void DoInit();

    private:
        // No lock: filled while the library loads, run on the start-up thread.
        bool m_initDone = false;
        std::vector<std::pair<boost::function<void()>, int>> m_list; // in order of registration
    };

    // A static object that has a global created by the deferred run:
    //     static Foo* g_pFoo = nullptr;
    //     static Utils::DelayInit g_fooInit(g_pFoo, 0);
    // The created object is never deleted.
    class DelayInit
    {
    public:
        template <class T>
        DelayInit(T*& target, int priority)
        {
            T** p = &target;
            DelayInitHost::Inst().Register([p]() { *p = new T(); }, priority);
        }
    };
}
