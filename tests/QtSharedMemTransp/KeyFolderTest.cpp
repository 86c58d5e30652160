// Where a server makes its key files: a private folder of the process's own,
// under the first folder that can take it and a key file, used for the
// process's later segments and removed with the last one. What anybody
// plants at the names Qt would use in the shared temporary folder is never
// taken. A key file whose key somebody holds is passed over for a new one,
// within the system's slots. Where no folder can take a key file, every
// create fails, and the first failure of the process is said at error level.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/KeyFolder.h"
#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/CurrentTestCopy.h"
#include "Support/InNamespaces.h"
#include "Support/PlainUser.h"
#include "Support/RootlessNamespace.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Memory/FuncRAII.h"

namespace SharedMemTranspTests
{
    namespace
    {
        namespace fs = boost::filesystem;

        using testing::ElementsAre;
        using testing::IsEmpty;
        using testing::StartsWith;

        // The folder the server's key file is in, checked to be a private one
        // of this process: a folder, not a link, ours, mode 0700, named
        // "SpAppShMem-" and six characters. Empty when it is not.
        std::string PrivateKeyFolder()
        {
            const std::string dir = QtSharedMemTransp::KeyFileDir();
            struct stat st{};
            if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
                (st.st_mode & 07777) != 0700)
                return std::string();
            const std::string name = fs::path(dir).filename().string();
            return name.size() == 17 && name.compare(0, 11, "SpAppShMem-") == 0 ? dir : std::string();
        }

        // The key the segment of the key's name was made with, by id.
        key_t SegmentKey(const std::string& key, const std::string& dir)
        {
            const int id = SharedMemSegmentId(key, dir);
            shmid_ds info{};
            return id != -1 && ::shmctl(id, IPC_STAT, &info) == 0 ? info.shm_perm.__key : -1;
        }

        nlink_t Links(const std::string& path)
        {
            struct stat st{};
            return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
        }

