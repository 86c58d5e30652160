#pragma once

// Programs run as an ordinary user in a user namespace that maps only that
// user, as firejail's "noroot", unshare --map-current-user and Flatpak run
// them: root and every other user of the system show as the overflow user
// (nobody) there. For root the user is one of no account of the system's,
// never the overflow user itself; what it must reach or write is the test's
// to open or give to it. Nested, the user's namespace holds a second one, as
// bwrap --dev makes it: the first maps the user as root, the second maps
// that root back as the user ("<uid> 0 1"), so the system's root is two
// levels away.

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "Support/ChildProgram.h"
#include "Support/PlainUser.h"

namespace TestSupport
{
    enum class Nesting
    {
        OneLevel,
        Nested,
    };

    inline const char* NestingName(Nesting nesting)
    {
        return nesting == Nesting::OneLevel ? "one level" : "nested";
    }

    inline void PrintTo(Nesting nesting, std::ostream* os)
    {
        *os << NestingName(nesting);
    }

    // The user the programs run as: for root a uid of no account, else this one.
    inline uid_t RootlessUserId()
    {
        return ::geteuid() == 0 ? 4242 : ::geteuid();
    }

    // The program and its arguments started as RootlessUserId() in a user
    // namespace of its own that maps that user (and group) alone, nested or
    // not: for root through setpriv, then unshare.
    inline CommandLine InRootlessNamespace(const std::string& program, const std::vector<std::string>& args,
                                           Nesting nesting = Nesting::OneLevel)
    {
        const std::string id = std::to_string(RootlessUserId());
        const std::string group = ::geteuid() == 0 ? id : std::to_string(::getegid());
        std::vector<std::string> line{"--user", "--map-current-user", "--", program};
        if (nesting == Nesting::Nested)
            line = {"--user", "--map-root-user", "--", "/usr/bin/unshare", "--user", "--map-user=" + id,
                    "--map-group=" + group, "--", program};
        line.insert(line.end(), args.begin(), args.end());
        if (::geteuid() != 0)
            return {"/usr/bin/unshare", line};
        line.insert(line.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/unshare"});
        return {"/usr/bin/setpriv", line};
    }

    // How many user namespaces the process pid is below this process's: 1 in
    // one of its own, 2 nested; 0 for the same one, or where it cannot be
    // told. (Its uid_map read from here says nothing of the levels between:
    // the kernel gives the outside uids in the reader's terms.)
    inline int UserNamespaceDepth(pid_t pid)
    {
        int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
        int depth = 0;
        // NS_GET_PARENT refuses the parent of this process's own namespace.
        while (fd != -1)
        {
            const int parent = ::ioctl(fd, NS_GET_PARENT);
            ::close(fd);
            fd = parent;
            depth += parent != -1 ? 1 : 0;
        }
        return depth;
    }

    // Empty where such a namespace can be made here, else why not (the
    // kernel's user.max_user_namespaces at 0 or 1, a seccomp filter, the
    // test run as the overflow user).
    inline std::string NoRootlessNamespace(Nesting nesting = Nesting::OneLevel)
    {
        if (::geteuid() == 65534)
            return "the tests run as nobody, the overflow user";
        const CommandLine line = InRootlessNamespace("/bin/true", {}, nesting);
        // With what setpriv and unshare say.
        std::vector<std::string> args{"-c", "\"$@\" 2>&1", "sh", line.program};
        args.insert(args.end(), line.args.begin(), line.args.end());
        ChildProgram probe("/bin/sh", args, {});
        if (probe.Wait() == 0)
            return std::string();
        std::string why =
            std::string("no user namespace (") + NestingName(nesting) + ") that maps only an ordinary user here";
        for (const std::string& output : probe.Lines())
            why += ": " + output;
        return why;
    }
}
