#pragma once

// Dispatch contexts: named packet handlers with a numeric id. Every protocol
// object (MbProto.h) is a ContextHandler with a default context, id 0, made
// from the packet function given to it; further contexts register with it by
// being constructed with another id and unregister when destroyed. A packet
// goes to the context its contextToDispatch field names: the newest
// registration with that id, else the default context.
//
// Neither contexts nor handlers lock: both live on the protocol object's
// thread. A registered context must be destroyed before its handler.
//
// Fatal: an empty description ("!m_desc.empty()") or packet function
// ("m_handlerFn"); registering a null ("p != 0") or default
// ("!p->IsDefault()") context; unregistering a context that is not registered
// exactly once ("Utils::RemoveAllByValue(m_handlers, p) == 1"); a packet that
// neither its context nor the default context handles ("ok").

#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "MbProtocol/CommandId.h"
#include "Utils/Base/BasicInterface.h"

namespace QmLogV2
{
    class Log;
}

namespace MbProtocol
{
    class ContextHandler;
    class Packet;

    class Context : public Utils::IVirtualDestroy, boost::noncopyable
    {
    public:
        // True when the packet was handled.
        using OnPacketFn = boost::function<bool(const Packet&)>;
        using PostDispatchFn = boost::function<void()>;

        // A context with an id other than 0 registers itself with handler.
        Context(ContextHandler& handler, ContextId id, const std::string& desc, const OnPacketFn& fn);
        ~Context() override;

        ContextId Id() const { return m_id; }
        bool IsDefault() const { return m_id == 0; }

        // "'desc'[id]".
        std::string Info() const;

        // Runs fn after every packet the packet function handled; empty for none.
        void SetPostDispatchFn(const PostDispatchFn& fn) { m_postDispatchFn = fn; }

        bool Dispatch(const Packet& packet);

    private:
        ContextHandler& m_handler;
        const ContextId m_id;
        const std::string m_desc;
        const OnPacketFn m_handlerFn;
        PostDispatchFn m_postDispatchFn;
    };

    class ContextHandler : boost::noncopyable
    {
    public:
        // The default context's packet function must accept every packet.
        explicit ContextHandler(const Context::OnPacketFn& defaultFn);

        // The log of the register, unregister and dispatch records.
        virtual QmLogV2::Log& GetLog() = 0;

        // Called by Context only.
        void RegisterContext(Context* p);
        void UnregisterContext(Context* p);

    protected:
        // Not a polymorphic owner: nothing deletes a protocol object through this.
        ~ContextHandler() = default;

        // Logs the packet (unless its type is non-traceable) and hands it to
        // its context, falling back to the default context.
        void DispatchIncoming(const Packet& packet);

    private:
        Context& ContextFor(ContextId id);

        std::vector<Context*> m_handlers; // registration order, not owned
        Context m_defaultContext;
    };
}
