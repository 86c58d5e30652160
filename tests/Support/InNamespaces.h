#pragma once

// The running test again, in a copy of its program inside namespaces of its
// own (unshare), after shell commands that set them up: mounts, an IPC
// namespace's limits.

#include <unistd.h>

#include <string>
#include <vector>

#include "Support/ChildProgram.h"
#include "Support/CurrentTestCopy.h"

namespace TestSupport
{
    // The exit status of the copy's set-up when the machine does not allow it.
    const int c_namespaceSetUpFailed = 77;

    // The copy's exit status after unshare with flags (e.g. "-rm") and the
    // shell commands setUp; -1 with a reason in skip where the namespaces or
    // the set-up cannot be made here.
    inline int RunInNamespaces(const std::string& flags, const std::string& setUp, const std::vector<std::string>& env,
                               std::string& skip)
    {
        const std::vector<std::string> noEnv;
        if (ChildProgram("/usr/bin/unshare", {flags, "--", "/bin/true"}, noEnv).Wait() != 0)
        {
            skip = "no such namespaces here (unshare " + flags + ")";
            return -1;
        }
        // In a subshell: an exit there ends the set-up, not the script. The
        // mounts are the namespace's, made in the subshell or not.
        const std::string script = "( " + setUp + " ) || { echo \"set-up failed: $?\"; exit " +
                                   std::to_string(c_namespaceSetUpFailed) + "; }; exec \"$@\"";
        std::vector<std::string> lines;
        const int status =
            RunCurrentTestCopy({"/usr/bin/unshare", flags, "--", "/bin/sh", "-c", script, "sh"}, env, lines);
        if (status == c_namespaceSetUpFailed)
        {
            skip = "the set-up cannot be made here:";
            for (const std::string& line : lines)
                skip += " " + line;
            return -1;
        }
        return status;
    }

    // Flags for namespaces of kinds ("m", "i"...): with a user namespace of
    // its own (-r) for a user other than root, who needs one to make them;
    // root keeps the system's users, and can act as another.
    inline std::string OwnNamespaces(const std::string& kinds)
    {
        return (::geteuid() == 0 ? "-" : "-r") + kinds;
    }
}
