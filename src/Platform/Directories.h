#pragma once

// The user's standard directories and the path separator.
//
// Stateless; any thread. Nothing here is fatal: a directory that cannot be
// found comes back empty.

#include <string>

#include <boost/filesystem/path.hpp>

namespace Platform
{
    // Qt's writable generic data location (QStandardPaths); empty when Qt has none.
    boost::filesystem::path GetRootAppDataDirectory();

    // Qt's temporary location (QStandardPaths::TempLocation).
    boost::filesystem::path GetTempDirectory();

    // "HOME" when set, else the password database's home directory of the
    // real user, else empty. Narrow text as the system gives it.
    std::string GetUserDirectory();

    char PathSeparator();
}
