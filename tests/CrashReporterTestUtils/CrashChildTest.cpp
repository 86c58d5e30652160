#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "CrashReporterTestUtils/CrashChild.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"

// The crash tests' child runner itself: what reaches the child, and what the
// test's process keeps when no child can be started.

namespace
{
    namespace fs = boost::filesystem;

    // How many descriptors of this process are open on file.
    int DescriptorsOn(const fs::path& file)
    {
        int count = 0;
        for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(it->path().c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, size_t(n)) == file.string())
                ++count;
        }
        return count;
    }

    TEST(CrashChildTest, ChildGetsItsArgumentsLimitsAndTheTestsEnvironmentWithReplacements)
    {
        ScopedTempDir dir;
        const ScopedEnvVar kept("CRASH_CHILD_KEPT", "kept");
        const ScopedEnvVar replaced("CRASH_CHILD_REPLACED", "old");
        const char script[] = "echo \"$0|$1|$CRASH_CHILD_KEPT|$CRASH_CHILD_REPLACED|$CRASH_CHILD_ADDED\"; "
                              "env | grep -c '^CRASH_CHILD_REPLACED='; ulimit -n; echo err >&2; exit 3";
        const CrashChildEnd end =
            CrashChild::Run("/bin/sh", {"-c", script, "zero", "one"},
                            {"CRASH_CHILD_REPLACED=new", "CRASH_CHILD_ADDED=added"}, {{RLIMIT_NOFILE, 64}},
                            dir.Path().string());
        EXPECT_FALSE(end.timedOut);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exitCode, 3);
        EXPECT_EQ(end.out, "zero|one|kept|new|added\n1\n64\n");
        EXPECT_EQ(end.err, "err\n");
    }

    TEST(CrashChildTest, OutputFileThatCannotBeMadeLeavesNoDescriptorOpen)
    {
        ScopedTempDir dir;
        // The standard output's file opens; the error's is a folder.
        fs::create_directory(dir.Path() / "child.err");
        EXPECT_THROW(CrashChild::Run("/bin/true", {}, {}, {}, dir.Path().string()), std::runtime_error);
        EXPECT_EQ(DescriptorsOn(fs::canonical(dir.Path()) / "child.out"), 0);
    }
}
