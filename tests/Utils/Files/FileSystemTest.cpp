/*
 * Checks the path, space, size and single-file functions of Utils against a scratch directory that
 * is set up and inspected with std::filesystem, while the functions themselves take Boost paths.
 * Several tests run a table of cases in order over one shared directory, so an earlier case may
 * leave something behind for a later one. A failure is expected as a return value, in places with
 * a text, except for an empty path given to RemoveFile, which ends the process.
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
#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Files/FileSystem.h"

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
            // The result alone cannot tell a found file from a folder, so the state on disk is
            // checked too: file gives true but is no directory.
            EXPECT_EQ(fs::is_directory(c.path), c.directoryAfter) << c.path;
        }
        EXPECT_FALSE(Utils::CheckAndCreatePath(boost::filesystem::path()));
    }

    TEST_F(FileSystemTest, CreatePathWantsADirectoryWhereCheckAndCreatePathTakesAnything)
    {
        Touch(m_dir / "file");
        struct Case
        {
            fs::path path;
            bool exists;
            bool create;
        };
        const Case cases[] = {
            {m_dir, true, true},
            {m_dir / "file", true, false},
            {m_dir / "missing", false, true},
            {m_dir / "file" / "sub", false, false},
        };
        for (const Case& c : cases)
        {
            // Has to be asked before CreatePath, which makes missing appear and would turn the
            // expected false into true.
            EXPECT_EQ(Utils::PathExists(B(c.path)), c.exists) << c.path;
            EXPECT_EQ(Utils::CreatePath(B(c.path)), c.create) << c.path;
        }
        EXPECT_TRUE(fs::is_directory(m_dir / "missing"));
        EXPECT_FALSE(Utils::CreatePath(boost::filesystem::path()));
        EXPECT_FALSE(Utils::PathExists(boost::filesystem::path()));
    }

    TEST_F(FileSystemTest, CheckAndCreatePathsStopsAtTheFirstFailure)
    {
        Touch(m_dir / "file");
        EXPECT_TRUE(Utils::CheckAndCreatePaths({}));
        // The list is worked through in order: one is created, file/sub fails, and two is never
        // tried. The failure undoes nothing, so one stays.
        EXPECT_FALSE(Utils::CheckAndCreatePaths({B(m_dir / "one"), B(m_dir / "file" / "sub"), B(m_dir / "two")}));
        EXPECT_TRUE(fs::is_directory(m_dir / "one"));
        EXPECT_FALSE(fs::exists(m_dir / "two"));
        EXPECT_TRUE(Utils::CheckAndCreatePaths({B(m_dir / "one"), B(m_dir / "two" / "three")}));
        EXPECT_TRUE(fs::is_directory(m_dir / "two" / "three"));
    }

    TEST_F(FileSystemTest, IsRegularFileFollowsLinksAndNamesTheProblem)
    {
        Touch(m_dir / "file");
        fs::create_symlink(m_dir / "file", m_dir / "link");
        fs::create_symlink(m_dir / "absent", m_dir / "dangling");
        struct Case
        {
            fs::path path;
            bool result;
            std::wstring text;
        };
        // Only a definite finding writes the text: a good file and an empty path both leave it
        // alone, although the empty path gives false. A link is judged by its target, so dangling
        // does not exist, and a path below a file counts as missing in the same way.
        const Case cases[] = {
            {m_dir / "file", true, L"untouched"},
            {m_dir / "link", true, L"untouched"},
            {m_dir, false, m_dir.wstring() + L" is not a regular file."},
            {m_dir / "dangling", false, (m_dir / "dangling").wstring() + L" does not exist."},
            {m_dir / "file" / "sub", false, (m_dir / "file" / "sub").wstring() + L" does not exist."},
            {fs::path(), false, L"untouched"},
        };
        for (const Case& c : cases)
        {
            std::wstring text = L"untouched";
            EXPECT_EQ(Utils::IsRegularFile(B(c.path), &text), c.result) << c.path;
            EXPECT_EQ(text, c.text) << c.path;
        }
    }

    TEST(FileSystemPathTest, IsSubpathComparesWholeElementsWithoutTouchingTheDisk)
    {
        struct Case
        {
            const char* first;
            const char* second;
            bool result;
        };
        // Compared name by name from the start: /a/b and /a/bc differ in their second name
        // although one text begins the other. A path counts as lying below itself, a relative path
        // doesn't match an absolute one, and an empty first path gives false.
        const Case cases[] = {
            {"/a", "/a/b/c", true},
            {"/a", "/a", true},
            {"/", "/a/b", true},
            {"a", "a/b", true},
            {"/a/b/c", "/a", false},
            {"a", "b", false},
            {"/a/b", "/a/bc", false},     // not a text prefix
            {"/a", "/a/../etc", true},    // lexical: canonical paths are the caller's part
            {"/a/b", "/a/b/", true},      // its parent path is /a/b
            {"a", "/a/b", false},
            {"", "/a", false},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Utils::IsSubpath(c.first, c.second), c.result) << c.first << " " << c.second;
    }

    TEST_F(FileSystemTest, FreeSpaceIsKnownForAnExistingPathOnly)
    {
        struct statvfs st;
        ASSERT_EQ(0, ::statvfs(m_dir.c_str(), &st));
        const boost::optional<std::uint64_t> available = Utils::GetDiskFreeSpaceBytes(B(m_dir));
        ASSERT_TRUE(available);
        // Free space changes while the test runs, so it is only held against the total size of the
        // file system, a bound that doesn't move with it.
        EXPECT_LE(*available, std::uint64_t(st.f_blocks) * st.f_frsize);
        EXPECT_FALSE(Utils::GetDiskFreeSpaceBytes(B(m_dir / "missing")));
    }

    TEST_F(FileSystemTest, FilesSizeAddsUpRegularFilesOnly)
    {
        std::ofstream(m_dir / "three") << "abc";
        std::ofstream(m_dir / "five") << "abcde";
        fs::create_symlink(m_dir / "five", m_dir / "link");
        using Size = boost::optional<std::uint64_t>;
        // Size(0) and Size() differ: no files add up to zero, while a failure gives no value at
        // all.
        EXPECT_EQ(Utils::GetFilesSize({}), Size(0));
        // The link counts with the size of its target: 3 + 5 + 5 = 13.
        EXPECT_EQ(Utils::GetFilesSize({B(m_dir / "three"), B(m_dir / "five"), B(m_dir / "link")}), Size(13));
        // One unusable entry, whether first or last, voids the whole sum instead of being left
        // out.
        EXPECT_EQ(Utils::GetFilesSize({B(m_dir / "three"), B(m_dir)}), Size());
        EXPECT_EQ(Utils::GetFilesSize({B(m_dir / "missing"), B(m_dir / "three")}), Size());
    }

    TEST_F(FileSystemTest, CheckAndCreatePathFailsWhereNothingMayBeCreated)
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "root ignores directory permissions";
        fs::create_directory(m_dir / "locked");
        fs::permissions(m_dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(Utils::CheckAndCreatePath(B(m_dir / "locked" / "sub")));
        fs::permissions(m_dir / "locked", fs::perms::owner_all);
    }

    TEST_F(FileSystemTest, LowDiskSpaceComparesAvailableBytesWithTheThreshold)
    {
        struct statvfs st;
        ASSERT_EQ(0, ::statvfs(m_dir.c_str(), &st));
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize bytes; dividing
        // by 1024 gives the unit of the threshold.
        const std::uint64_t availableKb = std::uint64_t(st.f_bavail) * st.f_frsize / 1024;

        EXPECT_FALSE(Utils::IsLowDiskSpace(B(m_dir), 0));
        // Half and double leave room for other programs changing the free space meanwhile. With
        // 1000 KB available the thresholds are 500, not low, and 3024, low; the added 1024 keeps
        // the second above zero on a full disk.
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

        // A name that was never there counts as success too, and success leaves the error text
        // alone.
        for (const char* name : {"file", "link", "empty", "never-there"})
        {
            std::wstring error = L"untouched";
            EXPECT_TRUE(Utils::RemoveFile(B(m_dir / name), &error)) << name;
            EXPECT_EQ(error, L"untouched") << name;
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
        // Widening byte by byte gives the right text only while the system message is plain ASCII.
        EXPECT_EQ(error, L"Can't delete file: " + full.wstring() + L" // " + std::wstring(reason.begin(), reason.end()));
        EXPECT_TRUE(fs::exists(full / "inside"));
        EXPECT_FALSE(Utils::RemoveFile(B(full))); // no text wanted
    }

    // No fixture: the death-test child would leave its scratch directory behind.
    TEST(FileSystemFatalTest, RemoveFileWithAnEmptyPathIsFatal)
    {
        // An empty path here is a broken precondition that ends the process, whereas
        // CheckAndCreatePath, CreatePath and PathExists answer false.
        EXPECT_EXIT(Utils::RemoveFile(boost::filesystem::path()), testing::KilledBySignal(SIGTERM),
                    FatalText("!filePath.empty()"));
    }
}
