#pragma once

// Executors: IExecutor is what guarded execution (Platform::OsTryCatch) runs;
// ExecuterWrapper adapts any callable to it. IVirtualInvoke with VIFunctor is
// the form in which a function is posted to a message thread.

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    namespace details
    {
        // A call through an empty boost::function is fatal rather than a throw.
        template <class F>
        void CallChecked(F& f)
        {
            f();
        }

        template <class Sig>
        void CallChecked(boost::function<Sig>& f)
        {
            ESS_ASSERT_CALLABLE(f);
            f();
        }

        template <class Sig>
        void CallChecked(const boost::function<Sig>& f)
        {
            ESS_ASSERT_CALLABLE(f);
            f();
        }
    }

    class IExecutor : public IBasicInterface
    {
    public:
        virtual void Execute() = 0;
    };

    // Refers to the callable without copying it: keep it next to the callable.
    template <class F>
    class ExecuterWrapper : public IExecutor
    {
    public:
        explicit ExecuterWrapper(F& f) : m_f(f) {}
        void Execute() override { details::CallChecked(m_f); }

    private:
        F& m_f;
    };

    class IVirtualInvoke : public IBasicInterface
    {
    public:
        virtual void Execute() = 0;
    };

    // Owns its copy of the function; created on the posting thread, executed on
    // the target thread.
    template <class F = boost::function<void()>>
    class VIFunctor : public IVirtualInvoke
    {
    public:
        explicit VIFunctor(const F& f) : m_f(f) {}
        void Execute() override { details::CallChecked(m_f); }

    private:
        F m_f;
    };
}
