/*
 * Supplies this platform's two steps for finding the executable: an empty answer and a decoding.
 */
#include "Platform/ExePath.h"

#include "Utils/Text/StringConv.h"

namespace Platform
{
    std::wstring OwnExeName(const std::wstring& argv0)
    {
        return std::wstring();
    }

    std::wstring PatchExecutivePath(const std::string& argv0)
    {
        return Utils::Utf8ToWstring(argv0);
    }
}
