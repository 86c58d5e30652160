#pragma once

// The process environment as the proxy loader changes it. Each function hands
// its record text to `log`; the loader writes it to its own log.
//
// Threads: the environment is process-wide and unguarded; call these only
// while no other thread of the process reads or writes it (the loader does,
// on the client's thread, before the plug-in starts any thread).

#include <functional>
#include <string>
#include <vector>

namespace Utils
{
    using EnvLogFunc = std::function<void(const std::string&)>;

    // The variable's value; the empty text, and no record, when it is unset.
    std::string GetEnvVar(const EnvLogFunc& log, const std::string& name);

    // path with the folders appended in order, each behind a ":" (or before
    // one when path ends with ":", so that the result ends with ":" again);
    // for an empty path the folders joined by ":". Never adds an empty entry:
    // empty folders are left out. Throws std::runtime_error when no folder
    // is left.
    std::string AppendPathsSeparatedByColons(const EnvLogFunc& log, const std::string& path,
                                             const std::vector<std::string>& paths);

    // Sets or replaces the variable; throws std::runtime_error when the
    // environment refuses it (a name with "=" in it, for one).
    void SetEnvVar(const EnvLogFunc& log, const std::string& name, const std::string& value);
}
