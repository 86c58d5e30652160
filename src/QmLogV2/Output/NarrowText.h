#pragma once

// Narrow record fields (paths, tag and thread names, numbers) into wide
// formatter output. Internal to the formatters.

#include <string>

#include "QmLogV2/StringToWString.h"

namespace QmLogV2
{
    namespace Detail
    {
        // out += StringToWString(text). Pure ASCII, the usual case, is widened
        // byte by byte: every locale codec maps it to itself, and the codec
        // lookup would cost more than the rest of a CSV row.
        inline void AppendNarrow(std::wstring& out, const std::string& text)
        {
            const std::size_t start = out.size();
            out.resize(start + text.size());
            for (std::size_t i = 0; i < text.size(); ++i)
            {
                const auto c = static_cast<unsigned char>(text[i]);
                if (c >= 0x80)
                {
                    out.resize(start);
                    out += StringToWString(text);
                    return;
                }
                out[start + i] = c;
            }
        }
    }
}
