/*
 * Implements two scope guards: one holds a lock from entry to exit, the other checks the thread on
 * entry and has nothing to undo.
 */
#include "Utils/Threads/ThreadContextAssure.h"

namespace Utils
{
    void MutexContextAssure::EnterScope()
    {
        m_mutex.lock();
    }

    void MutexContextAssure::LeaveScope()
    {
        m_mutex.unlock();
    }

    AsserterContextAssure::AsserterContextAssure() : m_checker(true)
    {
    }

    void AsserterContextAssure::EnterScope()
    {
        m_checker.Assert();
    }

    void AsserterContextAssure::LeaveScope()
    {
    }
}
