#pragma once

// A description of the machine's hardware for diagnostics: the processor's
// model name from "/proc/cpuinfo".
//
// Stateless; any thread. Nothing here is fatal: an unreadable or odd
// "/proc/cpuinfo" gives an empty model name.

#include <string>

namespace Platform
{
    struct HardwareInformation
    {
        std::wstring m_processor; // the "model name" of the last processor listed
        std::wstring m_reserved2; // empty on this platform
        std::wstring m_reserved3 = L"not implemented";
        std::wstring m_reserved4 = L"not implemented";
        std::wstring m_reserved5; // empty on this platform
    };

    // From the text of "/proc/cpuinfo": a line "key : value" with exactly one
    // colon counts; the last "model name" wins.
    HardwareInformation ParseHardwareInformation(const std::string& cpuInfo);

    HardwareInformation GetHardwareInformation();
}
