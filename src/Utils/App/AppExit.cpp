#include "Utils/App/AppExit.h"

#include <cstdlib>
#include <iostream>

#include "Utils/Text/StringConv.h"

namespace Utils
{
    void AppExit(const std::wstring& reason)
    {
        std::wcerr << L"AppExit, reason: " << reason << std::endl;
        std::abort();
    }

    void AppExit(const std::wstring& reason, const CppLocation& where)
    {
        // Each byte keeps its value as one wide character.
        AppExit(reason + L" @ " + WidenBytes(where.ToString()));
    }
}
