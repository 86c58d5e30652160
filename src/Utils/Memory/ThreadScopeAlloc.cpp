/*
 * Keeps one shared allocator pointer per thread, which the scope guard replaces on construction
 * and puts back on destruction.
 */
#include "Utils/Memory/ThreadScopeAlloc.h"

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        // One slot per thread, released when the thread ends.
        thread_local std::shared_ptr<IRawAlloc> g_threadScopedAllocator;
    }

    void SetThreadAlloc(const std::shared_ptr<IRawAlloc>& a)
    {
        g_threadScopedAllocator = a;
    }

    std::shared_ptr<IRawAlloc> GetThreadAlloc()
    {
        return g_threadScopedAllocator;
    }

    ThreadScopeAlloc::ThreadScopeAlloc(const std::shared_ptr<IRawAlloc>& a) : m_prevAlloc(GetThreadAlloc()), m_cur(a)
    {
        SetThreadAlloc(m_cur);
    }

    ThreadScopeAlloc::~ThreadScopeAlloc()
    {
        // Scopes must end in reverse order on the thread that began them, or the wrong allocator
        // would be restored.
        ESS_ASSERT(GetThreadAlloc() == m_cur);
        SetThreadAlloc(m_prevAlloc.lock());
    }
}
