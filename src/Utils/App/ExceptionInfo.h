#pragma once

#include <exception>
#include <string>

namespace Utils
{
    // Description of a caught exception, handed from guarded execution to the fatal paths.
    struct ExceptionInfo
    {
        std::wstring context;
        std::string stack;
        std::string type; // mangled, as the run-time type record gives it
        std::wstring message;

        explicit ExceptionInfo(const std::exception& e);
        ExceptionInfo(std::string typeName, const std::wstring& messageText);

        // [context "; "] ["Exception type 'T' info 'm'"] ["\n * stack trace * \n" stack]
        std::wstring ToString() const;
    };
}
