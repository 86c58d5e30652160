#pragma once

// The platform's part in finding the running executable's path from argv[0].
// Stateless; any thread. Nothing here is fatal.

#include <string>

namespace Platform
{
    // The executable's path as the operating system reports it. Linux has no
    // query that this code relies on, so the result is always empty and the
    // caller resolves argv[0] itself.
    std::wstring OwnExeName(const std::wstring& argv0);

    // argv[0] decoded from UTF-8, with no other change on this platform.
    std::wstring PatchExecutivePath(const std::string& argv0);
}
