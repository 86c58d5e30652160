#pragma once

// Thread affinity check for objects that may only be touched on their own
// thread. A checker is bound, at construction, to the constructing thread;
// the owner calls Assert() at the top of each confined operation. An empty
// checker (Empty()) is bound to no thread and accepts every thread.
//
// Threads: any thread may call Current() and Assert(); that is their point.
//
// Fatal: Assert() on a thread other than the bound one ("Current()"); the
// destructor does the same when built with the destruction check; Current()
// on an empty checker ("!m_empty").

#include "Platform/Thread.h"

namespace Utils
{
    class ThreadContextChecker
    {
    public:
        // Bound to the calling thread; checkOnDestroy makes the destructor assert too.
        explicit ThreadContextChecker(bool checkOnDestroy = false);
        ~ThreadContextChecker();

        static ThreadContextChecker Empty();

        // True when the caller runs on the bound thread.
        bool Current() const;
        void Assert() const;

    private:
        struct EmptyTag
        {
        };
        explicit ThreadContextChecker(EmptyTag);

        bool m_empty;
        Platform::Thread::ThreadID m_id;
        bool m_checkOnDestroy;
    };
}
