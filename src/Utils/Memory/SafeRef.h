#pragma once

// Counted, non-owning references. An object that hands out references to
// itself derives (virtually) from SafeRefServer; holders keep a SafeRef<TIntf>
// to one of its interfaces instead of a raw pointer. The server counts the
// references alive, and destroying it while any remain is fatal at once rather
// than a use-after-free later:
//
//     class Socket : public virtual Utils::SafeRefServer, public ISocket { ... };
//     Utils::SafeRef<ISocket> ref(&socket, &socket);
//
// Ownership: a SafeRef owns nothing; the server's owner must make every
// reference go (or be reassigned) before the server dies. A server given a flag
// pointer is lenient instead: a leak clears that flag, and nothing is reported.
//
// Threads: references to one server may be made, copied and destroyed on any
// threads at once; the count is atomic. A single SafeRef object is not
// synchronised. SetDebug must be called while no other thread counts references
// to that server, and before any reference is taken: a reference counted in
// before debugging was switched on is not listed, and counting it out then is
// fatal ("i != m_list.end()"). Keeping new references from being taken while the server is
// being destroyed is the owner's business.
//
// Fatal: dereferencing a reference without interface ("m_pIntf"); counting out
// more than was counted in ("prevVal > 0"); destroying a server with references
// left and no flag ("~SafeRefServer <count>[ TYPE {<type>}][ NAME <name>]
// [ EXTRA <registry>]"); SetDebug misuse ("fn", "!fn"); debug registry misuse
// ("Find(pRef) == m_list.end()", "i != m_list.end()", "m_list.size() > 0").

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/AtomicInt.h"

namespace Utils
{
    class BaseSafeRef;
    class SafeRefServer;

    // Events of a server with debugging on, delivered on the thread that
    // counted the reference, outside the registry's lock.
    namespace SafeRefDebug
    {
        struct EvRef
        {
            const BaseSafeRef* m_pRef;
            bool m_countedIn; // false: counted out
        };

        struct EvFailed
        {
            std::string m_text;
        };

        using CallbackFn = boost::function<void(const boost::variant<EvRef, EvFailed>&)>;
    }

    // No build of the system switches the debug registry on by default.
    bool SafeRefDebugModeEnabled();

    class ISafeRefOwner : public IBasicInterface
    {
    public:
        virtual void IncSafeRef(const BaseSafeRef* pRef) const = 0;
        virtual void DecSafeRef(const BaseSafeRef* pRef) const = 0;
    };

    class BaseSafeRef
    {
    public:
        virtual std::string GetTypeInfo() const = 0;
        virtual ~BaseSafeRef() = default;
    };

    // The references currently counted in by one server with debugging on, in
    // the order they were counted in. Every operation takes m_mutex.
    class SafeRefServerDebug
    {
    public:
        class Item
        {
        public:
            Item(const BaseSafeRef* pRef, const std::string& serverTypeName)
                : m_pRef(pRef), m_serverTypeName(serverTypeName)
            {
            }

            // "Server <type>; Ref <reference's type info>"
            std::string GetInfo() const;
            const BaseSafeRef* Ref() const { return m_pRef; }

        private:
            const BaseSafeRef* const m_pRef;
            const std::string m_serverTypeName;
        };

        void Add(const BaseSafeRef* pRef, const SafeRefServer& server);
        void Remove(const BaseSafeRef* pRef);
        // "~SafeRef list\n" and one line per item.
        std::string GetItemsInfo() const;
        bool HasItems() const;

    private:
        using List = std::vector<std::unique_ptr<Item>>;

        // Caller holds m_mutex.
        List::const_iterator Find(const BaseSafeRef* pRef) const;

        List m_list; // guarded by m_mutex
        mutable Platform::Mutex m_mutex;
        std::string m_serverTypeName; // guarded by m_mutex; set at the first Add
    };

    class SafeRefServer : public virtual ISafeRefOwner
    {
    public:
        // A non-null pFlag is set to true now, and to false should the server
        // die with references left (which is then not fatal).
        explicit SafeRefServer(bool* pFlag = nullptr);
        explicit SafeRefServer(const std::string& name, bool* pFlag = nullptr);
        ~SafeRefServer() override;

        SafeRefServer(const SafeRefServer&) = delete;
        SafeRefServer& operator=(const SafeRefServer&) = delete;

        // Gives the flag later; same meaning as in the constructors.
        void Init(bool* pFlag);

        void IncSafeRef(const BaseSafeRef* pRef) const override;
        void DecSafeRef(const BaseSafeRef* pRef) const override;

        // A non-empty fn switches debugging on (the registry then lists the
        // references counted in from now on, and fn sees every count); an empty
        // one switches it off again, keeping the registry.
        void SetDebug(const SafeRefDebug::CallbackFn& fn);

    private:
        void CheckNoRefsLeft() const;

        // acq_rel on add and subtract: the type name written after the first
        // count-in is visible to whoever later sees the count rise from 0 or
        // finds it at destruction; the leak check loads with acquire.
        mutable AtomicInt m_refCount;
        std::shared_ptr<SafeRefServerDebug> m_debug;
        mutable std::string m_typeName; // written once, by the thread that first raises the count from 0
        const std::string m_name;
        bool* m_pFlag = nullptr;
        SafeRefDebug::CallbackFn m_debugFn;
    };

    template <class TIntf>
    class SafeRef : public BaseSafeRef
    {
    public:
        // Empty: no owner, no interface.
        SafeRef() = default;

        // pOwner may be null: such a reference counts nothing.
        SafeRef(const ISafeRefOwner* pOwner, TIntf* pIntf) : m_pOwner(pOwner), m_pIntf(pIntf)
        {
            if (m_pOwner)
                m_pOwner->IncSafeRef(this);
        }

        SafeRef(const SafeRef& other) : m_pOwner(other.m_pOwner), m_pIntf(other.m_pIntf)
        {
            if (m_pOwner)
                m_pOwner->IncSafeRef(this);
        }

        // Also self-assignment counts out and back in.
        SafeRef& operator=(const SafeRef& other)
        {
            if (m_pOwner)
                m_pOwner->DecSafeRef(this);
            m_pOwner = other.m_pOwner;
            m_pIntf = other.m_pIntf;
            if (m_pOwner)
                m_pOwner->IncSafeRef(this);
            return *this;
        }

        ~SafeRef() override
        {
            if (m_pOwner)
                m_pOwner->DecSafeRef(this);
        }

        bool IsEmpty() const { return m_pIntf == nullptr; }

        TIntf* operator->()
        {
            ESS_ASSERT(m_pIntf);
            return m_pIntf;
        }

        const TIntf* operator->() const
        {
            ESS_ASSERT(m_pIntf);
            return m_pIntf;
        }

        // Constness of the reference is not the interface's: holders of a
        // const reference may still take the interface's address.
        TIntf& operator*() const
        {
            ESS_ASSERT(m_pIntf);
            return *m_pIntf;
        }

        std::string GetTypeInfo() const override { return "<unsupported>"; }

    private:
        const ISafeRefOwner* m_pOwner = nullptr;
        TIntf* m_pIntf = nullptr;
    };
}
