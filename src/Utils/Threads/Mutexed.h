#pragma once

// A value behind its own mutex. Mutexed is a handle: copies and assignments
// share one Body (mutex and value), which dies with the last handle, the value
// before the mutex. The value is reachable only through a Ptr, which holds the
// body's mutex from construction to destruction.
//
// Threads: any thread may take a Ptr; with a recursive TMutex (the system uses
// Platform::MutexRecursive) one thread may hold several Ptrs on one body at
// once, and other threads block until the last of them goes. Copying a handle
// takes no lock (the shared count is atomic), but one handle object must not
// be assigned on one thread while another reads it. A Ptr does not keep the
// body alive: it must not outlive the handles.
//
// Fatal: a Ptr made on a null body ("m_p != 0").
//
//     Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive> keys;
//     keys.LockPtr()->insert("name");

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"

namespace Utils
{
    template <class T, class TMutex>
    class Mutexed
    {
    public:
        struct Body
        {
            Body() : m_value() {}
            explicit Body(T&& value) : m_value(std::move(value)) {}
            Body(const Body&) = delete;
            Body& operator=(const Body&) = delete;

            // Declared first so that it outlives the value.
            TMutex m_mutex;
            T m_value; // guarded by m_mutex
        };

        class Ptr
        {
        public:
            explicit Ptr(Body* p) : m_p(p)
            {
                ESS_ASSERT(m_p != 0);
                m_p->m_mutex.lock();
            }

            ~Ptr()
            {
                if (m_p)
                    m_p->m_mutex.unlock();
            }

            Ptr(const Ptr&) = delete;
            Ptr& operator=(const Ptr&) = delete;

            T* operator->() const
            {
                ESS_ASSERT(m_p != 0);
                return &m_p->m_value;
            }

            T& operator*() const
            {
                ESS_ASSERT(m_p != 0);
                return m_p->m_value;
            }

        private:
            Body* const m_p; // not counted: see the contract above
        };

        Mutexed() : m_body(boost::make_shared<Body>()) {}
        explicit Mutexed(T value) : m_body(boost::make_shared<Body>(std::move(value))) {}

        // Copies share the body. Declared so that no move can leave a handle
        // without one.
        Mutexed(const Mutexed&) = default;
        Mutexed& operator=(const Mutexed&) = default;

        Ptr LockPtr() const { return Ptr(m_body.get()); }

    private:
        boost::shared_ptr<Body> m_body;
    };
}
