#include "Utils/AppExit.h"

#include <cstdlib>
#include <iostream>

namespace Utils
{
    void AppExit(const std::wstring& reason)
    {
        std::wcerr << L"AppExit, reason: " << reason << std::endl;
        std::abort();
    }

    void AppExit(const std::wstring& reason, const CppLocation& where)
    {
        // Byte by byte: each byte keeps its value as one wide character.
        const std::string location = where.ToString();
        std::wstring text = reason + L" @ ";
        for (char c : location)
            text += static_cast<wchar_t>(static_cast<unsigned char>(c));
        AppExit(text);
    }
}
