#pragma once

// Tests that must see the file system as an ordinary user sees it, also when
// they run as root: root passes over a directory's missing write permission,
// and owns "/", where Qt puts files when the temporary directory is missing.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace TestSupport
{
    // Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling
    // thread's effective set (a test's child, whose one thread does the
    // work), so that a mode of 0500 stops root too; false when they could
    // not be dropped. Nothing to do for another user.
    inline bool DropPermissionOverride()
    {
        if (::geteuid() != 0)
            return true;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    // The user a started program runs as: nobody for root, else this one.
    inline uid_t PlainUserId()
    {
        return ::geteuid() == 0 ? 65534 : ::geteuid();
    }

    // The sanitizers' option variables of this process, each with its
    // suppressions file copied into dir and named there: a child run as the
    // plain user cannot read the checkout when it lies in a folder only root
    // may enter. extra: "NAME=value" entries that stand for this process's
    // value of NAME. Variables without a suppressions file come as they are.
    inline std::vector<std::string> SanitizerEnvIn(const boost::filesystem::path& dir,
                                                   const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> env;
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        {
            const std::string prefix = std::string(name) + "=";
            std::string value;
            bool set = false;
            for (const std::string& entry : extra)
            {
                if (entry.compare(0, prefix.size(), prefix) == 0)
                {
                    value = entry.substr(prefix.size());
                    set = true;
                }
            }
            if (const char* own = std::getenv(name); !set && own != nullptr)
            {
                value = own;
                set = true;
            }
            if (!set)
                continue;
            const std::string key = "suppressions=";
            const std::size_t at = value.find(key);
            if (at != std::string::npos)
            {
                const std::size_t from = at + key.size();
                const std::size_t end = value.find_first_of(": ", from);
                const std::string file = value.substr(from, end == std::string::npos ? end : end - from);
                const boost::filesystem::path copy = dir / (std::string(name) + ".supp");
                boost::filesystem::copy_file(file, copy, boost::filesystem::copy_options::overwrite_existing);
                value.replace(from, file.size(), copy.string());
            }
            env.push_back(prefix + value);
        }
        return env;
    }

    struct CommandLine
    {
        std::string program;
        std::vector<std::string> args;
    };

    // The program and its arguments, started as PlainUserId(): for root
    // through setpriv. What the program must write has to belong to that user.
    inline CommandLine AsPlainUser(const std::string& program, const std::vector<std::string>& args)
    {
        if (::geteuid() != 0)
            return {program, args};
        const std::string id = std::to_string(PlainUserId());
        CommandLine line{"/usr/bin/setpriv",
                         {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program}};
        line.args.insert(line.args.end(), args.begin(), args.end());
        return line;
    }
}
