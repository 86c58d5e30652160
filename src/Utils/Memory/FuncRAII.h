#pragma once

// Scope guard: runs its function exactly once, when the guard is destroyed
// (also during unwinding). The guard owns its copy of the function.
//
// Fatal: an empty function at construction ("m_fn"); an exception leaving the
// function, which would otherwise escape a destructor.

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    class FuncRAII : public IVirtualDestroy, boost::noncopyable
    {
    public:
        explicit FuncRAII(const boost::function<void()>& fn) : m_fn(fn)
        {
            ESS_ASSERT(m_fn);
        }

        ~FuncRAII() override
        {
            // m_fn was checked at construction and cannot be cleared since.
            try
            {
                m_fn();
            }
            catch (...)
            {
                ESS_HALT("Exception in FuncRAII function");
            }
        }

    private:
        boost::function<void()> m_fn;
    };
}
