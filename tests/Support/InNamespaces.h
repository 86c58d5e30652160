#pragma once

// The running test again, in a copy of its program inside namespaces of its
// own (unshare), after shell commands that set them up: mounts, an IPC
// namespace's limits. The copy's outcome is the test's (CurrentTestCopy.h):
//
//     if (std::getenv(c_myCaseVar) == nullptr)
//     {
//         TestSupport::RunInNamespaces("-rm", "mount ...", {"MY_CASE=1"});
//         return;
//     }
//     // the case itself, in the copy

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ChildProgram.h"
#include "Support/CurrentTestCopy.h"

namespace TestSupport
{
    // The exit status of the copy's set-up when the machine does not allow it.
    const int c_namespaceSetUpFailed = 77;

    // Runs the copy after unshare with flags (e.g. "-rm") and the shell
    // commands setUp, through the programs in through (a wrapper of
    // RefusedCall.h) when there are any; skips the test with the reason where
    // the namespaces or the set-up cannot be made here.
    inline void RunInNamespaces(const std::string& flags, const std::string& setUp, const std::vector<std::string>& env,
                                const std::vector<std::string>& through = {})
    {
        const std::vector<std::string> noEnv;
        if (ChildProgram("/usr/bin/unshare", {flags, "--", "/bin/true"}, noEnv).Wait() != 0)
            GTEST_SKIP() << "no such namespaces here (unshare " << flags << ")";
        // In a subshell: an exit there ends the set-up, not the script. The
        // mounts are the namespace's, made in the subshell or not.
        const std::string script = "( " + setUp + " ) || { echo \"set-up failed: $?\"; exit " +
                                   std::to_string(c_namespaceSetUpFailed) + "; }; exec \"$@\"";
        std::vector<std::string> command = {"/usr/bin/unshare", flags, "--", "/bin/sh", "-c", script, "sh"};
        command.insert(command.end(), through.begin(), through.end());
        const TestCopy copy = RunCurrentTestCopy(command, env);
        const bool setUpFailed = std::any_of(copy.lines.begin(), copy.lines.end(),
                                             [](const std::string& line) { return line.rfind("set-up failed: ", 0) == 0; });
        if (copy.status == c_namespaceSetUpFailed && setUpFailed)
        {
            std::string skip = "the set-up cannot be made here:";
            for (const std::string& line : copy.lines)
                skip += " " + line;
            GTEST_SKIP() << skip;
        }
        TakeCopyOutcome(copy);
    }

    // Flags for namespaces of kinds ("m", "i"...): with a user namespace of
    // its own (-r) for a user other than root, who needs one to make them;
    // root keeps the system's users, and can act as another.
    inline std::string OwnNamespaces(const std::string& kinds)
    {
        return (::geteuid() == 0 ? "-" : "-r") + kinds;
    }
}
