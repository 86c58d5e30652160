/*
 * Turns a drive record into one line of diagnostic text, naming the type and passing both byte
 * counts through one shared size formatter.
 */
#include "Platform/DriveInfo.h"

#include <fmt/xchar.h>

#include "Utils/Qt/QtHelpers.h"

namespace Platform
{
    namespace
    {
        std::wstring SizeText(std::uint64_t bytes)
        {
            // The base of 1024 and the single decimal make 1536 bytes read as one and a half K.
            return Utils::QStringToWString(
                Utils::PrefixFormat(static_cast<long>(bytes), 1024, 1, QStringLiteral("%1%2")));
        }
    }

    std::wstring DriveInfo::TypeToString(Type type)
    {
        switch (type)
        {
        case dtRemovable:
            return L"Removable";
        case dtFixed:
            return L"Fixed";
        case dtRemote:
            return L"Remote";
        case dtCdRom:
            return L"CD-Rom";
        case dtRam:
            return L"RAM";
        }
        // Reached by a combination such as dtRemovable | dtFixed (3), which matches no case.
        return L"Unknown";
    }

    std::wstring DriveInfo::ToString() const
    {
        return fmt::format(L"Drive {} {}, total space: {}, free space: {}, available: {}", m_name, TypeToString(m_type),
                           SizeText(m_totalSize), SizeText(m_freeSize), SizeText(m_freeSize));
    }
}
