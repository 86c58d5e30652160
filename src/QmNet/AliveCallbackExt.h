#pragma once

// AliveCallbackExt: the alive guard of a network-side implementation object,
// with a reset. Every completion handler and posted command of the object is
// wrapped by it; once the guard is reset or destroyed, wrappers made earlier
// still complete (on the guard's thread) but do nothing.
//
// Threads: the guard is bound to the thread that creates it (the network
// thread). Wrapping may happen on any thread (owners wrap the commands they
// post), hence m_proxyMutex; resetting, destroying and running wrappers on the
// bound thread only.
//
// Fatal: resetting, destroying or running a wrapper off the bound thread
// ("Current()", the thread checker's text).

#include <memory>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "Platform/Mutex.h"
#include "Utils/Memory/AliveCallback.h"

namespace QmNet
{
    class AliveCallbackExt : boost::noncopyable
    {
    public:
        AliveCallbackExt() : m_guard(std::make_unique<Guard>()) {}

        template <class... TArgs>
        boost::function<void(TArgs...)> operator()(const boost::function<void(TArgs...)>& fn) const
        {
            const std::lock_guard<Platform::Mutex> lock(m_proxyMutex);
            return (*m_guard)(fn);
        }

        // Retires every wrapper made so far.
        void ResetCallbacks()
        {
            auto fresh = std::make_unique<Guard>();
            const std::lock_guard<Platform::Mutex> lock(m_proxyMutex);
            // The old guard's destructor checks the thread and marks its proxy dead.
            m_guard = std::move(fresh);
        }

    private:
        using Guard = Utils::AliveCallback<Utils::details::AliveCallbackStrategyThreadUnsafe>;

        mutable Platform::Mutex m_proxyMutex;
        std::unique_ptr<Guard> m_guard; // guarded by m_proxyMutex
    };
}
