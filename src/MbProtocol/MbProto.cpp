/*
 * Holds the parts of sending that do not depend on the record type, so the MbProto template can
 * share them across its instantiations.
 */
#include "MbProtocol/MbProto.h"

#include "MbProtocol/Packet.h"
#include "Utils/Text/StringConv.h"

namespace MbProtocol
{
    namespace detail
    {
        void HaltSendingBadType(const std::string& typeKey)
        {
            ESS_HALT("Sending bad packet with type " + typeKey);
        }

        // Tests the packet tag's level first, so at most one text is built; the two differ in
        // ToString's fourth argument.
        void LogSending(const QmLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& bytes,
                        const std::string& typeKey)
        {
            // Both under the info tag; received packets use g_tagPacket instead.
            if (log.Active(g_tagPacket.Level()))
                log.Add(QmLogV2::g_info, ("Sending " + Packet::ToString(header, bytes, typeKey, true, true)).c_str());
            else if (log.Active(QmLogV2::g_info.Level()))
                log.Add(QmLogV2::g_info, ("Sending " + Packet::ToString(header, bytes, typeKey, false, true)).c_str());
        }

        void LogRefused(const QmLogV2::Log& log, const std::string& typeKey, const std::wstring& reason)
        {
            // The format and reason are wide, so the narrow type name is widened first.
            log.Add(QmLogV2::g_error, L"Sending {} refused: {}", Utils::LocaleStringToUnicode(FormatTypeid(typeKey)),
                    reason);
        }
    }
}
