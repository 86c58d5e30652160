#pragma once

// Programs run as an ordinary user in a user namespace that maps only that
// user, as firejail's "noroot", unshare --map-current-user and Flatpak run
// them: root and every other user of the system show as the overflow user
// (nobody) there. For root the user is one of no account of the system's,
// never the overflow user itself; what it must reach or write is the test's
// to open or give to it.

#include <unistd.h>

#include <string>
#include <vector>

#include "Support/ChildProgram.h"
#include "Support/PlainUser.h"

namespace TestSupport
{
    // The user the programs run as: for root a uid of no account, else this one.
    inline uid_t RootlessUserId()
    {
        return ::geteuid() == 0 ? 4242 : ::geteuid();
    }

    // The program and its arguments started as RootlessUserId() in a user
    // namespace of its own that maps that user (and group) alone: for root
    // through setpriv, then unshare.
    inline CommandLine InRootlessNamespace(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> line{"--user", "--map-current-user", "--", program};
        line.insert(line.end(), args.begin(), args.end());
        if (::geteuid() != 0)
            return {"/usr/bin/unshare", line};
        const std::string id = std::to_string(RootlessUserId());
        line.insert(line.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/unshare"});
        return {"/usr/bin/setpriv", line};
    }

    // Empty where such a namespace can be made here, else why not (the
    // kernel's user.max_user_namespaces at 0, a seccomp filter, the test
    // run as the overflow user).
    inline std::string NoRootlessNamespace()
    {
        if (::geteuid() == 65534)
            return "the tests run as nobody, the overflow user";
        const CommandLine line = InRootlessNamespace("/bin/true", {});
        // With what setpriv and unshare say.
        std::vector<std::string> args{"-c", "\"$@\" 2>&1", "sh", line.program};
        args.insert(args.end(), line.args.begin(), line.args.end());
        ChildProgram probe("/bin/sh", args, {});
        if (probe.Wait() == 0)
            return std::string();
        std::string why = "no user namespace that maps only an ordinary user here";
        for (const std::string& output : probe.Lines())
            why += ": " + output;
        return why;
    }
}
