#pragma once

#include <cstddef>
#include <string>

namespace QmLogV2
{
    // Narrow record text to wide, one element per code point, through the
    // process locale's codec. Any thread.
    std::wstring StringToWString(const std::string& text);
    // The same for size bytes at data (a formatting buffer, say).
    std::wstring StringToWString(const char* data, std::size_t size);
}
