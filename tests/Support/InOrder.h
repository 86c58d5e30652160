#pragma once

#include <string>
#include <vector>

namespace TestSupport
{
    // True when the parts occur in text in this order, none overlapping the
    // one before.
    inline bool InOrder(const std::string& text, const std::vector<std::string>& parts)
    {
        std::string::size_type pos = 0;
        for (const auto& part : parts)
        {
            pos = text.find(part, pos);
            if (pos == std::string::npos)
                return false;
            pos += part.size();
        }
        return true;
    }
}
