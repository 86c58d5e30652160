#pragma once

// The process environment read as wide text, and the search-path variables
// (PATH, LD_LIBRARY_PATH, ...) of an environment prepared for a child process.
//
// Narrow environment text is taken to be in the locale's 8-bit encoding. The
// readers walk the C library's environment without a lock: call them while no
// other thread sets or removes variables. UpdateEnvByLaunchPath works only on
// the environment it is given and never changes the process's own; it is
// stateless and callable from any thread. Nothing here is fatal.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QProcessEnvironment>
#include <boost/filesystem/path.hpp>

namespace Utils
{
    // (name, value); the value is empty for a variable that is not set, the
    // same as for one set to the empty text.
    std::pair<std::wstring, std::wstring> GetEnv(const std::string& name);
    std::pair<std::wstring, std::wstring> GetEnv(const std::wstring& name);

    // Every variable, ordered by name. Entries without "=" are skipped; when a
    // name occurs twice the later entry wins.
    std::map<std::wstring, std::wstring> GetEnv();

    // One line per variable, each ended by a line feed. raw: the entries as
    // they stand, in the environment's own order; otherwise name=value from
    // GetEnv(), ordered by name.
    std::wstring GetEnvDump(bool raw);

    // A copy of env whose colon-separated variable name also lists the parent
    // directories of launchPaths (resolved where they exist) that it does not
    // list yet, appended in ascending order. A variable that is absent or
    // empty is never created: env comes back unchanged, as it does when
    // nothing is missing.
    QProcessEnvironment UpdateEnvByLaunchPath(const std::string& name,
                                              const std::vector<boost::filesystem::path>& launchPaths,
                                              const QProcessEnvironment& env);
}
