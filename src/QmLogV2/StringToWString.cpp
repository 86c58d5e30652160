#include "QmLogV2/StringToWString.h"

#include "Utils/StringConv.h"

namespace QmLogV2
{
    std::wstring StringToWString(const std::string& text)
    {
        return StringToWString(text.data(), text.size());
    }

    std::wstring StringToWString(const char* data, std::size_t size)
    {
        // Every locale codec of the system maps ASCII to itself; most record
        // texts are ASCII, and this spares them the trip through QString.
        for (std::size_t i = 0; i < size; ++i)
        {
            if (static_cast<unsigned char>(data[i]) >= 0x80)
                return Utils::LocaleStringToUnicode(std::string(data, size));
        }
        return std::wstring(data, data + size);
    }
}
