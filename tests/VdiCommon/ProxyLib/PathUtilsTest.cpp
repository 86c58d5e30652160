/*
 * Checks three path helpers: the parent folder taken from the text alone, the canonical path
 * resolved against real files, and the running module's own file. The second test builds a small
 * tree with a symbolic link in a temporary folder, and the third uses /proc/self/exe as its
 * reference.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ScopedTempDir.h"
#include "VdiCommon/ProxyLib/utils/pathutils.h"

namespace ProxyPathUtils
{
    TEST(PathUtilsTest, ParentIsEverythingBeforeTheLastSlash)
    {
        // The root keeps its slash, while a name without a slash has an empty parent, not ".".
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"/a/b/libSonshim.so", "/a/b"}, {"/libSonshim.so", "/"}, {"libSonshim.so", ""}, {"", ""}, {"a/b", "a"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::GetParentPath(c.first), c.second) << c.first;
    }

    TEST(PathUtilsTest, CanonicalPathResolvesLinksAndKeepsAMissingPath)
    {
        ScopedTempDir dir;
        char resolved[PATH_MAX];
        // The temporary folder may itself lie behind a link, so the expected paths start from its
        // resolved form.
        ASSERT_NE(::realpath(dir.Path().c_str(), resolved), nullptr);
        const std::string real = resolved;
        ScopedTempDir::WriteFile(real + "/sub/file", "x");
        ASSERT_EQ(::symlink((real + "/sub").c_str(), (real + "/link").c_str()), 0);

        EXPECT_EQ(Utils::PathToCanonical(real + "/link/../sub/./file"), real + "/sub/file");
        EXPECT_EQ(Utils::PathToCanonical(real + "/link/file"), real + "/sub/file");
        EXPECT_EQ(Utils::PathToCanonical(real + "/missing/file"), real + "/missing/file");
    }

    // Linked into this program, the loader's own file is the program's.
    TEST(PathUtilsTest, OwnFileOfTheLoaderInAProgramIsTheProgram)
    {
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
        EXPECT_EQ(Utils::GetOwnLibraryPath(), resolved);
    }
}
