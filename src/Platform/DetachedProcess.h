#pragma once

// Starting a program that outlives its part in this process: a detached
// start. The program gets an argument vector (no shell, no PATH search), the
// process's environment as it is at the call (what setenv changed included),
// only the standard descriptors 0-2, a working directory of the caller's
// choice and a session of its own. It runs as a grandchild: its parent ends
// at once and is reaped before the call returns, so the host never gets a
// zombie from it, and nothing of it is kept here: it is never waited for,
// signalled or told about.
//
// Threads: any thread.
//
// Fatal: StartDetachedProcess with an empty path ("!path.empty()").

#include <string>
#include <vector>

namespace Platform
{
    // True for a regular file (links followed) that this process may execute.
    bool IsExecutableFile(const std::string& path);

    // path, args and workDir in the system's encoding; args follow the path
    // as argv[1...]; an empty workDir keeps ours; envSet holds "NAME=value"
    // entries that replace the variable of that name in the program's
    // environment, or add it. Returns once the program runs (empty text) or
    // could not be started: "Fork failed", or "Cannot execute '<path>':
    // <system text>", also for a workDir that cannot be entered.
    std::wstring StartDetachedProcess(const std::string& path, const std::vector<std::string>& args,
                                      const std::string& workDir, const std::vector<std::string>& envSet = {});
}
