/*
 * Host side of the weak references: keeps the list of live bodies and cuts both directions of the
 * link.
 */
#include "Utils/Memory/WeakRef.h"

#include <algorithm>

namespace Utils
{
    WeakRefHost::~WeakRefHost()
    {
        m_thread.Assert();
        // Body::Delete only nulls its owner pointer, so m_binds stays unchanged during the loop.
        for (detail::IWeakRef* pBody : m_binds)
            pBody->Delete(this);
        m_binds.clear();
    }

    bool WeakRefHost::Empty() const
    {
        return m_binds.empty();
    }

    void WeakRefHost::Delete(const detail::IWeakRef* pSender)
    {
        m_thread.Assert();
        const auto i = std::find(m_binds.begin(), m_binds.end(), pSender);
        ESS_ASSERT(i != m_binds.end());
        m_binds.erase(i);
    }
}
