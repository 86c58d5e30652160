#pragma once

// The protocol object of one control connection. The owner feeds it what
// arrives (PutData), and it hands every complete packet to a dispatch context
// (Context.h); Send<T> turns a record into packet bytes and gives them to the
// owner's send function. It owns neither the connection nor its thread.
//
//     MbProto<1, Requests, Responses> proto(true, log, sendFn, onPacket);
//     proto.PutData(bytes);                // dispatches what bytes complete
//     proto.Send(0, 0, Error(...));        // a response: isRequest 0
//
// The responder receives requests and sends responses; the other side the
// opposite. Records are logged on the child log "proto" (texts built only
// when their level is active); non-traceable record types are not logged.
//
// A packet whose command number the incoming list does not have (a newer
// peer's) reaches its context like any other, without a record; the context
// decides what becomes of it.
//
// One thread, the owner's, with no locks. A packet function may call Send
// while PutData runs. Not reused across connections.
//
// Failures: PutData lets the receiver's exceptions (CRC mismatch, payload
// size over the limit, BadIncomingPacket) and any packet function's exception
// through as they are; packets dispatched earlier in the call stay dispatched
// and bytes not yet taken stay buffered. Send refuses a record whose payload
// would be over c_maxPayloadSize with an error record ("Sending <Type>
// refused: ..."); nothing reaches the send function then. Fatal: an empty send function
// ("m_sendFn") or default packet function ("m_handlerFn"), sending a type not
// in the outgoing list ("Sending bad packet with type <key>"), a packet no
// context handles ("ok").

#include <string>

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "MbProtocol/CommandId.h"
#include "MbProtocol/CommandList.h"
#include "MbProtocol/Context.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/PackHeader.h"
#include "MbProtocol/PackReceiver.h"
#include "QmLogV2/Log.h"
#include "Utils/Memory/ByteArray.h"

namespace MbProtocol
{
    namespace detail
    {
        [[noreturn]] void HaltSendingBadType(const std::string& typeKey);
        // The "Sending ..." record of an outgoing packet, when its level is active.
        void LogSending(const QmLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& bytes,
                        const std::string& typeKey);
        // The error record of a record too big to send.
        void LogRefused(const QmLogV2::Log& log, const std::string& typeKey, const std::wstring& reason);
    }

    template <int c_protoVersion, class TReqList, class TRespList>
    class MbProto final : public ContextHandler
    {
    public:
        using DataSendFn = boost::function<void(const Utils::ByteArray&)>;

        MbProto(bool responder, QmLogV2::Log& log, const DataSendFn& sendFn, const Context::OnPacketFn& defaultFn)
            : ContextHandler(defaultFn), m_responder(responder),
              m_log(log, "proto", true, QmLogV2::ChildrenDetach::Forbidden), m_sendFn(sendFn),
              m_receiver(c_protoVersion, responder ? static_cast<const CommandList&>(m_requests) : m_responses),
              m_outgoing(responder ? static_cast<const CommandList*>(&m_responses) : &m_requests)
        {
            ESS_ASSERT(m_sendFn);
        }

        QmLogV2::Log& GetLog() override { return m_log; }

        void PutData(const Utils::ByteArray& data)
        {
            m_receiver.Put(data);
            while (const boost::shared_ptr<Packet> packet = m_receiver.PeekPacket())
                DispatchIncoming(*packet);
        }

        template <class T>
        void Send(ContextId contextToDispatch, ContextId contextToReply, const T& record)
        {
            const std::string typeKey = TypeKey<T>();
            const CommandId n = m_outgoing->TypeToCommand(typeKey);
            if (n.IsBad())
                detail::HaltSendingBadType(typeKey);

            PackHeader header;
            header.isRequest = m_responder ? 0 : 1;
            header.cmd = n;
            header.contextToDispatch = contextToDispatch;
            header.contextToReply = contextToReply;
            header.ver = c_protoVersion;
            Utils::ByteArray bytes;
            try
            {
                // The msgpack writer takes its record by non-const reference but only reads it.
                bytes = MakePacket(header, const_cast<T&>(record));
            }
            catch (const PayloadTooBig& e)
            {
                detail::LogRefused(m_log, typeKey, e.Message());
                return;
            }
            if (!m_outgoing->At(n).m_nonTraceable)
                detail::LogSending(m_log, header, bytes, typeKey);
            m_sendFn(bytes);
        }

    private:
        const bool m_responder;
        QmLogV2::Log m_log;
        const DataSendFn m_sendFn;
        // Before the receiver, which keeps a reference to one of them.
        const TReqList m_requests;
        const TRespList m_responses;
        PackReceiver m_receiver;
        const CommandList* const m_outgoing; // the incoming list is the receiver's
    };
}
