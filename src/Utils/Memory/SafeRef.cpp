/*
 * Counts the references held on a server object and checks, when the server is destroyed, that
 * none is left. IncSafeRef and DecSafeRef move one atomic count; once SetDebug has installed a
 * callback, they also keep a mutex-guarded list of the single references and tell the callback
 * while it is set. The destructor reads the count: above zero it clears the caller's flag if there
 * is one, otherwise it reports a text and halts.
 */
#include "Utils/Memory/SafeRef.h"

#include <mutex>
#include <typeinfo>

#include "ESS/TryCatchUnexpected.h"

namespace Utils
{
    bool SafeRefDebugModeEnabled()
    {
        return false;
    }

    // ---------------------------------------------------------------------------

    std::string SafeRefServerDebug::Item::GetInfo() const
    {
        // Reads through m_pRef, so a reference has to leave the list before it dies.
        return "Server " + m_serverTypeName + "; Ref " + m_pRef->GetTypeInfo();
    }

    // Matches by address and takes no lock itself: Add and Remove call it with m_mutex held.
    SafeRefServerDebug::List::const_iterator SafeRefServerDebug::Find(const BaseSafeRef* pRef) const
    {
        for (auto i = m_list.begin(); i != m_list.end(); ++i)
        {
            if ((*i)->Ref() == pRef)
                return i;
        }
        return m_list.end();
    }

    void SafeRefServerDebug::Add(const BaseSafeRef* pRef, const SafeRefServer& server)
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        ESS_ASSERT(Find(pRef) == m_list.end());
        if (m_serverTypeName.empty())
            m_serverTypeName = typeid(server).name();
        m_list.push_back(std::make_unique<Item>(pRef, m_serverTypeName));
    }

    void SafeRefServerDebug::Remove(const BaseSafeRef* pRef)
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        const auto i = Find(pRef);
        ESS_ASSERT(i != m_list.end());
        m_list.erase(i);
    }

    std::string SafeRefServerDebug::GetItemsInfo() const
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        ESS_ASSERT(m_list.size() > 0);
        std::string info = "~SafeRef list\n";
        for (const auto& item : m_list)
            info += item->GetInfo() + "\n";
        return info;
    }

    bool SafeRefServerDebug::HasItems() const
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        return !m_list.empty();
    }

    // ---------------------------------------------------------------------------

    SafeRefServer::SafeRefServer(bool* pFlag)
    {
        Init(pFlag);
    }

    SafeRefServer::SafeRefServer(const std::string& name, bool* pFlag) : m_name(name)
    {
        Init(pFlag);
    }

    SafeRefServer::~SafeRefServer()
    {
        ESS::TryCatchUnexpected([this]() { CheckNoRefsLeft(); }, ESS::tcsAlwaysCatch, L"Utils::SafeRefServer");
    }

    void SafeRefServer::Init(bool* pFlag)
    {
        m_pFlag = pFlag;
        if (m_pFlag)
            *m_pFlag = true;
    }

    void SafeRefServer::IncSafeRef(const BaseSafeRef* pRef) const
    {
        const int prevVal = m_refCount.FetchAdd(1, std::memory_order_acq_rel);
        // Only the thread that raised the count from 0 writes, so no lock; the
        // first type seen stays, even if a later reference sees a base part.
        if (prevVal == 0 && m_typeName.empty())
            m_typeName = typeid(*this).name();

        if (m_debug)
        {
            m_debug->Add(pRef, *this);
            // Add has released its mutex by now, so the callback runs outside that lock.
            if (m_debugFn)
                m_debugFn(SafeRefDebug::EvRef{pRef, true});
        }
    }

    void SafeRefServer::DecSafeRef(const BaseSafeRef* pRef) const
    {
        const int prevVal = m_refCount.FetchSub(1, std::memory_order_acq_rel);
        // prevVal is the count before the subtraction: the last release sees 1 and passes, one
        // release too many sees 0 and is fatal.
        ESS_ASSERT(prevVal > 0);

        if (m_debug)
        {
            m_debug->Remove(pRef);
            if (m_debugFn)
                m_debugFn(SafeRefDebug::EvRef{pRef, false});
        }
    }

    void SafeRefServer::SetDebug(const SafeRefDebug::CallbackFn& fn)
    {
        // While a callback is set, only an empty fn is accepted, so replacing one takes two calls.
        // Clearing leaves m_debug in place, so Remove still finds the references listed so far.
        if (m_debugFn)
        {
            ESS_ASSERT(!fn);
            m_debugFn.clear();
            return;
        }

        ESS_ASSERT(fn);
        m_debugFn = fn;
        if (!m_debug)
            m_debug = std::make_shared<SafeRefServerDebug>();
    }

    void SafeRefServer::CheckNoRefsLeft() const
    {
        // Runs after the derived parts are gone (virtual base), so the type
        // name recorded at the first reference is all that names the object.
        const int count = m_refCount.AtomicLoad(std::memory_order_acquire);
        if (count == 0)
            return;

        // With two references left, type name T and name a, the text is "~SafeRefServer 2 TYPE {T}
        // NAME a".
        std::string text = "~SafeRefServer " + std::to_string(count);
        if (!m_typeName.empty())
            text += " TYPE {" + m_typeName + "}";
        if (!m_name.empty())
            text += " NAME " + m_name;
        // References counted before SetDebug are not listed; an empty list adds nothing.
        if (m_debug && m_debug->HasItems())
            text += " EXTRA " + m_debug->GetItemsInfo();

        // A flag takes the place of both the callback and the halt. Init set it to true and it is
        // written again here, so it must outlive the server.
        if (m_pFlag)
        {
            *m_pFlag = false;
            return;
        }

        if (m_debugFn)
            m_debugFn(SafeRefDebug::EvFailed{text});
        ESS_HALT(text);
    }
}
