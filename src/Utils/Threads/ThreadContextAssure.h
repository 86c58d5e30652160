#pragma once

// Guards of an object's entry points: the object calls EnterScope() when an
// operation begins and LeaveScope() when it ends (ThreadContextScope does
// both). Which threads may then call is the guard's choice:
//   - MutexContextAssure serialises callers of any thread on its own
//     non-recursive mutex; an operation must not re-enter the same guard.
//   - AsserterContextAssure admits only the thread that created it; any other
//     thread is fatal ("Current()"), in EnterScope and in its destructor.
// The owner of the guarded object owns the guard and destroys it last.

#include <boost/core/noncopyable.hpp>

#include "Platform/Mutex.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace Utils
{
    class IThreadContextAssure : public IBasicInterface
    {
    public:
        virtual void EnterScope() = 0;
        virtual void LeaveScope() = 0;
    };

    class MutexContextAssure : public IThreadContextAssure, boost::noncopyable
    {
    public:
        void EnterScope() override;
        void LeaveScope() override;

    private:
        Platform::Mutex m_mutex;
    };

    class AsserterContextAssure : public IThreadContextAssure, boost::noncopyable
    {
    public:
        AsserterContextAssure();

        void EnterScope() override;
        void LeaveScope() override;

    private:
        ThreadContextChecker m_checker; // bound to the creating thread, checked on destruction too
    };

    // Enters the guard for the length of a C++ scope, leaving it on exceptions too.
    class ThreadContextScope : boost::noncopyable
    {
    public:
        explicit ThreadContextScope(IThreadContextAssure& guard) : m_guard(guard) { m_guard.EnterScope(); }
        ~ThreadContextScope() { m_guard.LeaveScope(); }

    private:
        IThreadContextAssure& m_guard;
    };
}
