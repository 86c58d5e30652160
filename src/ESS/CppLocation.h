#pragma once

#include <string>

namespace ESS
{
    // A source position. The texts are literals and are not owned.
    struct CppLocation
    {
        const char* file = nullptr;
        const char* function = nullptr;
        int line = 0;

        CppLocation() = default;
        CppLocation(const char* fileName, const char* functionName, int lineNumber)
            : file(fileName), function(functionName), line(lineNumber)
        {
        }

        // "file:line in function"; empty when there is no file.
        std::string ToString() const;
        std::wstring ToStringW() const;
    };
}

namespace Utils
{
    using CppLocation = ESS::CppLocation;
}

#define ESS_LOCATION ::ESS::CppLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
