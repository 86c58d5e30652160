/*
 * Exercises the folder clearing, removal and renaming functions of Utils on real trees in a
 * scratch directory, checking both what is left on disk and the text handed back. A fixture builds
 * a work folder with files, nested folders and links, plus an outside folder that links point at
 * and that must survive. Failures are provoked in two ways: a replaced opendir makes listing fail
 * by name, which works for root as well, and a folder without write permission keeps its entry,
 * which needs an ordinary user.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Text/StringConv.h"

// Listing a directory whose path holds this text fails as it would without
// read permission, for root too. Every other directory opens as usual.
namespace
{
    const char* const c_unlistable = "unlistable";
}

// Being defined in the program with C linkage, this function takes the place of the C library's
// for dynamically resolved calls, so the code under test reaches it without knowing.
extern "C" DIR* opendir(const char* pName)
{
    using Fn = DIR* (*)(const char*);
    // RTLD_NEXT finds the next definition after this one, the library's own; calling opendir by
    // name here would recurse without end. The static keeps the result, so the lookup happens
    // once.
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "opendir"));
    if (std::strstr(pName, c_unlistable) != nullptr)
    {
        errno = EACCES;
        return nullptr;
    }
    return real(pName);
}

namespace
{
    namespace bfs = boost::filesystem;

    std::wstring SystemText(int error)
    {
        return Utils::LocaleStringToUnicode(std::generic_category().message(error));
    }

    class RemoveTreeTest : public testing::Test
    {
    protected:
        static void Touch(const bfs::path& file) { ScopedTempDir::WriteFile(file, "x"); }

        // Asks about the name itself without following a link. A plain exists would call a
        // dangling link gone while it is still there.
        static bool Gone(const bfs::path& path) { return !bfs::exists(bfs::symlink_status(path)); }

        // dir/{a, sub/{b, deeper/c}, empty/}
        static void FillTree(const bfs::path& dir)
        {
            // Nothing creates dir or sub beforehand, so the tree relies on WriteFile making
            // missing parent folders.
            Touch(dir / "a");
            Touch(dir / "sub" / "b");
            Touch(dir / "sub" / "deeper" / "c");
            bfs::create_directories(dir / "empty");
        }

        // The paths below are initialised from m_tmp in declaration order, so it has to stay the
        // first member; it is also destroyed last.
        ScopedTempDir m_tmp;
        const bfs::path m_dir = m_tmp.Path();
        // Outside the folders under test: what links point at.
        const bfs::path m_outside = m_dir / "outside";
        const bfs::path m_work = m_dir / "work";

        void SetUp() override
        {
            FillTree(m_work);
            Touch(m_outside / "keep");
            // One link of each sort: a directory link, which a removal that follows links would
            // take into outside, a file link, and a link whose target was never created.
            bfs::create_directory_symlink(m_outside, m_work / "dirlink");
            bfs::create_symlink(m_outside / "keep", m_work / "filelink");
            bfs::create_symlink(m_dir / "absent", m_work / "dangling");
        }
    };

    TEST_F(RemoveTreeTest, ClearFolderEmptiesTheTreeAndRemovesLinksNotTheirTargets)
    {
        // The starting value shows that success empties the text rather than leaving it alone.
        std::wstring text = L"untouched";
        EXPECT_TRUE(Utils::ClearFolder(m_work, &text));
        EXPECT_EQ(text, L"");
        EXPECT_TRUE(bfs::is_directory(m_work));
        EXPECT_TRUE(bfs::is_empty(m_work));
        EXPECT_TRUE(bfs::exists(m_outside / "keep"));
    }

    TEST_F(RemoveTreeTest, ClearFilesInFolderRemovesOnlyAcceptedFilesAndLinks)
    {
        std::vector<std::string> asked;
        // Records each entry it is asked about and turns down only a, which makes asking and
        // removing separately visible.
        const auto accept = [&asked](const bfs::path& entry) {
            asked.push_back(entry.filename().string());
            return entry.filename() != "a";
        };
        std::wstring text = L"untouched";
        EXPECT_TRUE(Utils::ClearFilesInFolder(m_work, accept, &text));
        EXPECT_EQ(text, L"");

        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (std::vector<std::string>{"a", "dangling", "filelink"})); // never a directory
        EXPECT_TRUE(bfs::exists(m_work / "a"));
        EXPECT_TRUE(Gone(m_work / "filelink"));
        EXPECT_TRUE(Gone(m_work / "dangling"));
        EXPECT_TRUE(bfs::exists(m_work / "sub" / "deeper" / "c"));
        EXPECT_TRUE(bfs::is_directory(m_work / "empty"));
        // A link to a directory counts as a directory here: it was not offered to accept and it
        // stays.
        EXPECT_TRUE(bfs::is_symlink(m_work / "dirlink"));
        EXPECT_TRUE(bfs::exists(m_outside / "keep"));
    }

    TEST_F(RemoveTreeTest, RemoveFolderRemovesTheWholeTree)
    {
        std::wstring text = L"untouched";
        EXPECT_TRUE(Utils::RemoveFolder(m_work, false, &text));
        EXPECT_EQ(text, L"");
        EXPECT_TRUE(Gone(m_work));
        EXPECT_TRUE(bfs::exists(m_outside / "keep"));
    }

    // A full folder under the temporary name blocks the rename, which shows
    // the name; once it is gone the folder is removed through that name.
    TEST_F(RemoveTreeTest, RemoveFolderWithRenameWorksUnderATemporaryName)
    {
        struct Case
        {
            const char* name;
            const char* tmpName;
        };
        // The suffix goes before the extension, so data.old becomes data_tmp.old. A name without
        // an extension gets it at the end, and so does .hidden, whose leading dot starts no
        // extension.
        const Case cases[] = {{"data.old", "data_tmp.old"}, {"logs", "logs_tmp"}, {".hidden", ".hidden_tmp"}};
        for (const Case& c : cases)
        {
            const bfs::path folder = m_dir / c.name;
            FillTree(folder);
            // The folder needs content to block: POSIX rename replaces an empty directory but
            // fails on a filled one.
            Touch(m_dir / c.tmpName / "other");

            std::wstring text;
            EXPECT_FALSE(Utils::RemoveFolder(folder, true, &text)) << c.name;
            EXPECT_EQ(text, L"path " + folder.wstring() + L" is in use");
            EXPECT_TRUE(bfs::exists(folder / "sub" / "deeper" / "c")) << c.name;
            EXPECT_TRUE(bfs::exists(m_dir / c.tmpName / "other")) << c.name;

            bfs::remove_all(m_dir / c.tmpName);
            EXPECT_TRUE(Utils::RemoveFolder(folder, true, &text)) << c.name;
            EXPECT_EQ(text, L"") << c.name;
            EXPECT_TRUE(Gone(folder)) << c.name;
            EXPECT_TRUE(Gone(m_dir / c.tmpName)) << c.name;
        }
    }

    TEST_F(RemoveTreeTest, RemoveFolderRefusesWhatIsNoDirectory)
    {
        Touch(m_dir / "file");
        struct Case
        {
            bfs::path path;
            std::wstring text;
        };
        // The dangling link is there as a name but is reported as missing, because its target
        // decides.
        const Case cases[] = {
            {m_dir / "absent", L"path " + (m_dir / "absent").wstring() + L" doesn't exist"},
            {m_work / "dangling", L"path " + (m_work / "dangling").wstring() + L" doesn't exist"},
            {m_dir / "file", L"path " + (m_dir / "file").wstring() + L" is not directory"},
        };
        for (const Case& c : cases)
        {
            std::wstring text;
            EXPECT_FALSE(Utils::RemoveFolder(c.path, true, &text)) << c.path;
            EXPECT_EQ(text, c.text);
        }
        EXPECT_TRUE(bfs::exists(m_dir / "file"));
    }

    // The folder comes back to its own name when it cannot be emptied.
    TEST_F(RemoveTreeTest, RemoveFolderThatCannotBeEmptiedKeepsItsName)
    {
        // The temporary name unlistable_tmp contains the same text, so the listing fails after the
        // rename as well, and the function has to undo the rename before it returns.
        const bfs::path folder = m_dir / c_unlistable;
        FillTree(folder);
        std::wstring text;
        EXPECT_FALSE(Utils::RemoveFolder(folder, true, &text));
        EXPECT_EQ(text, L"code: " + std::to_wstring(EACCES) + L": " + SystemText(EACCES));
        EXPECT_TRUE(bfs::exists(folder / "sub" / "deeper" / "c"));
        EXPECT_TRUE(Gone(m_dir / (std::string(c_unlistable) + "_tmp")));
        bfs::rename(folder, m_dir / "listable"); // for the clean-up
    }

    TEST_F(RemoveTreeTest, ListingThatCannotBeOpenedIsReportedWithItsCode)
    {
        const bfs::path folder = m_dir / c_unlistable;
        FillTree(folder);
        for (bool filesOnly : {false, true})
        {
            std::wstring text;
            EXPECT_FALSE(filesOnly ? Utils::ClearFilesInFolder(
                                         folder, [](const bfs::path&) { return true; }, &text)
                                   : Utils::ClearFolder(folder, &text));
            EXPECT_EQ(text, L"code: " + std::to_wstring(EACCES) + L": " + SystemText(EACCES)) << filesOnly;
            EXPECT_TRUE(bfs::exists(folder / "a"));
        }
        bfs::rename(folder, m_dir / "listable"); // for the clean-up
    }

    TEST_F(RemoveTreeTest, ClearingWhatIsNoDirectoryIsRefused)
    {
        Touch(m_dir / "file");
        const auto any = [](const bfs::path&) { return true; };
        for (bool filesOnly : {false, true})
        {
            struct Case
            {
                bfs::path path;
                std::wstring text;
            };
            const Case cases[] = {
                {m_dir / "absent", L"path " + (m_dir / "absent").wstring() + L" doesn't exist"},
                {m_dir / "file", L"path " + (m_dir / "file").wstring() + L" is not directory"},
            };
            for (const Case& c : cases)
            {
                std::wstring text;
                EXPECT_FALSE(filesOnly ? Utils::ClearFilesInFolder(c.path, any, &text)
                                       : Utils::ClearFolder(c.path, &text))
                    << c.path << filesOnly;
                EXPECT_EQ(text, c.text) << filesOnly;
            }
        }
        EXPECT_TRUE(bfs::exists(m_dir / "file"));
    }

    // Permission bits stop neither root nor a rename; the entries that stay
    // are those of a folder this user may not write.
    class LockedEntryTest : public RemoveTreeTest
    {
    protected:
        void SetUp() override
        {
            if (::geteuid() == 0)
                GTEST_SKIP() << "root ignores directory permissions";
            RemoveTreeTest::SetUp();
            // Deleting a file needs write permission on its folder, not on the file. Read and
            // execute still let deeper be listed and entered, so c is found but cannot be
            // unlinked.
            bfs::permissions(m_work / "sub" / "deeper", bfs::owner_read | bfs::owner_exe);
        }

        void TearDown() override
        {
            // The tree may sit under either name if a test failed halfway, so both are tried; the
            // error code overload swallows the failure for the one that is absent, and for both
            // after a skip, since TearDown still runs then. With the permission back, the scratch
            // directory can be deleted.
            boost::system::error_code ec;
            for (const char* folder : {"work", "work_tmp"})
                bfs::permissions(m_dir / folder / "sub" / "deeper", bfs::owner_all, ec);
        }
    };

    TEST_F(LockedEntryTest, ClearFolderRemovesEverythingElseAndNamesWhatStayed)
    {
        std::wstring text;
        EXPECT_FALSE(Utils::ClearFolder(m_work, &text));
        // A search rather than a comparison, because the folders above c stay as well and may add
        // entries of their own in an order the test doesn't fix.
        EXPECT_NE(text.find(L"Can't delete file: " + (m_work / "sub" / "deeper" / "c").wstring() + L" // " +
                            SystemText(EACCES) + L"; "),
                  std::wstring::npos)
            << Utils::WstringToUtf8(text);
        EXPECT_EQ(text.substr(text.size() - 2), L"; ");
        EXPECT_TRUE(bfs::exists(m_work / "sub" / "deeper" / "c"));
        for (const char* name : {"a", "empty", "dirlink", "filelink", "dangling"})
            EXPECT_TRUE(Gone(m_work / name)) << name;
        EXPECT_TRUE(bfs::exists(m_outside / "keep"));
    }

    TEST_F(LockedEntryTest, RemoveFolderThatCannotBeEmptiedReturnsToItsName)
    {
        std::wstring text;
        EXPECT_FALSE(Utils::RemoveFolder(m_work, true, &text));
        // The message was put together while the folder had its temporary name, so it names
        // work_tmp although the tree is back under work when the call returns.
        EXPECT_NE(text.find((m_dir / "work_tmp" / "sub" / "deeper" / "c").wstring()), std::wstring::npos)
            << Utils::WstringToUtf8(text);
        EXPECT_TRUE(bfs::exists(m_work / "sub" / "deeper" / "c"));
        EXPECT_TRUE(Gone(m_dir / "work_tmp"));
    }

    TEST(RenameFolderTest, FailureGivesTheSystemCode)
    {
        ScopedTempDir tmp;
        ScopedTempDir::WriteFile(tmp.Path() / "file", "x");
        bfs::create_directory(tmp.Path() / "dir");
        // Unlike the clearing and removing functions, a successful rename leaves the text as it
        // was.
        std::wstring text = L"untouched";
        EXPECT_TRUE(Utils::RenameFolder(tmp.Path() / "dir", tmp.Path() / "moved", &text));
        EXPECT_EQ(text, L"untouched");
        EXPECT_TRUE(bfs::is_directory(tmp.Path() / "moved"));

        // The target lies below a regular file, so the system refuses with ENOTDIR whoever runs
        // the test.
        EXPECT_FALSE(Utils::RenameFolder(tmp.Path() / "moved", tmp.Path() / "file" / "below", &text));
        EXPECT_EQ(text, L"code: " + std::to_wstring(ENOTDIR) + L": " + SystemText(ENOTDIR));
    }

    // No fixture: the death-test child would leave its scratch directory behind.
    TEST(RemoveTreeFatalTest, EmptyPathsAndPredicatesAreFatal)
    {
        const bfs::path none;
        const boost::function<bool(const bfs::path&)> noCheck;
        const auto any = [](const bfs::path&) { return true; };
        EXPECT_EXIT(Utils::ClearFolder(none), testing::KilledBySignal(SIGTERM), FatalText("!path.empty()"));
        EXPECT_EXIT(Utils::ClearFilesInFolder(none, any), testing::KilledBySignal(SIGTERM), FatalText("!path.empty()"));
        // The path is not empty here, so the call gets past the first check and stops at the empty
        // function object.
        EXPECT_EXIT(Utils::ClearFilesInFolder("/", noCheck), testing::KilledBySignal(SIGTERM), FatalText("checkFn"));
    }
}
