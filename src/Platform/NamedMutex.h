#pragma once

// A mutex shared between processes by name: a POSIX named semaphore called
// "/" + the name, with initial value 1. The creator (NamedMutexCreate) makes
// the name, which must not exist yet, and removes it when destroyed; openers
// (any other mode) use an existing name and leave it in place. A semaphore
// left behind by a process that died makes later creations fail with
// "already created" until the name is removed.
//
// The semaphore counts and knows no owner: two objects on one name exclude
// each other within one process as well as between processes. The mutex is
// not recursive.
//
// Threads: an object belongs to the thread that constructed it; lock, unlock
// and destruction must run there.
//
// Errors: a bad name or a failed create or open throws ESS::Exception
// "Error in NamedMutexEx '<name>' <what>: <system text>". A failed wait, post,
// close or unlink goes to the fallback debug log in the same form; lock and
// unlock then return false.
//
// Fatal: an empty name ("!name.empty()"); a call off the owning thread
// ("Current()"); lock while locked by this object ("!m_isLockedByMe"); unlock
// while not locked by it, or destruction while locked ("m_isLockedByMe",
// "!m_isLockedByMe").

#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "Platform/Waitable.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace Platform
{
    // 0 creates a new name; any other value opens an existing one.
    enum NamedMutexMode : int
    {
        NamedMutexCreate = 0,
        NamedMutexOpen = 1,
    };

    class NamedMutexEx : boost::noncopyable
    {
    public:
        class IMtxLock : public Utils::IBasicInterface
        {
        public:
            // Waits without limit; false on a system failure.
            virtual bool Lock() = 0;
            virtual bool Unlock() = 0;
            // False on time-out (silently) or on a system failure (logged).
            virtual bool LockFor(const Interval& timeout) = 0;
        };

        NamedMutexEx(const std::string& name, NamedMutexMode mode);
        ~NamedMutexEx();

        static std::unique_ptr<IMtxLock> CreateNamedMutex(const std::string& name, NamedMutexMode mode);

        bool lock();
        // False when the mutex could not be taken within timeout; the object
        // then does not hold it.
        bool lock(const Interval& timeout);
        bool unlock();

    private:
        std::unique_ptr<IMtxLock> m_impl;
        Utils::ThreadContextChecker m_checker;
        bool m_isLockedByMe;
    };
}
