#pragma once

// One decoded incoming control packet: its header, its payload and the record
// decoded from it. The constructor checks the header against the receiving
// side's command list and decodes the payload, or throws BadIncomingPacket.
// A command number the list does not have (a newer peer's) is no fault of the
// stream: such a packet carries its header and payload but no record and no
// type key, As<T>() gives nothing for it, and its owner drops it.
//
// Held by shared pointer; used on the thread of its protocol object. The
// record is shared with whoever takes it through As<T>().
//
// Fatal: a create step that yields no record ("m_data"); a record whose type
// key matches but whose cast fails ("res != 0"); a text form asked for with a
// header offset beyond the data ("payloadOffset <= payload.Size()").

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "MbProtocol/CommandId.h"
#include "MbProtocol/PackHeader.h"
#include "QmLogV2/Tag.h"
#include "QmMeta/QmMetaObject.h"
#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    class Log;
}

namespace MbProtocol
{
    class CommandList;

    // A packet that fails its checks or does not decode.
    class BadIncomingPacket : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // The per-packet trace tag ("Packet", level 16).
    class TagPacket : public QmLogV2::UserTag
    {
    };

    extern TagPacket g_tagPacket;

    // The bare class name of a type key ("N3Foo5StartE" gives "Start").
    std::string FormatTypeid(const std::string& typeKey);

    class Packet : boost::noncopyable
    {
    public:
        Packet(int version, const PackHeader& header, const Utils::ByteArray& payload, const CommandList& commands);

        const PackHeader& Header() const { return m_header; }
        const Utils::ByteArray& Payload() const { return m_payload; }
        // Empty, as Data(), when the command is not in the list.
        const std::string& CommandType() const { return m_commandType; }
        bool NonTraceable() const { return m_nonTraceable; }
        const boost::shared_ptr<QmMeta::Object>& Data() const { return m_data; }

        // The record as a T, or empty when the packet carries another type or none.
        template <class T>
        boost::shared_ptr<T> As() const
        {
            if (!m_data || m_commandType != TypeKey<T>())
                return boost::shared_ptr<T>();
            boost::shared_ptr<T> res = boost::dynamic_pointer_cast<T>(m_data);
            ESS_ASSERT(res != 0);
            return res;
        }

        // Empty when the header fits the list and the version.
        std::string ValidateHeader(const CommandList& commands) const;
        // Empty when the packet was decoded, or when its command is not in
        // the list (no record then).
        std::string Init(const CommandList& commands);
        [[noreturn]] void ThrowBadPacket(const std::string& reason) const;

        // "PACKET req cmd = 3 [Start] contextToDispatch = 0 contextToReply = 0
        // ver = 1 data[12] {0a aa ...}". With dataHasHeader, data is a whole
        // packet and its first 25 bytes are skipped.
        static std::string ToString(const PackHeader& header, const Utils::ByteArray& data,
                                    const std::string& commandType, bool withData, bool dataHasHeader);

        // At most one record: as an error when asked and active, else under
        // g_tagPacket with data, else as info without data.
        void ToLog(std::string prefix, QmLogV2::Log& log, bool asError) const;

    private:
        int m_version;
        PackHeader m_header;
        Utils::ByteArray m_payload;
        std::string m_commandType;
        bool m_nonTraceable = false;
        boost::shared_ptr<QmMeta::Object> m_data;
    };
}
