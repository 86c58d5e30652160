#pragma once

#include <string>

#include "Utils/Base/BasicInterface.h"

namespace Platform
{
    // One line per frame of the calling thread, at most 32: "<index> <symbolic line>\n".
    void GetStackTrace(std::string& out);
    std::string GetStackTrace();

    namespace detail
    {
        int backtrace(void** frames, int maximum);
        // The caller frees the array with free().
        char** backtraceSymbols(void* const* frames, int count);
        std::string demangle(const char* line);
    }

    // Short readable form of a mangled type name: "N3ESS9ExceptionE" -> "ESS::Exception".
    std::string FormatTypeidName(const char* mangled);

    // Mangled name of an enumeration: ("QmMeta::Test", "Color") -> "N6QmMeta4Test5ColorE".
    std::string MakeEnumTypeid(const std::string& namespacePath, const std::string& name);

    class IStackTraceHook : public Utils::IBasicInterface
    {
    public:
        virtual bool StackTraceEnabled() = 0;
        virtual void StackTraceTime(unsigned long ms, const std::string& where) = 0;
    };
    extern IStackTraceHook* g_pStackTraceHook;
}
