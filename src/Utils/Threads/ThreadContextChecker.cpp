/*
 * Stores the constructing thread's id and compares it with the caller's id at each check.
 */
#include "Utils/Threads/ThreadContextChecker.h"

#include "ESS/Assert.h"

namespace Utils
{
    ThreadContextChecker::ThreadContextChecker(bool checkOnDestroy)
        : m_empty(false), m_id(Platform::Thread::GetCurrentThreadID()), m_checkOnDestroy(checkOnDestroy)
    {
    }

    // The null id is never compared: Current() halts on an empty checker before reaching it, and
    // Assert() returns early.
    ThreadContextChecker::ThreadContextChecker(EmptyTag) : m_empty(true), m_id(nullptr), m_checkOnDestroy(false)
    {
    }

    ThreadContextChecker::~ThreadContextChecker()
    {
        if (m_checkOnDestroy)
            Assert();
    }

    ThreadContextChecker ThreadContextChecker::Empty()
    {
        return ThreadContextChecker(EmptyTag());
    }

    bool ThreadContextChecker::Current() const
    {
        ESS_ASSERT(!m_empty);
        return Platform::Thread::GetCurrentThreadID() == m_id;
    }

    void ThreadContextChecker::Assert() const
    {
        // Must come before Current(), which is fatal on an empty checker.
        if (m_empty)
            return;
        ESS_ASSERT(Current());
    }
}
