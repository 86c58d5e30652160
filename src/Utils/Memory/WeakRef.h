#pragma once

// Weak references handed out by a host: a WeakRefHost gives out WeakRef<T>
// values that stay usable while the host lives and become detectably invalid
// (Empty()) when it is destroyed, instead of dangling:
//
//     Utils::WeakRefHost host;
//     Utils::WeakRef<IFoo&> ref = host.Create<IFoo&>(foo);
//     if (!ref.Empty())
//         ref.Value().Bar();
//
// Ownership: copies of a reference share one body; the body lives until its
// last copy goes. The host keeps a plain list of the live bodies it handed
// out; a body leaving takes itself off that list, and a dying host tells each
// listed body to forget it. A reference type T is held as the address of its
// referent, which the caller keeps alive.
//
// Threads: single-threaded. The host is bound to its creating thread; Create,
// a body leaving and the host's destruction assert it. Value() and copying do
// not check, but belong to that thread as well.
//
// Fatal: use off the host's thread ("Current()"); Value() without a body
// ("m_body != 0") or after the host died ("Valid()"); a body that cannot be
// made ("pBody != 0"); a body told to forget a host other than its own
// ("m_pOwner == pSender"); the host asked to drop a body it does not list
// ("i != m_binds.end()").

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/ThreadContextChecker.h"

namespace Utils
{
    namespace detail
    {
        // Between a host and its bodies: each tells the other that it leaves.
        class IWeakRef : public IBasicInterface
        {
        public:
            virtual void Delete(const IWeakRef* pSender) = 0;
        };
    }

    class WeakRefHost;

    template <class T> class WeakRef
    {
        // A reference is kept as the address of its referent.
        using Stored = std::conditional_t<std::is_reference<T>::value, std::remove_reference_t<T>*, T>;

        class Body : public detail::IWeakRef
        {
        public:
            Body(T value, detail::IWeakRef* pOwner) : m_pOwner(pOwner), m_value(ToStored(std::forward<T>(value))) {}

            ~Body() override
            {
                if (m_pOwner != nullptr)
                    m_pOwner->Delete(this);
            }

            void Delete(const detail::IWeakRef* pSender) override
            {
                ESS_ASSERT(m_pOwner == pSender);
                m_pOwner = nullptr;
            }

            bool Valid() const { return m_pOwner != nullptr; }

            const T& Value() const
            {
                ESS_ASSERT(Valid());
                if constexpr (std::is_reference<T>::value)
                    return *m_value;
                else
                    return m_value;
            }

            const Stored& Raw() const { return m_value; }

        private:
            static Stored ToStored(T value)
            {
                if constexpr (std::is_reference<T>::value)
                    return &value;
                else
                    return Stored(std::move(value));
            }

            detail::IWeakRef* m_pOwner; // null once the host is gone
            Stored m_value;
        };

    public:
        // Without a body: Empty(), and Value() is fatal.
        WeakRef() = default;

        const T& Value() const
        {
            ESS_ASSERT(m_body != 0);
            return m_body->Value();
        }

        // True without a body and once the host is gone.
        bool Empty() const { return m_body == nullptr || !m_body->Valid(); }

        // Equal when both are empty, or both valid with equal values (equal
        // referents' addresses for a reference type).
        bool operator==(const WeakRef& other) const
        {
            if (Empty() || other.Empty())
                return Empty() && other.Empty();
            return m_body->Raw() == other.m_body->Raw();
        }

        bool operator!=(const WeakRef& other) const { return !(*this == other); }

    private:
        friend class WeakRefHost;

        // The host registers *pBody in its list.
        WeakRef(T value, detail::IWeakRef* pOwner, detail::IWeakRef*& pBody)
            : m_body(std::make_shared<Body>(std::forward<T>(value), pOwner))
        {
            pBody = m_body.get();
        }

        std::shared_ptr<Body> m_body;
    };

    class WeakRefHost : public detail::IWeakRef, boost::noncopyable
    {
    public:
        WeakRefHost() = default;
        // Every listed body forgets its host, oldest first.
        ~WeakRefHost() override;

        template <class T> WeakRef<T> Create(T value)
        {
            m_thread.Assert();
            detail::IWeakRef* pBody = nullptr;
            WeakRef<T> ref(std::forward<T>(value), this, pBody);
            ESS_ASSERT(pBody != 0);
            m_binds.push_back(pBody);
            return ref;
        }

        // True when no reference handed out by this host is alive.
        bool Empty() const;

        // A body leaves: takes it off the list.
        void Delete(const detail::IWeakRef* pSender) override;

    private:
        ThreadContextChecker m_thread;
        std::vector<detail::IWeakRef*> m_binds; // oldest first; host's thread only
    };
}
