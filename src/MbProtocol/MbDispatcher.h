#pragma once

// Turns a received packet into a call of one member of an events interface:
// each added record type gets a handler that takes the packet's record as
// that type, when it is one, and calls the member with it. The member gets
// the packet's own record, no copy.
//
//     MbDispatcher<IEvents> dispatcher(events, onMatch);
//     dispatcher.Add(&IEvents::OnStart); // void OnStart(const Start&)
//     dispatcher.Dispatch(packet);       // false: no handler took it
//
// Handlers are offered the packet in the order they were added; none takes
// a packet without a record (a command the list does not know). The match
// hook (may be empty) runs after a type matched and before the member.
//
// One thread, the caller's; not copyable (the handlers point back at it).

#include <functional>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "MbProtocol/CommandId.h"
#include "MbProtocol/Packet.h"
#include "QmMeta/QmMetaObject.h"

namespace MbProtocol
{
    template <class TEvents>
    class MbDispatcher : boost::noncopyable
    {
    public:
        using OnDispMatchFn = std::function<void(const Packet&, const QmMeta::Object&, const std::string&)>;

        MbDispatcher(TEvents& events, const OnDispMatchFn& onDispMatch) : m_events(events), m_onDispMatch(onDispMatch) {}

        template <class T>
        void Add(void (TEvents::*member)(const T&))
        {
            m_typeHandlers.push_back([this, member](const Packet& packet) {
                const boost::shared_ptr<T> record = packet.As<T>();
                if (!record)
                    return false;
                if (m_onDispMatch)
                    m_onDispMatch(packet, *record, TypeKey<T>());
                (m_events.*member)(*record);
                return true;
            });
        }

        bool Dispatch(const Packet& packet) const
        {
            for (const auto& handler : m_typeHandlers)
            {
                if (handler(packet))
                    return true;
            }
            return false;
        }

    private:
        TEvents& m_events;
        const OnDispMatchFn m_onDispMatch;
        std::vector<std::function<bool(const Packet&)>> m_typeHandlers;
    };
}
