#pragma once

// A call with one argument, bound to a call object shared between copies.
// Default-constructed it is unbound (IsBound() is false); calling it then is
// fatal ("m_call != 0").
// The call object is invoked on the caller's thread; copies share it.

#include <memory>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    template <class T>
    class MethodBindArg
    {
    public:
        class ICall : public IBasicInterface
        {
        public:
            virtual void Call(T arg) = 0;
        };

        class CallFreeFn : public ICall
        {
        public:
            using Fn = void (*)(T);

            explicit CallFreeFn(Fn fn) : m_fn(fn) {}
            void Call(T arg) override { m_fn(arg); }

        private:
            Fn m_fn;
        };

        MethodBindArg() = default;
        explicit MethodBindArg(std::shared_ptr<ICall> call) : m_call(std::move(call)) {}

        // False for a default-constructed holder: calling it would be fatal.
        bool IsBound() const { return m_call != nullptr; }

        void operator()(T arg) const
        {
            ESS_ASSERT(m_call != 0);
            m_call->Call(arg);
        }

    private:
        std::shared_ptr<ICall> m_call; // may be empty
    };
}