        std::string Canonical(const fs::path& path)
        {
            return fs::canonical(path).string();
        }
    }

    // Another user may plant anything at the key file's name in the shared
    // temporary folder before the segment is made: a file of their own (with
    // a segment of theirs at its key), a link that leads nowhere, a hard link
    // to somebody's file. The server takes none of them: its key file is one
    // it made itself in its own folder. A client told that folder as its
    // TMPDIR joins it; letting both go removes the folder and leaves what was
    // planted.
    TEST_F(SharedMemTranspTest, ServerTakesNothingPlantedAtTheKeyFileName)
    {
        enum class Planted
        {
            File,
            DanglingLink,
            HardLink,
        };
        const ScopedTempDir shared;
        ASSERT_EQ(0, ::chmod(shared.Path().c_str(), 01777));
        const ScopedTempDir elsewhere;
        const std::string victim = (elsewhere.Path() / "victim").string();
        ScopedTempDir::WriteFile(victim, "somebody's file");
        for (const Planted planted : {Planted::File, Planted::DanglingLink, Planted::HardLink})
        {
            SCOPED_TRACE(static_cast<int>(planted));
            const std::string key = Narrow(Key(static_cast<int>(planted)));
            const std::string plantedPath = SharedMemKeyFile(key, shared.Path().string());
            switch (planted)
            {
            case Planted::File:
                ScopedTempDir::WriteFile(plantedPath, "planted");
                break;
            case Planted::DanglingLink:
                ASSERT_EQ(0, ::symlink((elsewhere.Path() / "nothing").c_str(), plantedPath.c_str()));
                break;
            case Planted::HardLink:
                ASSERT_EQ(0, ::link(victim.c_str(), plantedPath.c_str()));
                break;
            }
            struct stat before{};
            ASSERT_EQ(0, ::lstat(plantedPath.c_str(), &before));

            Board board;
            Side server("srv", board);
            Side client("cli", board);
            {
                const ScopedEnvVar tmp("TMPDIR", shared.Path().string());
                server.CreateServer(Key(static_cast<int>(planted)), 16, 16);
            }
            const std::string dir = PrivateKeyFolder();
            ASSERT_FALSE(dir.empty()) << QtSharedMemTransp::KeyFileDir();
            EXPECT_EQ(Canonical(shared.Path()), fs::path(dir).parent_path().string());
            EXPECT_EQ(::ftok(SharedMemKeyFile(key, dir).c_str(), 'Q'), SegmentKey(key, dir));
            {
                const ScopedEnvVar tmp("TMPDIR", dir);
                ClientProfile profile = client.Profile<ClientProfile>(Key(static_cast<int>(planted)));
                profile.m_keyDir.clear();
                client.CreateClient(profile);
            }
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            server.Send("hello");
            ASSERT_TRUE(board.WaitNotes("cli data", 1));
            EXPECT_THAT(board.Notes("cli data"), ElementsAre("cli data hello"));

            client.Destroy();
            server.Destroy();
            EXPECT_FALSE(fs::exists(dir));
            EXPECT_EQ("", QtSharedMemTransp::KeyFileDir());
            struct stat after{};
            ASSERT_EQ(0, ::lstat(plantedPath.c_str(), &after));
            EXPECT_TRUE(before.st_dev == after.st_dev && before.st_ino == after.st_ino);
            EXPECT_EQ(planted == Planted::HardLink ? 2u : 1u, Links(victim));
            ::unlink(plantedPath.c_str());
        }
    }

    // A row of the base table: the bases a server is given, and where its
    // key folder goes.
    struct BaseCase
    {
        const char* name;
        std::string tmpDir;     // empty: unset
        std::string runtimeDir; // empty: unset
        std::string expected;   // the parent of the key folder
        std::string record;     // the warning of TMPDIR passed over; empty: none
        bool asRoot = false;    // another user's folder is made
    };

    // Each row, twice: the second time the folder is made there, a TMPDIR
    // passed over is not said again. Nothing is left in scratch, where the
    // rows' folders are. The rows that need root, when this is not root,
    // are named in skipped.
    void ExpectKeyFoldersUnder(const BaseCase* cases, std::size_t count, const fs::path& scratch, std::string& skipped)
    {
        const bool root = ::geteuid() == 0;
        SharedMemRecords records;
        for (std::size_t i = 0; i < count; ++i)
        {
            const BaseCase& c = cases[i];
            SCOPED_TRACE(c.name);
            if (c.asRoot && !root)
            {
                skipped += std::string(skipped.empty() ? "" : ", ") + "'" + c.name + "'";
                continue;
            }
            // The second time the folder is made there, a TMPDIR passed over
            // is not said again.
            for (int round = 0; round < 2; ++round)
            {
                SCOPED_TRACE(round);
                Board board;
                Side server("srv", board);
                {
                    const ScopedEnvVar tmpDir("TMPDIR", c.tmpDir.empty() ? nullptr : c.tmpDir.c_str());
                    const ScopedEnvVar runtimeDir("XDG_RUNTIME_DIR",
                                                  c.runtimeDir.empty() ? nullptr : c.runtimeDir.c_str());
                    server.CreateServer(Key(static_cast<int>(i)), 16, 16);
                }
                EXPECT_EQ("state 'Initial'", server.StatusText());
                const std::string dir = PrivateKeyFolder();
                ASSERT_FALSE(dir.empty()) << QtSharedMemTransp::KeyFileDir();
                EXPECT_EQ(c.expected, fs::path(dir).parent_path().string());
                EXPECT_TRUE(SharedMemKeyFileExists(Narrow(Key(static_cast<int>(i))), dir));
                const std::vector<std::string> said = records.Take();
                if (round == 0 && !c.record.empty())
                {
                    EXPECT_THAT(said, ElementsAre(c.record));
                }
                else
                {
                    EXPECT_THAT(said, IsEmpty());
                }
                server.Destroy();
                EXPECT_FALSE(fs::exists(dir));
                // Nothing made in any of the candidates is left, nor in the
                // folders of another user.
                std::vector<fs::path> left;
                // (In a sandbox, root's private folders cannot be read.)
                for (fs::recursive_directory_iterator it(scratch, fs::directory_options::skip_permission_denied), end;
                     it != end; ++it)
                {
                    if (it->path().filename().string().compare(0, 11, "SpAppShMem-") == 0)
                        left.push_back(it->path());
                }
                for (const fs::path& path : left)
                {
                    ADD_FAILURE() << "left: " << path;
                    fs::remove_all(path);
                }
            }
        }
    }

    // The warning of a TMPDIR passed over for /tmp.
    std::string PassedOverForTmp(const std::string& base, const std::string& why)
    {
        return "Warning: TMPDIR '" + base + "' passed over for the key folder: " + why + "; made under '" +
               Canonical("/tmp") + "' instead";
    }

    // Set in the copy of this program that runs in a user namespace that
    // maps no root: the scratch folder of the test that started it, and
    // whether that namespace is nested.
    const char c_rootlessCaseVar[] = "SONVALE_TEST_KEY_FOLDER_ROOTLESS";
    const char c_rootlessNestedVar[] = "SONVALE_TEST_KEY_FOLDER_ROOTLESS_NESTED";

    // Made by root in scratch for the rows below: folders of RootlessUserId()
    // in root's, that one open to all and sticky, open to all, and open to
    // the user's group (mapped in the namespace).
    const char c_sandboxRuntime[] = "sandbox-runtime";
    const char c_stickyForSandbox[] = "sticky/sandbox";
    const char c_openForSandbox[] = "open/sandbox";
    const char c_groupOpen[] = "group-open";

    // The rows for a sandbox that maps its user alone (firejail's "noroot",
    // unshare --map-current-user, Flatpak): root's folders, "/" and "/tmp"
    // among them, show as the overflow user's there. Such a folder counts as
    // root's, so that one that nobody in the sandbox may write, or a sticky
    // one, is taken; one that others, or the group, may write without the
    // sticky bit is still passed over.
    std::vector<BaseCase> RootlessRows(const fs::path& scratch)
    {
        const std::string tmp = Canonical("/tmp");
        const fs::path open = scratch / c_openForSandbox;
        const fs::path groupOpen = scratch / c_groupOpen / "sandbox";
        const std::string openWhy = "on its path: others may write it and it is not sticky";
        return {
            {"sandboxed: unset, under root's '/' and '/tmp'", "", "", tmp, ""},
            {"sandboxed: unset, runtime folder in root's", "", (scratch / c_sandboxRuntime).string(),
             Canonical(scratch / c_sandboxRuntime), ""},
            {"sandboxed: ours, in root's sticky folder others write", (scratch / c_stickyForSandbox).string(), "",
             Canonical(scratch / c_stickyForSandbox), ""},
            {"sandboxed: ours, in root's folder others write, not sticky", open.string(), "", tmp,
             PassedOverForTmp(Canonical(open), "'" + Canonical(open.parent_path()) + "' " + openWhy)},
            {"sandboxed: ours, in root's folder our group writes, not sticky", groupOpen.string(), "", tmp,
             PassedOverForTmp(Canonical(groupOpen), "'" + Canonical(groupOpen.parent_path()) + "' " + openWhy)},
        };
    }

    // Runs RootlessRows in a copy of the test as RootlessUserId(), in a user
    // namespace that maps that user alone, nested or not; what keeps it from
    // running is said in skipped. scratch: root's, with the folders "sticky"
    // and "open" of the table's rows.
    void ExpectKeyFoldersUnderInRootlessNamespace(const fs::path& scratch, TestSupport::Nesting nesting,
                                                  std::string& skipped)
    {
        const bool nested = nesting == TestSupport::Nesting::Nested;
        const std::string sandbox = nested ? "those in a nested sandbox (" : "those in a sandbox (";
        const std::string missing = TestSupport::NoRootlessNamespace(nesting);
        if (!missing.empty())
        {
            skipped += std::string(skipped.empty() ? "" : ", ") + sandbox + missing + ")";
            return;
        }
        const uid_t user = TestSupport::RootlessUserId();
        fs::create_directories(scratch / c_groupOpen / "sandbox");
        ASSERT_EQ(0, ::chown((scratch / c_groupOpen).c_str(), 0, user));
        ASSERT_EQ(0, ::chmod((scratch / c_groupOpen).c_str(), 0775));
        for (const fs::path& ours : {scratch / c_sandboxRuntime, scratch / c_stickyForSandbox,
                                     scratch / c_openForSandbox, scratch / c_groupOpen / "sandbox"})
        {
            fs::create_directories(ours);
            ASSERT_EQ(0, ::chown(ours.c_str(), user, user));
            ASSERT_EQ(0, ::chmod(ours.c_str(), 0700));
        }
        ASSERT_EQ(0, ::chmod(scratch.c_str(), 0755));
        // The build tree may lie where only root may enter.
        const ScopedTempDir programs;
        ASSERT_EQ(0, ::chmod(programs.Path().c_str(), 0755));
        const fs::path program = programs.Path() / "KeyFolderTests";
        fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
        const TestSupport::CommandLine line = TestSupport::InRootlessNamespace(
            "/bin/sh", {"-c", "shift; exec \"$0\" \"$@\"", program.string()}, nesting);
        std::vector<std::string> through{line.program};
        through.insert(through.end(), line.args.begin(), line.args.end());
        std::vector<std::string> env = TestSupport::SanitizerEnvIn(programs.Path());
        env.push_back(std::string(c_rootlessCaseVar) + "=" + scratch.string());
        if (nested)
            env.push_back(std::string(c_rootlessNestedVar) + "=1");
        const TestSupport::TestCopy copy = TestSupport::RunCurrentTestCopy(through, env);
        if (copy.outcome == TestSupport::TestCopy::Outcome::Skipped)
            skipped += std::string(skipped.empty() ? "" : ", ") + sandbox + copy.why + ")";
        else if (copy.outcome == TestSupport::TestCopy::Outcome::Failed)
            ADD_FAILURE() << copy.why;
    }

    // The folder goes under the first of TMPDIR, XDG_RUNTIME_DIR, /tmp and
    // /var/tmp that is safe and takes both the folder and a key file: one
    // that is missing, is not a folder, may be written by others without
    // being sticky, lies in a folder that another user or, without the
    // sticky bit, anybody may change (who could move it away, or put a link
    // in its place while the folder is made), or whose key file's path
    // would pass PATH_MAX is passed over, and said at warning level once for
    // TMPDIR. A relative TMPDIR is taken from the working folder; a
    // set-group-ID one is used. Nothing is left in any of them. In a sandbox
    // that maps its user alone (RootlessRows), root's folders show as
    // nobody's, and still count as root's, also where that namespace holds a
    // second one that maps the first one's root (as bwrap --dev makes it).
    TEST_F(SharedMemTranspTest, KeyFolderGoesUnderTheFirstFolderThatTakesAKeyFile)
    {
        if (const char* sandboxScratch = std::getenv(c_rootlessCaseVar))
        {
            struct stat top{};
            ASSERT_EQ(0, ::stat("/", &top));
            ASSERT_NE(0u, top.st_uid) << "root is mapped here";
            // Nested, the parent's root is mapped: the first namespace's, this same user.
            const std::string user = std::to_string(::geteuid());
            std::ifstream uidMap("/proc/self/uid_map");
            const std::vector<std::string> mapped{std::istream_iterator<std::string>(uidMap),
                                                  std::istream_iterator<std::string>()};
            EXPECT_THAT(mapped, ElementsAre(user, std::getenv(c_rootlessNestedVar) ? "0" : user, "1"));
            const std::vector<BaseCase> rows = RootlessRows(sandboxScratch);
            std::string skipped;
            ExpectKeyFoldersUnder(rows.data(), rows.size(), sandboxScratch, skipped);
            return;
        }
        const bool root = ::geteuid() == 0;
        const ScopedTempDir scratch;
        const fs::path usable = scratch.Path() / "usable";
        const fs::path runtime = scratch.Path() / "runtime";
        const fs::path file = scratch.Path() / "file";
        const fs::path open = scratch.Path() / "open";
        const fs::path sticky = scratch.Path() / "sticky";
        const fs::path setGroupId = scratch.Path() / "set-group-id";
        const fs::path foreign = scratch.Path() / "foreign";
        const fs::path swapped = scratch.Path() / "swapped";
        fs::create_directories(usable);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ScopedTempDir::WriteFile(file, "not a folder");
        fs::create_directories(open / "ours");
        ::chmod((open / "ours").c_str(), 0700);
        ::chmod(open.c_str(), 0777);
        fs::create_directories(sticky / "ours");
        ::chmod((sticky / "ours").c_str(), 0700);
        ::chmod(sticky.c_str(), 01777);
        fs::create_directories(setGroupId);
        ASSERT_EQ(0, ::chmod(setGroupId.c_str(), 02700));
        if (root)
        {
            // Nobody's folders, each holding one of ours. In the second,
            // its owner has swapped ours for a link (renameat2 with
            // RENAME_EXCHANGE): TMPDIR now leads to ours at the name the
            // link had, still in their folder.
            for (const fs::path& theirs : {foreign, swapped})
            {
                fs::create_directories(theirs / "ours");
                ASSERT_EQ(0, ::chmod((theirs / "ours").c_str(), 0700));
                ASSERT_EQ(0, ::chown(theirs.c_str(), 65534, 65534));
                ASSERT_EQ(0, ::chmod(theirs.c_str(), 0755));
            }
            fs::create_symlink("held", swapped / "held");
            ASSERT_EQ(0, ::renameat2(AT_FDCWD, (swapped / "ours").c_str(), AT_FDCWD, (swapped / "held").c_str(),
                                     RENAME_EXCHANGE));
        }
        // A folder of its own that passes every check, but no key file's
        // path below it fits PATH_MAX.
        fs::path deep = scratch.Path();
        while (deep.string().size() + 201 < PATH_MAX - 40)
            deep /= std::string(200, 'd');
        deep /= std::string(PATH_MAX - 40 - deep.string().size() - 1, 'd');
        fs::create_directories(deep);
        const std::string relative = fs::relative(usable, fs::current_path()).string();
        const std::string tmp = Canonical("/tmp");

        // The warning of a TMPDIR passed over for /tmp.
        const auto passedOver = [&tmp](const std::string& base, const std::string& why) {
            return "Warning: TMPDIR '" + base + "' passed over for the key folder: " + why + "; made under '" + tmp +
                   "' instead";
        };
        const std::string missing = (scratch.Path() / "missing").string();
        // Only root has another user's folders.
        const std::string theirs = root ? passedOver(Canonical(foreign), "another user's") : "";
        const std::string inForeign =
            root ? passedOver(Canonical(foreign / "ours"), "'" + Canonical(foreign) + "' on its path: another user's")
                 : "";
        const std::string inSwapped =
            root ? passedOver(Canonical(swapped / "held"), "'" + Canonical(swapped) + "' on its path: another user's")
                 : "";

        const BaseCase cases[] = {
            {"usable", usable.string(), "", Canonical(usable), ""},
            {"unset", "", "", tmp, ""},
            {"unset, runtime folder", "", runtime.string(), Canonical(runtime), ""},
            {"missing, runtime folder", missing, runtime.string(), Canonical(runtime),
             "Warning: TMPDIR '" + missing + "' passed over for the key folder: no such folder; made under '" +
                 Canonical(runtime) + "' instead"},
            {"missing", missing, "", tmp, ""}, // said in the row before
            {"a file", file.string(), "", tmp, passedOver(Canonical(file), "not a folder")},
            {"others write it, not sticky", open.string(), "", tmp,
             passedOver(Canonical(open), "others may write it and it is not sticky")},
            {"ours, in a folder others write, not sticky", (open / "ours").string(), "", tmp,
             passedOver(Canonical(open / "ours"),
                        "'" + Canonical(open) + "' on its path: others may write it and it is not sticky")},
            {"ours, in a sticky folder others write", (sticky / "ours").string(), "", Canonical(sticky / "ours"), ""},
            {"another user's", foreign.string(), "", tmp, theirs, true},
            {"ours, in another user's folder", (foreign / "ours").string(), "", tmp, inForeign, true},
            {"ours, swapped for a link in another user's folder", (swapped / "ours").string(), "", tmp, inSwapped,
             true},
            {"set-group-ID", setGroupId.string(), "", Canonical(setGroupId), ""},
            {"past PATH_MAX with the key file", deep.string(), "", tmp,
             passedOver(Canonical(deep), "File name too long")},
            {"relative", relative, "", Canonical(usable), ""},
        };
        std::string skipped;
        ExpectKeyFoldersUnder(cases, std::size(cases), scratch.Path(), skipped);
        std::string sandboxSkipped;
        if (root)
        {
            for (const TestSupport::Nesting nesting : {TestSupport::Nesting::OneLevel, TestSupport::Nesting::Nested})
            {
                SCOPED_TRACE(TestSupport::NestingName(nesting));
                ExpectKeyFoldersUnderInRootlessNamespace(scratch.Path(), nesting, sandboxSkipped);
            }
        }
        else
            sandboxSkipped = "those in a sandbox (root's folders and another user are root's to make)";
        if (!skipped.empty())
            GTEST_SKIP() << "the rows " << skipped << " need another user's folder, which only root can make"
                         << (sandboxSkipped.empty() ? "" : "; the rows " + sandboxSkipped + " did not run");
        if (!sandboxSkipped.empty())
            GTEST_SKIP() << "the rows " << sandboxSkipped << " did not run";
    }

    // The folder serves the process's later segments and goes with the last
    // one let go, with what the processes given it as their TMPDIR left there
    // (a semaphore's key file of Qt's, a folder of temporary files, a link
    // out of it, which is removed and not followed).
    TEST_F(SharedMemTranspTest, KeyFolderServesLaterSegmentsAndGoesWithTheLast)
    {
        m_server.CreateServer(Key(0), 16, 16);
        const std::string dir = PrivateKeyFolder();
        ASSERT_FALSE(dir.empty());
        Board board;
        Side second("two", board);
        second.CreateServer(Key(1), 16, 16);
        EXPECT_EQ(dir, QtSharedMemTransp::KeyFileDir());
        m_server.Destroy();
        EXPECT_TRUE(fs::exists(dir));
        EXPECT_FALSE(SharedMemKeyFileExists(Narrow(Key(0)), dir));

        const ScopedTempDir elsewhere;
        const fs::path outside = elsewhere.Path() / "outside";
        ScopedTempDir::WriteFile(outside, "not the folder's");
        ScopedTempDir::WriteFile(dir + "/qipc_systemsem_peer", "");
        ScopedTempDir::WriteFile(dir + "/peer-0/early.log", "the peer's");
        fs::create_symlink(elsewhere.Path(), dir + "/peer-0/link");
        second.Destroy();
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_EQ("", QtSharedMemTransp::KeyFileDir());
        EXPECT_TRUE(fs::exists(outside));

        m_server.CreateServer(Key(2), 16, 16);
        const std::string next = PrivateKeyFolder();
        EXPECT_FALSE(next.empty());
        EXPECT_NE(dir, next);
    }

    // The folder is looked at again before each new key file: one that is no
    // longer the private folder made (its mode changed, another folder or a
    // link at its path) is not used again, and the next key file goes into a
    // new one; the changed one is left alone. Whatever is at a key file's
    // name in the current folder (a link leading out of it) is never taken:
    // that create fails, and nothing is made where the link leads.
    TEST_F(SharedMemTranspTest, FolderThatIsNoLongerTheOneMadeIsNotUsedAgain)
    {
        enum class Change
        {
            GroupMayRead,
            OthersMayEnter,
            AnotherFolderAtItsPath,
            LinkAtItsPath,
            LinkAtTheNextKeyName,
        };
        const struct
        {
            const char* name;
            Change change;
        } cases[] = {
            {"group may read it", Change::GroupMayRead},
            {"others may enter it", Change::OthersMayEnter},
            {"another folder of ours at its path", Change::AnotherFolderAtItsPath},
            {"a link to a folder of ours at its path", Change::LinkAtItsPath},
            {"a link at the next key file's name in it", Change::LinkAtTheNextKeyName},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const ScopedTempDir scratch;
            const fs::path moved = scratch.Path() / "moved";
            const fs::path target = scratch.Path() / "target";
            Board board;
            Side first("one", board);
            Side second("two", board);
            first.CreateServer(Key(0), 16, 16);
            const std::string dir = PrivateKeyFolder();
            ASSERT_FALSE(dir.empty());
            const std::string nextKeyFile = SharedMemKeyFile(Narrow(Key(1)), dir);
            switch (c.change)
            {
            case Change::GroupMayRead:
                ASSERT_EQ(0, ::chmod(dir.c_str(), 0740));
                break;
            case Change::OthersMayEnter:
                ASSERT_EQ(0, ::chmod(dir.c_str(), 0701));
                break;
            case Change::AnotherFolderAtItsPath:
                fs::rename(dir, moved);
                fs::create_directory(dir);
                ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
                break;
            case Change::LinkAtItsPath:
                fs::rename(dir, moved);
                fs::create_directory(target);
                ASSERT_EQ(0, ::chmod(target.c_str(), 0700));
                fs::create_symlink(target, dir);
                break;
            case Change::LinkAtTheNextKeyName:
                fs::create_symlink(target, nextKeyFile);
                break;
            }

            second.CreateServer(Key(1), 16, 16);
            const std::string next = QtSharedMemTransp::KeyFileDir();
            if (c.change == Change::LinkAtTheNextKeyName)
            {
                EXPECT_THAT(second.StatusText(),
                            StartsWith("state 'Error': unable to create memory, name '" + Narrow(Key(1)) +
                                       "': key file '" + nextKeyFile + "': File exists"));
                EXPECT_FALSE(fs::exists(target)) << "made through the link";
                EXPECT_TRUE(fs::is_symlink(nextKeyFile));
                EXPECT_EQ(dir, next);
            }
            else
            {
                EXPECT_EQ("state 'Initial'", second.StatusText());
                EXPECT_NE(dir, next) << "the changed folder was used again";
                EXPECT_FALSE(next.empty());
                EXPECT_TRUE(SharedMemKeyFileExists(Narrow(Key(1)), next));
                EXPECT_FALSE(fs::exists(nextKeyFile)) << "a key file was made in the changed folder";
            }
            second.Destroy();
            first.Destroy();
            EXPECT_EQ("", QtSharedMemTransp::KeyFileDir());
            // A folder no longer the one made is forgotten, not removed.
            boost::system::error_code ec;
            fs::remove_all(dir, ec);
            fs::remove_all(moved, ec);
        }
    }

    // The key of a fresh key file is made of the low bits of its inode alone,
    // and where inode numbers come in order whoever makes a file can tell the
    // keys of the next ones and hold them first. The hooks below hold the keys
    // of the server's key files as they are made, as such a user would have
    // held them ahead: with segments, or with semaphores of value 0 (a lock
    // never given back) at the keys of the files of a Qt peer's semaphore.
    namespace KeyHeld
    {
        enum class Kind
        {
            Segment,
            Semaphore,
        };

        struct Held
        {
            Kind kind;
            int id;
            ino_t ino; // of the key file whose key it holds
        };

        Kind KindOf(const QByteArray& path)
        {
            return path.contains("/qipc_systemsem_") ? Kind::Semaphore : Kind::Segment;
        }

        // A segment, or a semaphore of value 0 open to all, at the key of the
        // file at path, owner's.
        Held Hold(const QByteArray& path, uid_t owner)
        {
            const Kind kind = KindOf(path);
            struct stat st{};
            ::stat(path.constData(), &st);
            const key_t key = ::ftok(path.constData(), 'Q');
            const int id = kind == Kind::Segment ? ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600)
                                                 : ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
            if (id != -1 && owner != ::geteuid())
            {
                if (kind == Kind::Segment)
                {
                    shmid_ds info{};
                    ::shmctl(id, IPC_STAT, &info);
                    info.shm_perm.uid = owner;
                    info.shm_perm.gid = owner;
                    ::shmctl(id, IPC_SET, &info);
                }
                else
                {
                    semid_ds info{};
                    SemctlArg arg{};
                    arg.buf = &info;
                    ::semctl(id, 0, IPC_STAT, arg);
                    info.sem_perm.uid = owner;
                    info.sem_perm.gid = owner;
                    ::semctl(id, 0, IPC_SET, arg);
                }
            }
            return Held{kind, id, st.st_ino};
        }

        void Release(const Held& held)
        {
            if (held.kind == Kind::Segment)
                ::shmctl(held.id, IPC_RMID, nullptr);
            else
                ::semctl(held.id, 0, IPC_RMID);
        }

        // Still there as it was held: the owner's, a segment not marked for
        // removal, a semaphore still at 0.
        bool Untouched(const Held& held, uid_t owner)
        {
            if (held.kind == Kind::Segment)
            {
                shmid_ds info{};
                return ::shmctl(held.id, IPC_STAT, &info) == 0 && info.shm_perm.uid == owner &&
                       (info.shm_perm.mode & SHM_DEST) == 0;
            }
            semid_ds info{};
            SemctlArg arg{};
            arg.buf = &info;
            return ::semctl(held.id, 0, IPC_STAT, arg) == 0 && info.sem_perm.uid == owner &&
                   ::semctl(held.id, 0, GETVAL) == 0;
        }

        // The semaphores of the IPC namespace, as /proc/sysvipc/sem lists them.
        std::size_t SemaphoreCount()
        {
            std::ifstream in("/proc/sysvipc/sem");
            std::size_t lines = 0;
            for (std::string line; std::getline(in, line);)
                ++lines;
            return lines == 0 ? 0 : lines - 1;
        }

        // HoldAhead: the keys of the first g_ahead[kind] key files of each
        // kind, g_owner's.
        int g_ahead[2] = {};
        uid_t g_owner = 0;
        std::vector<Held> g_held; // the server's thread while it makes the segment, the test's after

        void HoldAhead(const QByteArray& path)
        {
            int& left = g_ahead[static_cast<int>(KindOf(path))];
            if (left == 0)
                return;
            --left;
            g_held.push_back(Hold(path, g_owner));
        }

        // HoldEach: the key of each key file of kind g_followed, for the
        // first g_followFor of them, each let go when the next is made: one
        // of the system's slots in use at a time.
        Kind g_followed = Kind::Segment;
        int g_followFor = 0;
        int g_followedMade = 0;
        boost::optional<Held> g_last;
        QByteArray g_lastPath;

        void HoldEach(const QByteArray& path)
        {
            if (KindOf(path) != g_followed)
                return;
            g_lastPath = path;
            if (g_last)
                Release(*g_last);
            g_last.reset();
            if (g_followedMade++ < g_followFor)
                g_last = Hold(path, ::geteuid());
        }

        // ReplaceAndHold: another file in place of the first key file of
        // kind g_followed, and the key of that file held. The one made is
        // moved aside, not removed: a new file could get its inode back.
        void ReplaceAndHold(const QByteArray& path)
        {
            if (KindOf(path) != g_followed || g_last)
                return;
            g_lastPath = path;
            ::rename(path.constData(), (path + "-aside").constData());
            ScopedTempDir::WriteFile(path.toStdString(), "not the key file made");
            g_last = Hold(path, ::geteuid());
        }
    }

    // Set in the copy of this program that runs in an IPC namespace of its
    // own: what is held there is the test's alone (4000 segments take most
    // of the system's slots) and goes with it.
    const char c_ipcCaseVar[] = "SONVALE_TEST_KEY_FOLDER_IPC";

    // The running test again in an IPC namespace of its own, after the shell
    // commands setUp; the copy's outcome is the test's.
    void RunInOwnIpcNamespace(const std::string& setUp)
    {
        TestSupport::RunInNamespaces(TestSupport::OwnNamespaces("i"), setUp, {std::string(c_ipcCaseVar) + "=1"});
    }

    struct HeldAheadCase
    {
        const char* name;
        int segments;   // the keys of the first key files of the segment held
        int semaphores; // the keys of the first key files of a Qt peer's semaphore held
    };

    // The server passes over each key file whose key is held: its segment and
    // the Qt peer's semaphore (this user's, 0600, value 1) are made at keys
    // nobody held. The files passed over stay in the folder while the segment
    // lives, so that their inodes cannot come back, and go with it, as the
    // semaphore does; what was held is left as it was, owner's.
    void ExpectHeldKeysPassedOver(const HeldAheadCase& c, int index, uid_t owner)
    {
        SCOPED_TRACE(c.name);
        KeyHeld::g_ahead[static_cast<int>(KeyHeld::Kind::Segment)] = c.segments;
        KeyHeld::g_ahead[static_cast<int>(KeyHeld::Kind::Semaphore)] = c.semaphores;
        KeyHeld::g_owner = owner;
        KeyHeld::g_held.clear();
        const std::string key = Narrow(Key(index));
        QtSharedMemTransp::detail::SetKeyFileMadeHook(&KeyHeld::HoldAhead);
        Board board;
        Side server("srv", board);
        server.CreateServer(Key(index), 16, 16);
        QtSharedMemTransp::detail::SetKeyFileMadeHook(nullptr);
        const Utils::FuncRAII release([]() {
            for (const KeyHeld::Held& held : KeyHeld::g_held)
                KeyHeld::Release(held);
        });
        ASSERT_EQ(static_cast<std::size_t>(c.segments + c.semaphores), KeyHeld::g_held.size());
        for (const KeyHeld::Held& held : KeyHeld::g_held)
            ASSERT_NE(-1, held.id) << "the key was held already";

        EXPECT_EQ("state 'Initial'", server.StatusText());
        const std::string dir = KeyDir();
        const std::string file = SharedMemKeyFile(key, dir);
        const std::string semFile = SharedMemSemaphoreKeyFile(key, dir);
        EXPECT_EQ(::ftok(file.c_str(), 'Q'), SegmentKey(key, dir));
        const int sem = ::semget(::ftok(semFile.c_str(), 'Q'), 0, 0);
        ASSERT_NE(-1, sem) << semFile;
        semid_ds info{};
        SemctlArg arg{};
        arg.buf = &info;
        ASSERT_EQ(0, ::semctl(sem, 0, IPC_STAT, arg));
        EXPECT_EQ(::geteuid(), info.sem_perm.uid);
        EXPECT_EQ(0600, info.sem_perm.mode & 0777);
        EXPECT_EQ(1, ::semctl(sem, 0, GETVAL));
        std::set<ino_t> inFolder;
        for (fs::directory_iterator it(dir), end; it != end; ++it)
        {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                inFolder.insert(st.st_ino);
        }
        struct stat st{};
        struct stat semSt{};
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        ASSERT_EQ(0, ::stat(semFile.c_str(), &semSt));
        for (const KeyHeld::Held& held : KeyHeld::g_held)
        {
            EXPECT_TRUE(held.ino != st.st_ino && held.ino != semSt.st_ino);
            EXPECT_EQ(1u, inFolder.count(held.ino)) << "a passed-over inode is free again";
        }

        server.Destroy();
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_EQ(-1, ::semctl(sem, 0, GETVAL)) << "the peer's semaphore is left";
        for (const KeyHeld::Held& held : KeyHeld::g_held)
            EXPECT_TRUE(KeyHeld::Untouched(held, owner)) << held.id;
    }

    TEST_F(SharedMemTranspTest, KeysHeldAheadArePassedOverForNewKeyFiles)
    {
        if (std::getenv(c_ipcCaseVar) == nullptr)
        {
            RunInOwnIpcNamespace("true");
            return;
        }
        const HeldAheadCase cases[] = {
            {"8 segments", 8, 0},
            {"40 segments", 40, 0},
            {"400 segments", 400, 0},
            {"4000 segments", 4000, 0},
            {"20 semaphores", 0, 20},
            {"40 segments and 20 semaphores", 40, 20},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
            ExpectHeldKeysPassedOver(cases[i], i, ::geteuid());
    }

    // Another user's objects, which this user may not use, hold keys all the
    // same.
    TEST_F(SharedMemTranspTest, KeysHeldAheadByAnotherUserArePassedOverAndLeft)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "objects of another user (nobody) are made by root only";
        if (std::getenv(c_ipcCaseVar) == nullptr)
        {
            RunInOwnIpcNamespace("true");
            return;
        }
        const HeldAheadCase cases[] = {
            {"40 segments of nobody", 40, 0},
            {"20 semaphores of nobody", 0, 20},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
            ExpectHeldKeysPassedOver(cases[i], i, TestSupport::PlainUserId());
    }

    // One object takes at most as many key files as the system has slots for
    // objects of its kind (16 of each here): with all but one of them held
    // by others, one key is left. A key that is held again each time a new
    // file is made fails the create with the count; nothing of the server's
    // is left.
    TEST_F(SharedMemTranspTest, KeyFilesTriedAreBoundedByTheSystemsSlots)
    {
        if (std::getenv(c_ipcCaseVar) == nullptr)
        {
            RunInOwnIpcNamespace(
                "echo 16 > /proc/sys/kernel/shmmni && set -- $(cat /proc/sys/kernel/sem) && "
                "echo \"$1 $2 $3 16\" > /proc/sys/kernel/sem");
            return;
        }
        using KeyHeld::Kind;
        struct Case
        {
            Kind kind;
            int held; // of the first key files of that kind
            const char* why; // of the failure; null: made
        };
        const Case cases[] = {
            {Kind::Segment, 15, nullptr},
            {Kind::Segment, INT_MAX, "the segment keys of 16 key files were all held"},
            {Kind::Semaphore, 15, nullptr},
            {Kind::Semaphore, INT_MAX, "the semaphore keys of 16 key files were all held"},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(i);
            KeyHeld::g_followed = c.kind;
            KeyHeld::g_followFor = c.held;
            KeyHeld::g_followedMade = 0;
            KeyHeld::g_last.reset();
            QtSharedMemTransp::detail::SetKeyFileMadeHook(&KeyHeld::HoldEach);
            Board board;
            Side server("srv", board);
            server.CreateServer(Key(i), 16, 16);
            QtSharedMemTransp::detail::SetKeyFileMadeHook(nullptr);
            EXPECT_EQ(16, KeyHeld::g_followedMade);
            if (c.why == nullptr)
            {
                EXPECT_EQ("state 'Initial'", server.StatusText());
            }
            else
            {
                const std::string dir = fs::path(KeyHeld::g_lastPath.toStdString()).parent_path().string();
                EXPECT_EQ("state 'Error': unable to create memory, name '" + Narrow(Key(i)) + "': " + c.why +
                              "; key files in '" + dir + "'",
                          server.StatusText());
                EXPECT_FALSE(fs::exists(dir));
            }
            server.Destroy();
            if (KeyHeld::g_last)
                KeyHeld::Release(*KeyHeld::g_last);
            EXPECT_EQ(0u, SysVSegments().size());
            EXPECT_EQ(0u, KeyHeld::SemaphoreCount());
        }
    }

    // A key file that is no longer the one made (a peer given the folder
    // replaced it) is not passed over: the create fails and says so.
    TEST_F(SharedMemTranspTest, KeyFileThatCannotBeReplacedFailsTheCreateWithWhy)
    {
        using KeyHeld::Kind;
        for (const Kind kind : {Kind::Segment, Kind::Semaphore})
        {
            const int index = static_cast<int>(kind);
            SCOPED_TRACE(index);
            KeyHeld::g_followed = kind;
            KeyHeld::g_last.reset();
            QtSharedMemTransp::detail::SetKeyFileMadeHook(&KeyHeld::ReplaceAndHold);
            Board board;
            Side server("srv", board);
            server.CreateServer(Key(index), 16, 16);
            QtSharedMemTransp::detail::SetKeyFileMadeHook(nullptr);
            ASSERT_TRUE(KeyHeld::g_last);
            const Utils::FuncRAII release([]() { KeyHeld::Release(*KeyHeld::g_last); });
            const std::string path = KeyHeld::g_lastPath.toStdString();
            EXPECT_EQ("state 'Error': unable to create memory, name '" + Narrow(Key(index)) + "': key file '" + path +
                          "' not replaced: not the one made; key files in '" + fs::path(path).parent_path().string() +
                          "'",
                      server.StatusText());
            EXPECT_EQ("", QtSharedMemTransp::KeyFileDir());
        }
    }

    // Set in the copy of this program that runs in namespaces of its own:
    // which of the cases below it is.
    const char c_mountCaseVar[] = "SONVALE_TEST_KEY_FOLDER_MOUNTS";

    // The running test again, in user and mount namespaces of its own, after
    // the shell commands mounts; the copy's outcome is the test's. Skips the
    // test with the reason where the namespaces or the mounts cannot be made
    // here.
    void RunWithMounts(const std::string& mounts, const std::vector<std::string>& env)
    {
        TestSupport::RunInNamespaces("-rm", mounts, env);
    }

    // Each folder made read-only in place, with what is mounted below it,
    // not hidden under an empty one: this program itself may live below /tmp
    // (a checkout there).
    const char c_readOnlyTemp[] = "for d in /tmp /var/tmp; do mount --rbind $d $d && mount -o remount,bind,ro $d || "
                                  "exit 1; done";

    // Where no folder can take the key files, every segment fails; the first
    // failure of the process is also said at error level, with its text.
    TEST_F(SharedMemTranspTest, NoFolderForTheKeyFilesIsAnErrorSaidOnce)
    {
        if (std::getenv(c_mountCaseVar) == nullptr)
        {
            RunWithMounts(c_readOnlyTemp, {std::string(c_mountCaseVar) + "=1", "TMPDIR=/tmp", "XDG_RUNTIME_DIR="});
            return;
        }
        SharedMemRecords records;
        m_server.CreateServer(Key(0), 16, 16);
        Board board;
        Side second("two", board);
        second.CreateServer(Key(2), 16, 16);
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        ASSERT_TRUE(board.WaitNotes("two state", 1));
        const std::string first = m_board.Notes("srv state")[0];
        EXPECT_EQ("srv state 'Error': unable to create memory, name '" + Narrow(Key(0)) +
                      "': no folder takes the key file: '/tmp': Read-only file system; '/var/tmp': Read-only file "
                      "system",
                  first);
        EXPECT_THAT(board.Notes("two state")[0], StartsWith("two state 'Error': unable to create memory"));
        EXPECT_THAT(records.Take(), ElementsAre("Error: " + first.substr(std::string("srv state 'Error': ").size())));
    }

    // A file system with one inode left, which the folder takes: the key
    // file cannot be made there. The folder goes, and the next candidate
    // takes both.
    TEST_F(SharedMemTranspTest, TemporaryDirectoryWithoutFreeInodesIsPassedOver)
    {
        if (std::getenv(c_mountCaseVar) == nullptr)
        {
            const ScopedTempDir full;
            RunWithMounts("mount -t tmpfs -o nr_inodes=16,mode=0700 none " + full.Path().string(),
                          {std::string(c_mountCaseVar) + "=1", "TMPDIR=" + full.Path().string(), "XDG_RUNTIME_DIR="});
            return;
        }
        const char* full = std::getenv("TMPDIR");
        ASSERT_NE(nullptr, full);
        // Every inode taken, then one given back.
        std::vector<std::string> fillers;
        for (int i = 0;; ++i)
        {
            const std::string filler = std::string(full) + "/filler" + std::to_string(i);
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd == -1)
            {
                ASSERT_EQ(ENOSPC, errno);
                break;
            }
            ::close(fd);
            fillers.push_back(filler);
        }
        ASSERT_FALSE(fillers.empty());
        ::unlink(fillers.back().c_str());
        fillers.pop_back();

        m_server.CreateServer(Key(), 16, 16);
        EXPECT_EQ("state 'Initial'", m_server.StatusText());
        const std::string dir = PrivateKeyFolder();
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(Canonical("/tmp"), fs::path(dir).parent_path().string());
        for (fs::directory_iterator it(full), end; it != end; ++it)
        {
            if (it->path().filename().string().compare(0, 11, "SpAppShMem-") == 0)
                ADD_FAILURE() << "left in the full folder: " << it->path();
        }
    }
}
