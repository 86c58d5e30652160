#pragma once

// Read-only directories for tests that run as root too. Root passes over a
// directory's missing write permission through two capabilities; without
// them a mode of 0500 stops root as it stops the directory's user.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace TestSupport
{
    // Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling
    // thread's effective set (a test's child, whose one thread does the work);
    // false when they could not be dropped. Nothing to do for another user.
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

    // The program to start and its arguments, so that the started program
    // (and whatever it starts) runs without those capabilities: for root,
    // through setpriv, which takes them from the bounding set before exec.
    struct CommandLine
    {
        std::string program;
        std::vector<std::string> args;
    };

    inline CommandLine WithoutPermissionOverride(const std::string& program, const std::vector<std::string>& args)
    {
        if (::geteuid() != 0)
            return {program, args};
        CommandLine line{"/usr/bin/setpriv", {"--bounding-set", "-dac_override,-dac_read_search", "--", program}};
        line.args.insert(line.args.end(), args.begin(), args.end());
        return line;
    }
}
