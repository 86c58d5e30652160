#include "QmLogV2/StringToWString.h"

#include "Utils/Text/StringConv.h"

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
        std::wstring res(size, L'\0');
        wchar_t* const out = res.data();
        unsigned char high = 0;
        for (std::size_t i = 0; i < size; ++i)
        {
            const auto c = static_cast<unsigned char>(data[i]);
            high |= c;
            out[i] = static_cast<wchar_t>(c);
        }
        if ((high & 0x80) != 0)
            return Utils::LocaleStringToUnicode(std::string(data, size));
        return res;
    }
}
