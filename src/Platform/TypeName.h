#pragma once

#include <string>

#include "Utils/Base/BasicInterface.h"

namespace Platform
{
    // One line per frame of the calling thread, at most 32: "<index> <symbolic line>\n".
    void GetStackTrace(std::string& out);
    std::string GetStackTrace();

    // The calling thread's return addresses, at most 32, taken without
    // reading a symbol: cheap enough for every raised exception, where
    // GetStackTrace's symbol lookups cost many times the capture. The text,
    // the same as GetStackTrace's, is made when asked for, on any thread,
    // while the code of the frames is still loaded.
    class StackFrames
    {
    public:
        // No frame.
        StackFrames() = default;

        static StackFrames Capture();

        bool Empty() const { return m_count == 0; }

        // "<index> <symbolic line>\n" per frame; empty when there is no frame
        // or the symbols cannot be read.
        std::string ToString() const;

    private:
        static constexpr int c_maxFrames = 32;

        void* m_frames[c_maxFrames] = {};
        int m_count = 0; // m_frames[0, m_count) are set
    };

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
