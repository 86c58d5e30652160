/*
 * Turns the packet limit, the session count and the send and receive tallies into one line of
 * text, with byte amounts scaled by 1024.
 */
#include <fmt/format.h>

#include <QString>

#include "SessTranspLayer/StlConnection.h"
#include "Utils/Qt/QtHelpers.h"

namespace SessTranspLayer
{
    namespace
    {
        std::string SizeText(long value)
        {
            return Utils::PrefixFormat(value, 1024, 1, QStringLiteral("%1%2")).toStdString();
        }
    }

    StlStats::StlStats(int maxPacket) : m_maxPacket(maxPacket) {}

    std::string StlStats::ToString() const
    {
        return fmt::format("max packet {} bytes; sessions {}; send {}; recv {}", m_maxPacket, m_sessions, ToStr(m_send),
                           ToStr(m_recv));
    }

    std::string StlStats::ToStr(const Element& e)
    {
        // Tested before any figure is read, so an element that has counted nothing prints "N/A"
        // and is not asked for an average.
        if (e.Empty())
            return "N/A";
        return fmt::format("count {}, total {}bytes, avg {}bytes", e.Count(), SizeText(e.Sum()), SizeText(e.Average()));
    }
}
