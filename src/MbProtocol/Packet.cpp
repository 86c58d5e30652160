/*
 * Builds a packet from a header and its payload, and gives it a text form for errors and logs. The
 * constructor runs the header checks, then the lookup in the command list, then the decoding; a
 * failure at any of these steps is reduced to a reason text and thrown as one exception type. The
 * same text form serves that exception and the log records.
 */
#include "MbProtocol/Packet.h"

#include <exception>

#include <boost/any.hpp>

#include "ESS/Raise.h"
#include "MbProtocol/CommandList.h"
#include "Platform/TypeName.h"
#include "QmLogV2/Log.h"
#include "Utils/Text/NumberText.h"

namespace MbProtocol
{
    TagPacket g_tagPacket;

    namespace
    {
        const std::size_t c_dumpBytes = 16;
    }

    // Keeps what follows the last colon, so "MbProtocol::Packet" gives "Packet"; a name without a
    // colon is returned whole.
    std::string FormatTypeid(const std::string& typeKey)
    {
        const std::string name = Platform::FormatTypeidName(typeKey.c_str());
        const std::size_t colon = name.rfind(':');
        return (colon == std::string::npos) ? name : name.substr(colon + 1);
    }

    Packet::Packet(int version, const PackHeader& header, const Utils::ByteArray& payload, const CommandList& commands)
        : m_version(version), m_header(header), m_payload(payload)
    {
        // A failed check returns its reason and a failed decoding throws; both end up in this
        // text. The final throw stands outside the try block, so it is not caught here again.
        std::string reason;
        try
        {
            reason = Init(commands);
        }
        catch (const std::exception& e)
        {
            reason = e.what();
        }
        if (!reason.empty())
            ThrowBadPacket(reason);
    }

    std::string Packet::ValidateHeader(const CommandList& commands) const
    {
        // Any nonzero isRequest counts as a request. Direction is tested before version, so a
        // packet wrong in both reports the direction.
        if ((m_header.isRequest != 0) != commands.IsRequest())
            return "Bad req/resp in packet";
        if (m_header.ver != m_version)
            return "Bad version " + std::to_string(m_header.ver);
        return std::string();
    }

    std::string Packet::Init(const CommandList& commands)
    {
        const std::string reason = ValidateHeader(commands);
        if (!reason.empty())
            return reason;

        // A newer peer's command: the framing held, so the stream can be
        // followed; the packet comes out without a record for its owner to drop.
        const std::int32_t cmd = m_header.cmd.Value();
        // The range is tested before At is asked for the entry. An entry with an empty name counts
        // as not in the list.
        if (cmd < 0 || static_cast<std::size_t>(cmd) >= commands.Count() || commands.At(m_header.cmd).m_name.empty())
            return std::string();

        const CommandList::Info& entry = commands.At(m_header.cmd);
        // Set before Create, so that when decoding throws, the error text can still name the
        // command.
        m_commandType = entry.m_name;
        m_nonTraceable = entry.m_nonTraceable;
        m_data = commands.Create(m_header.cmd, m_payload);
        ESS_ASSERT(m_data);
        return std::string();
    }

    void Packet::ThrowBadPacket(const std::string& reason) const
    {
        const std::string text =
            "Bad incoming packet " + ToString(m_header, m_payload, m_commandType, true, false) + "; " + reason;
        ESS::DoExceptionPayload<BadIncomingPacket>(ESS_LOCATION, ESS::ToWide(text), boost::any());
    }

    std::string Packet::ToString(const PackHeader& header, const Utils::ByteArray& data, const std::string& commandType,
                                 bool withData, bool dataHasHeader)
    {
        const Utils::ByteArray& payload = data;
        const std::size_t payloadOffset = dataHasHeader ? HeaderSize() : 0;
        // Keeps the unsigned subtraction below from wrapping. A whole packet of 37 bytes with a
        // 25-byte header shows as data[12].
        ESS_ASSERT(payloadOffset <= payload.Size());
        const std::size_t payloadSize = payload.Size() - payloadOffset;

        std::string text = "PACKET ";
        text += (header.isRequest != 0) ? "req" : "resp";
        text += " cmd = " + std::to_string(header.cmd.Value());
        if (!commandType.empty())
            text += " [" + FormatTypeid(commandType) + "]";
        text += " contextToDispatch = " + std::to_string(header.contextToDispatch);
        text += " contextToReply = " + std::to_string(header.contextToReply);
        text += " ver = " + std::to_string(header.ver);
        text += " data[" + std::to_string(payloadSize) + "]";
        if (withData)
        {
            text += " {";
            if (payloadSize != 0)
                text += Utils::DumpToHexString(payload.Data() + payloadOffset, payloadSize, c_dumpBytes);
            text += "}";
        }
        return text;
    }

    void Packet::ToLog(std::string prefix, QmLogV2::Log& log, bool asError) const
    {
        // The prefix is a by-value copy, so the added blank stays local. An empty prefix becomes a
        // single blank.
        if (prefix.empty() || prefix.back() != ' ')
            prefix += ' ';

        // Each branch tests its level before building the text, so a packet nobody logs costs no
        // hex dump. An error whose level is inactive falls through to the two branches below.
        if (asError && log.Active(QmLogV2::g_error.Level()))
            log.Add(QmLogV2::g_error, (prefix + ToString(m_header, m_payload, m_commandType, true, false)).c_str());
        else if (log.Active(g_tagPacket.Level()))
            log.Add(g_tagPacket, (prefix + ToString(m_header, m_payload, m_commandType, true, false)).c_str());
        else if (log.Active(QmLogV2::g_info.Level()))
            log.Add(QmLogV2::g_info, (prefix + ToString(m_header, m_payload, m_commandType, false, false)).c_str());
    }
}
