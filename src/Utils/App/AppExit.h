#pragma once

// Hard exit for states that cannot happen (e.g. an enumeration value with no
// case): writes "AppExit, reason: " and the reason as one line to the wide
// standard error stream and aborts. No exception hooks, no exit handles.

#include <string>

#include "ESS/CppLocation.h"

namespace Utils
{
    [[noreturn]] void AppExit(const std::wstring& reason);
    // The reason followed by " @ " and the location's text.
    [[noreturn]] void AppExit(const std::wstring& reason, const CppLocation& where);
}
