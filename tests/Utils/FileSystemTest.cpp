/*
 * Exercises directory creation, the free-space check and deletion on real files. Each fixture test
 * works in a scratch directory of its own, prepares it with std::filesystem, hands paths over as
 * boost paths and checks the returned value, often along with what is left on disk. Ordinary
 * failures give false, from RemoveFile with an optional text. An empty path given to RemoveFile
 * ends the process instead, so that test needs a child.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/FileSystem.h"

namespace
{
    namespace fs = std::filesystem;

    class FileSystemTest : public testing::Test
    {
    protected:

        static boost::filesystem::path B(const fs::path& path) { return boost::filesystem::path(path.string()); }

        void Touch(const fs::path& path) const { std::ofstream(path) << "x"; }

        ScopedTempDir m_tmp;
        const fs::path m_dir{m_tmp.Path().string()};
    };

    TEST_F(FileSystemTest, CheckAndCreatePathAcceptsWhatExistsAndCreatesWhatIsMissing)
    {
        Touch(m_dir / "file");
        // The target is never created, so the link's name is in use while is_directory, which
        // follows links, answers false.
        fs::create_symlink(m_dir / "absent", m_dir / "dangling");

        struct Case
        {
            fs::path path;
            bool result;
            bool directoryAfter;
        };
        const Case cases[] = {
            {m_dir, true, true},
            {m_dir / "file", true, false},          // any kind of file counts
            {m_dir / "a" / "b" / "c", true, true},  // every missing level
            {m_dir / "file" / "sub", false, false}, // a file stands in the way
            {m_dir / "dangling", false, false},     // the link's name is taken
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(Utils::CheckAndCreatePath(B(c.path)), c.result) << c.path;
            EXPECT_EQ(fs::is_directory(c.path), c.directoryAfter) << c.path;
        }
        // An empty path is an ordinary failure here, whereas RemoveFile treats it as fatal.
        EXPECT_FALSE(Utils::CheckAndCreatePath(boost::filesystem::path()));
    }

    TEST_F(FileSystemTest, CheckAndCreatePathFailsWhereNothingMayBeCreated)
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "root ignores directory permissions";
        fs::create_directory(m_dir / "locked");
        // Without the write bit the directory can still be searched, but no entry can be added to
        // it.
        fs::permissions(m_dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(Utils::CheckAndCreatePath(B(m_dir / "locked" / "sub")));
        fs::permissions(m_dir / "locked", fs::perms::owner_all);
    }

    TEST_F(FileSystemTest, LowDiskSpaceComparesAvailableBytesWithTheThreshold)
    {
        struct statvfs st;
        ASSERT_EQ(0, ::statvfs(m_dir.c_str(), &st));
        // f_bavail counts the blocks open to ordinary users in units of f_frsize. Widening first
        // keeps the product in 64 bits; 1000 blocks of 4096 bytes give 4000 KB.
        const std::uint64_t availableKb = std::uint64_t(st.f_bavail) * st.f_frsize / 1024;

        EXPECT_FALSE(Utils::IsLowDiskSpace(B(m_dir), 0));
        // Free space can move between statvfs and the call, so the thresholds stay far from the
        // measured value. Adding 1024 below keeps the upper one above zero even on a full disk.
        EXPECT_FALSE(Utils::IsLowDiskSpace(B(m_dir), availableKb / 2));
        EXPECT_TRUE(Utils::IsLowDiskSpace(B(m_dir), availableKb * 2 + 1024));
        // The threshold in bytes does not fit 64 bits: still low, not wrapped round.
        EXPECT_TRUE(Utils::IsLowDiskSpace(B(m_dir), std::numeric_limits<std::uint64_t>::max()));
        // Unreadable space is never low.
        EXPECT_FALSE(Utils::IsLowDiskSpace(B(m_dir / "missing" / "dir"), std::numeric_limits<std::uint64_t>::max()));
    }

    TEST_F(FileSystemTest, RemoveFileRemovesFilesLinksAndEmptyDirectories)
    {
        Touch(m_dir / "file");
        Touch(m_dir / "target");
        fs::create_symlink(m_dir / "target", m_dir / "link");
        fs::create_directory(m_dir / "empty");

        // A name that does not exist counts as removed, and success leaves the caller's error text
        // alone.
        for (const char* name : {"file", "link", "empty", "never-there"})
        {
            std::wstring error = L"untouched";
            EXPECT_TRUE(Utils::RemoveFile(B(m_dir / name), &error)) << name;
            EXPECT_EQ(error, L"untouched") << name;
            // symlink_status looks at the name itself, so a link left behind would be seen
            // whatever its target.
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / name))) << name;
        }
        EXPECT_TRUE(fs::exists(m_dir / "target")); // the link went, not what it named
        EXPECT_TRUE(Utils::RemoveFile(B(m_dir / "target")));
    }

    TEST_F(FileSystemTest, RemoveFileFailureNamesThePathAndTheReason)
    {
        const fs::path full = m_dir / "full";
        fs::create_directory(full);
        Touch(full / "inside");

        std::wstring error;
        EXPECT_FALSE(Utils::RemoveFile(B(full), &error));
        const std::string reason = std::generic_category().message(ENOTEMPTY);
        // The reason is widened char by char, which holds only while the system's message is plain
        // ASCII.
        EXPECT_EQ(error, L"Can't delete file: " + full.wstring() + L" // " + std::wstring(reason.begin(), reason.end()));
        EXPECT_TRUE(fs::exists(full / "inside"));
        EXPECT_FALSE(Utils::RemoveFile(B(full))); // no text wanted
    }

    // No fixture: the death-test child would leave its scratch directory behind.
    TEST(FileSystemFatalTest, RemoveFileWithAnEmptyPathIsFatal)
    {
        EXPECT_EXIT(Utils::RemoveFile(boost::filesystem::path()), testing::KilledBySignal(SIGTERM),
                    FatalText("!filePath.empty()"));
    }
}
