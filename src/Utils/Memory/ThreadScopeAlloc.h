#pragma once

// The calling thread's current allocator, and a scope guard that installs an
// allocator for the length of a C++ scope.
//
// Each thread has its own slot; it holds a shared reference to the allocator
// and drops it when the thread ends. Only the owning thread touches its slot,
// so there is no lock.
//
// ThreadScopeAlloc scopes nest; each one restores, when it ends, the allocator
// that was current when it began, provided something else still keeps that
// allocator alive (the scope remembers it weakly), else the empty pointer.
// Fatal: ending a scope while another allocator than the scope's is current
// ("GetThreadAlloc() == m_cur"), e.g. after a SetThreadAlloc inside it.

#include <memory>

#include <boost/core/noncopyable.hpp>

#include "Utils/Memory/BlockAlloc.h"

namespace Utils
{
    // Replaces the calling thread's current allocator (an empty pointer clears it).
    void SetThreadAlloc(const std::shared_ptr<IRawAlloc>& a);

    // The calling thread's current allocator; empty when none was set.
    std::shared_ptr<IRawAlloc> GetThreadAlloc();

    class ThreadScopeAlloc : boost::noncopyable
    {
    public:
        explicit ThreadScopeAlloc(const std::shared_ptr<IRawAlloc>& a);
        ~ThreadScopeAlloc();

    private:
        std::weak_ptr<IRawAlloc> m_prevAlloc;
        std::shared_ptr<IRawAlloc> m_cur;
    };
}
