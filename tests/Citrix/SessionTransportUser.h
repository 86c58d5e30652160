#pragma once

// For the test driver libraries that play the plug-in's side of the session:
// a message object on a driver thread that owns the channel-side control
// transport (the session transport as the client) and hears its events on
// that thread.

#include <memory>
#include <string>

#include "Citrix/Client/CitrixClientToMbc.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/Log.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DriverSupport
{
    class SessionTransportUser : public iCore::MsgObject
    {
    protected:
        // logName: the node below the log root.
        SessionTransportUser(iCore::MsgThread& thread, const std::string& logName)
            : iCore::MsgObject(thread, OwnedByThread),
              m_log(QmLogV2::RootNode(), logName, false, QmLogV2::ChildrenDetach::Forbidden),
              m_listener(*this),
              m_transport(Citrix::Client::CreateTransport(thread, m_log, m_listener))
        {
        }

        // The transport goes first: no event may reach the object while it
        // is being destroyed (one that did would find these empty handlers).
        ~SessionTransportUser() override { m_transport.reset(); }

        virtual void OnStateChanged() {}
        virtual void OnRecvData(const Utils::ByteArray&) {}

        QmLogV2::Log m_log;

    private:
        // A message object cannot be the listener itself: both derive from
        // IVirtualDestroy.
        class Listener : public MediaBridgeControl::IMbcTranspEvents
        {
        public:
            explicit Listener(SessionTransportUser& user) : m_user(user) {}
            void OnStateChanged() override { m_user.OnStateChanged(); }
            void OnRecvData(const Utils::ByteArray& data) override { m_user.OnRecvData(data); }

        private:
            SessionTransportUser& m_user;
        };

        Listener m_listener;

    protected:
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transport;
    };
}
