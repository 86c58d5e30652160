#pragma once

// Starting a program as a child process, shared by every place that runs one.
// The child gets none of the host's descriptors above 2 and none of its
// signal handlers: between fork and exec only async-signal-safe calls run.

#include <sys/types.h>

#include <string>

namespace Platform
{
    namespace detail
    {
        // Starts argv[0] (a path; no PATH search) with argv and envp, both
        // null-terminated. Returns the child's pid; 0 when exec failed, with
        // the child's errno in execError and the child already reaped; -1
        // when no child could be made.
        pid_t Spawn(char* const* argv, char* const* envp, int& execError);

        // Blocks until the child pid has ended and reaps it; returns at once
        // when it is not (or no longer) our child.
        void WaitForChild(pid_t pid);

        // name itself when it holds a "/", else the first executable regular
        // file of that name in PATH ("/usr/bin:/bin" when unset); empty when
        // none is.
        std::string FindInPath(const std::string& name);
    }
}
