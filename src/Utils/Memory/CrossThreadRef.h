#pragma once

// A reference to a value that is used on another thread, the host's: AsyncCall
// posts a call of the stored function to the host, which runs it there only
// while IHost::IsAlive says the target still exists.
//
// Ownership: copies share one body. The body owns the data store (the value
// and the host) and a destroy list of objects that live as long as the body.
// The body ends with the last copy; a posted call keeps the data store (not
// the destroy list) until it has run.
//
// An empty reference has no body; using it calls its empty-access handler,
// when it has one, with the reference itself.
//
// Threads: the const operations may run on any thread, on copies or on one
// object shared read-only; assigning to or destroying one object must not
// race with other use of that same object.
//
// Fatal: a null host or a null object in the destroy list ("host", "p");
// using an empty reference without a handler ("No handler, access to empty
// ref") or with an empty handler function ("fn").

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    namespace CtRefImpl
    {
        // The side that runs the calls.
        class IHost : public IBasicInterface
        {
        public:
            // Queues fn to run later on the host's thread; false when the host no longer takes calls.
            virtual bool Post(const boost::function<void()>& fn) = 0;
            // Whether the caller runs on the host's thread.
            virtual bool IsHostThread() const = 0;
            // Asked on the host's thread before each posted call.
            virtual bool IsAlive() const = 0;
        };

        using DestroyList = std::vector<std::unique_ptr<IVirtualDestroy>>;

        // The run-time type names as the compiler records them, in list order.
        inline std::string DestroyListInfo(const DestroyList& list)
        {
            std::string result;
            for (const std::unique_ptr<IVirtualDestroy>& p : list)
            {
                if (!result.empty())
                    result += ", ";
                const IVirtualDestroy& item = *p;
                result += typeid(item).name();
            }
            return result;
        }

        template <class T>
        class DataStore : boost::noncopyable
        {
        public:
            DataStore(const T& value, const std::shared_ptr<IHost>& host) : m_value(value), m_host(host)
            {
                ESS_ASSERT(host);
            }

            const T& Value() const { return m_value; }
            IHost& Host() const { return *m_host; }

        private:
            const T m_value;
            const std::shared_ptr<IHost> m_host;
        };

        template <class T>
        class Body : boost::noncopyable
        {
        public:
            Body(const std::shared_ptr<const DataStore<T>>& store, DestroyList destroyList)
                : m_store(store), m_destroyList(std::move(destroyList))
            {
                for (const std::unique_ptr<IVirtualDestroy>& p : m_destroyList)
                    ESS_ASSERT(p);
            }

            const std::shared_ptr<const DataStore<T>>& Store() const { return m_store; }
            const DestroyList& List() const { return m_destroyList; }

        private:
            const std::shared_ptr<const DataStore<T>> m_store;
            const DestroyList m_destroyList;
        };

        template <class T>
        class CrossThreadRef : public IVirtualDestroy
        {
        public:
            using EmptyHandler = boost::function<void(const IVirtualDestroy&)>;

            // Empty; any use is fatal.
            CrossThreadRef() = default;

            // Empty; any use calls onEmptyAccess.
            explicit CrossThreadRef(const EmptyHandler& onEmptyAccess)
                : m_emptyHandler(std::make_shared<const EmptyHandler>(onEmptyAccess))
            {
            }

            CrossThreadRef(const T& value, const std::shared_ptr<IHost>& host, DestroyList destroyList = DestroyList())
                : m_body(std::make_shared<const Body<T>>(std::make_shared<const DataStore<T>>(value, host),
                                                         std::move(destroyList)))
            {
            }

            CrossThreadRef(const CrossThreadRef&) = default;
            CrossThreadRef& operator=(const CrossThreadRef&) = default;
            ~CrossThreadRef() override = default;

            // Posts a call of the stored function; false when empty, else Post's answer.
            bool AsyncCall() const
            {
                if (CheckIfEmpty())
                    return false;
                const std::shared_ptr<const DataStore<T>> store = m_body->Store();
                return store->Host().Post([store]() {
                    if (store->Host().IsAlive())
                        store->Value()();
                });
            }

            // False when there is a body; for an empty reference calls the handler and returns true.
            bool CheckIfEmpty() const
            {
                if (m_body)
                    return false;
                if (!m_emptyHandler)
                    ESS_HALT("No handler, access to empty ref");
                const EmptyHandler& fn = *m_emptyHandler;
                ESS_ASSERT(fn);
                fn(*this);
                return true;
            }

            std::string DebugInfo() const
            {
                if (!m_body)
                    return "(empty)";
                return "use count " + std::to_string(m_body.use_count()) + ", destroy list [" +
                       DestroyListInfo(m_body->List()) + "]";
            }

        private:
            std::shared_ptr<const Body<T>> m_body;                 // null for an empty reference
            std::shared_ptr<const EmptyHandler> m_emptyHandler; // may be null
        };
    }
}
