/*
 * Keeps the ordered list of directions and renders it as text. Add is the gate for the list:
 * because it admits only complete directions with new ids, Remove and Find can stop at the first
 * match and Info can dereference both pointers. Nothing here locks.
 */
#include "QmLogV2/LogDirections.h"

#include <algorithm>
#include <typeinfo>

#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "QmLogV2/StringToWString.h"

namespace QmLogV2
{
    namespace
    {
        // The dynamic class after its last "::", then " '<info>'" when there is one.
        template <class T>
        std::wstring Describe(const T& object)
        {
            std::string name = Platform::FormatTypeidName(typeid(object).name());
            const auto pos = name.rfind("::");
            // "A::B" becomes "B"; a name without "::" stays whole.
            if (pos != std::string::npos)
                name.erase(0, pos + 2);
            std::wstring res = StringToWString(name);
            const std::wstring info = object.Info();
            if (!info.empty())
                res += fmt::format(L" '{}'", info);
            return res;
        }
    }

    std::wstring LogDirections::Direction::Info() const
    {
        // Dereferences both pointers, so call it only on a direction for which Valid() holds.
        return fmt::format(L"id '{}'; formatter {}; device {}", StringToWString(m_id), Describe(*m_formatter),
                           Describe(*m_device));
    }

    void LogDirections::Add(const Direction& dir)
    {
        ESS_ASSERT(dir.Valid());
        if (Find(dir.m_id) != nullptr)
            ESS_HALT("Dublicate direction: " + dir.m_id);
        m_list.push_back(dir);
    }

    bool LogDirections::Remove(const std::string& id)
    {
        const auto it = std::find_if(m_list.begin(), m_list.end(), [&](const Direction& d) { return d.m_id == id; });
        if (it == m_list.end())
            return false;
        m_list.erase(it);
        return true;
    }

    // The pointer refers into m_list, so a later Add, Remove or Clear may leave it dangling.
    const LogDirections::Direction* LogDirections::Find(const std::string& id) const
    {
        for (const auto& dir : m_list)
        {
            if (dir.m_id == id)
                return &dir;
        }
        return nullptr;
    }

    std::wstring LogDirections::Info() const
    {
        std::wstring res;
        for (const auto& dir : m_list)
        {
            if (!res.empty())
                res += L"\n";
            res += dir.Info();
        }
        return res;
    }
}
