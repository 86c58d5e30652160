/*
 * Routes received packets to named handlers. A context with a non-zero id adds itself to its
 * handler's list on construction and removes itself on destruction, so the raw pointers stay
 * valid. DispatchIncoming picks the context, runs its packet function and offers a declined packet
 * to the default context.
 */
#include "MbProtocol/Context.h"

#include "ESS/Assert.h"
#include "MbProtocol/Packet.h"
#include "QmLogV2/Log.h"
#include "Utils/Base/Notification.h"

namespace MbProtocol
{
    Context::Context(ContextHandler& handler, ContextId id, const std::string& desc, const OnPacketFn& fn)
        : m_handler(handler), m_id(id), m_desc(desc), m_handlerFn(fn)
    {
        ESS_ASSERT(!m_desc.empty());
        ESS_ASSERT(m_handlerFn);
        // The default context is a member built in ContextHandler's constructor, before the
        // derived class supplies GetLog; registering it would call a pure virtual.
        if (!IsDefault())
            m_handler.RegisterContext(this);
    }

    Context::~Context()
    {
        if (!IsDefault())
            m_handler.UnregisterContext(this);
    }

    std::string Context::Info() const
    {
        return "'" + m_desc + "'[" + std::to_string(m_id) + "]";
    }

    bool Context::Dispatch(const Packet& packet)
    {
        const bool handled = m_handlerFn(packet);
        // Read after the packet function returns true, so that function must not destroy its own
        // context.
        if (handled && m_postDispatchFn)
            m_postDispatchFn();
        return handled;
    }

    ContextHandler::ContextHandler(const Context::OnPacketFn& defaultFn)
        : m_defaultContext(*this, 0, "default", defaultFn)
    {
    }

    void ContextHandler::RegisterContext(Context* p)
    {
        ESS_ASSERT(p != 0);
        ESS_ASSERT(!p->IsDefault());
        GetLog().Add(QmLogV2::g_info, "Register context: {}", p->Info());
        m_handlers.push_back(p);
    }

    void ContextHandler::UnregisterContext(Context* p)
    {
        ESS_ASSERT(p != 0);
        GetLog().Add(QmLogV2::g_info, "Unregister context: {}", p->Info());
        if (Utils::details::RemoveAllByValue(m_handlers, p) != 1)
            ESS_HALT("Utils::RemoveAllByValue(m_handlers, p) == 1");
    }

    Context& ContextHandler::ContextFor(ContextId id)
    {
        // Newest first: of two contexts with id 5 the later one wins, and the earlier takes over
        // again once the later is unregistered.
        for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it)
        {
            if ((*it)->Id() == id)
                return **it;
        }
        return m_defaultContext;
    }

    void ContextHandler::DispatchIncoming(const Packet& packet)
    {
        Context& context = ContextFor(packet.Header().contextToDispatch);
        if (!packet.NonTraceable())
            packet.ToLog("Dispatch to " + context.Info() + "; ", GetLog(), false);

        bool ok = context.Dispatch(packet);
        // A refusal by the default context itself is not retried; it goes straight to the
        // assertion.
        if (!ok && !context.IsDefault())
        {
            GetLog().Add(QmLogV2::g_warning, "Packet was not dispatched, try with default handler");
            ok = m_defaultContext.Dispatch(packet);
        }
        ESS_ASSERT(ok);
    }
}
