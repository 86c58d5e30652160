// Key folders whose maker has ended: a process killed outright lets nothing
// go, and its folder would stay in the base for good. The next folder made
// in that base, by any process of the user, removes it whole; it never
// removes a folder whose maker still runs, another user's, or what a link
// named like a folder leads to. A maker whose brand-new folder a sweeper
// takes before the maker holds it makes another.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/KeyFolderSweep.h"
#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"

extern char** environ;

namespace SharedMemTranspTests
{
    namespace KeyFolderSweep
    {
        namespace fs = boost::filesystem;

        using testing::Contains;
        using testing::ElementsAre;
        using testing::IsEmpty;

        // Set in a copy of this program that makes a server and keeps it:
        // "alone", or "child" for one that also starts a child that outlives it.
        const char c_makerVar[] = "SONVALE_TEST_KEY_FOLDER_MAKER";

        // The copy of the running test as a maker, with base as its TMPDIR.
        std::unique_ptr<ChildProgram> StartMaker(const std::string& role, const std::string& base)
        {
            const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
            return std::make_unique<ChildProgram>(
                fs::read_symlink("/proc/self/exe").string(),
                std::vector<std::string>{std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                std::vector<std::string>{std::string(c_makerVar) + "=" + role, "TMPDIR=" + base});
        }

        // /bin/sleep, away from the output the test reads; its pid.
        pid_t StartSleeper()
        {
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            char sleep[] = "/bin/sleep";
            char seconds[] = "600";
            char* const argv[] = {sleep, seconds, nullptr};
            pid_t pid = -1;
            const int rc = ::posix_spawn(&pid, sleep, &actions, nullptr, argv, environ);
            ::posix_spawn_file_actions_destroy(&actions);
            return rc == 0 ? pid : -1;
        }

        // The key folder of this process, when it is one in base.
        std::string KeyFolderIn(const fs::path& base)
        {
            const std::string dir = QtSharedMemTransp::KeyFileDir();
            return !dir.empty() && fs::path(dir).parent_path() == fs::canonical(base) ? dir : std::string();
        }

        bool Exists(const fs::path& path)
        {
            struct stat st{};
            return ::lstat(path.c_str(), &st) == 0;
        }
    }

    // A base holding the folders of two killed makers (one of which had
    // started a child that still runs: the lock is not passed on), one
    // that nobody holds (left by the give-up of an older maker in a
    // set-group-ID base, with what a peer put there), a live maker's, another
    // user's, a link, a file and a folder of another name. The next folder
    // made there removes those whose maker has ended, and nothing else.
    TEST_F(SharedMemTranspTest, KeyFoldersOfEndedMakersGoWithTheNextFolderMadeThere)
    {
        using namespace KeyFolderSweep;
        if (const char* role = std::getenv(c_makerVar))
        {
            m_server.CreateServer(Key(), 16, 16);
            ASSERT_EQ("state 'Initial'", m_server.StatusText());
            std::cout << "key folder " << QtSharedMemTransp::KeyFileDir() << std::endl;
            if (std::string(role) == "child")
            {
                const pid_t child = StartSleeper();
                ASSERT_NE(-1, child);
                std::cout << "child " << child << std::endl;
            }
            for (std::string line; std::getline(std::cin, line);)
            {
            }
            return;
        }

        enum class Shape
        {
            Killed,
            KilledWithChild,
            Unheld,
            Live,
            Foreign,
            Link,
            File,
            OtherName,
        };
        struct Case
        {
            const char* name;
            Shape shape;
            bool removed;
        };
        const Case cases[] = {
            {"a killed maker's", Shape::Killed, true},
            {"a killed maker's whose child runs", Shape::KilledWithChild, true},
            {"held by nobody, set-group-ID, with a peer's files", Shape::Unheld, true},
            {"a live maker's", Shape::Live, false},
            {"another user's", Shape::Foreign, false},
            {"a link named like one", Shape::Link, false},
            {"a file named like one", Shape::File, false},
            {"a folder of another name", Shape::OtherName, false},
        };
        const bool root = ::geteuid() == 0;
        const ScopedTempDir base;
        const ScopedTempDir elsewhere;
        const fs::path target = elsewhere.Path() / "target";
        ScopedTempDir::WriteFile(target / "kept", "not the folder's");
        std::vector<fs::path> paths(std::size(cases)); // empty for a row skipped
        std::unique_ptr<ChildProgram> live;
        std::vector<pid_t> sleepers;
        std::string skipped;
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            fs::path& path = paths[i];
            switch (c.shape)
            {
            case Shape::Killed:
            case Shape::KilledWithChild:
            {
                const bool withChild = c.shape == Shape::KilledWithChild;
                const std::unique_ptr<ChildProgram> maker =
                    StartMaker(withChild ? "child" : "alone", base.Path().string());
                std::string line;
                ASSERT_TRUE(maker->WaitForPrefix("key folder ", line)) << testing::PrintToString(maker->Lines());
                path = line.substr(11);
                if (withChild)
                {
                    ASSERT_TRUE(maker->WaitForPrefix("child ", line)) << testing::PrintToString(maker->Lines());
                    sleepers.push_back(static_cast<pid_t>(std::stol(line.substr(6))));
                }
                const pid_t pid = maker->Pid();
                ASSERT_EQ(0, ::kill(pid, SIGKILL));
                EXPECT_EQ(-1, maker->Wait());
                // Its segment, which it never let go.
                RemoveSegmentsCreatedBy(pid);
                break;
            }
            case Shape::Unheld:
                path = base.Path() / "SpAppShMem-Sg1d00";
                fs::create_directory(path);
                ASSERT_EQ(0, ::chmod(path.c_str(), 02700));
                ScopedTempDir::WriteFile(path / "peer-0" / "early.log", "the peer's");
                fs::create_symlink(target, path / "peer-0" / "link");
                break;
            case Shape::Live:
            {
                live = StartMaker("alone", base.Path().string());
                std::string line;
                ASSERT_TRUE(live->WaitForPrefix("key folder ", line)) << testing::PrintToString(live->Lines());
                path = line.substr(11);
                break;
            }
            case Shape::Foreign:
                if (!root)
                {
                    skipped = c.name;
                    continue;
                }
                path = base.Path() / "SpAppShMem-N0b0dy";
                fs::create_directory(path);
                ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
                ASSERT_EQ(0, ::chmod(path.c_str(), 0700));
                break;
            case Shape::Link:
                path = base.Path() / "SpAppShMem-L1nk00";
                fs::create_symlink(target, path);
                break;
            case Shape::File:
                path = base.Path() / "SpAppShMem-F1le00";
                ScopedTempDir::WriteFile(path, "");
                break;
            case Shape::OtherName:
                path = base.Path() / "SpAppShMem-abc";
                fs::create_directory(path);
                break;
            }
            ASSERT_TRUE(Exists(path)) << path;
        }

        {
            const ScopedEnvVar tmp("TMPDIR", base.Path().string());
            m_server.CreateServer(Key(), 16, 16);
        }
        EXPECT_EQ("state 'Initial'", m_server.StatusText());
        const std::string own = KeyFolderIn(base.Path());
        EXPECT_FALSE(own.empty()) << QtSharedMemTransp::KeyFileDir();
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            if (!paths[i].empty())
            {
                EXPECT_EQ(!cases[i].removed, Exists(paths[i])) << paths[i];
            }
        }
        EXPECT_TRUE(Exists(target / "kept"));

        for (const pid_t sleeper : sleepers)
            ::kill(sleeper, SIGKILL);
        // The live maker ends in its own time, its folder with it.
        ASSERT_TRUE(live);
        live->CloseInput();
        EXPECT_EQ(0, live->Wait());
        EXPECT_THAT(live->Lines(), Contains("[  PASSED  ] 1 test."));
        m_server.Destroy();
        for (fs::directory_iterator it(base.Path()), end; it != end; ++it)
        {
            const std::string name = it->path().filename().string();
            if (name.compare(0, 11, "SpAppShMem-") != 0 || name == "SpAppShMem-N0b0dy" ||
                name == "SpAppShMem-L1nk00" || name == "SpAppShMem-F1le00" || name == "SpAppShMem-abc")
                continue;
            ADD_FAILURE() << "left: " << it->path();
        }
        if (!skipped.empty())
            GTEST_SKIP() << "the row '" << skipped << "' needs another user's folder, which only root can make";
    }

    // Between mkdtemp and its maker's lock, a sweeper may take the new
    // folder: it holds it (and will remove it), or has removed it already,
    // perhaps with a new folder of another maker's at that name since. The
    // maker leaves that one and makes another; taken every time, the base is
    // passed over with its reason.
    namespace KeyFolderSweep
    {
        enum class Taking
        {
            Held,
            Removed,
            Replaced,
        };

        Taking g_taking = Taking::Held;
        bool g_always = false;
        std::string g_base;           // only folders made there are taken
        std::vector<std::string> g_taken;
        std::vector<int> g_heldFds;   // the sweeper's, or the other maker's
        struct stat g_replacement{}; // the other maker's folder

        void TakeNewFolder(const QByteArray& path)
        {
            const std::string folder = path.toStdString();
            if (folder.compare(0, g_base.size() + 1, g_base + "/") != 0 || (!g_always && !g_taken.empty()))
                return;
            g_taken.push_back(folder);
            const auto hold = [&folder]() {
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd != -1 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    g_heldFds.push_back(fd);
                else
                    ADD_FAILURE() << "cannot hold " << folder;
            };
            switch (g_taking)
            {
            case Taking::Held:
                hold();
                break;
            case Taking::Removed:
                ::rmdir(folder.c_str());
                break;
            case Taking::Replaced:
                ::rmdir(folder.c_str());
                ::mkdir(folder.c_str(), 0700);
                hold();
                ::lstat(folder.c_str(), &g_replacement);
                break;
            }
        }
    }

    TEST_F(SharedMemTranspTest, MakerWhoseNewFolderIsTakenMakesAnother)
    {
        using namespace KeyFolderSweep;
        struct Case
        {
            const char* name;
            Taking taking;
            bool always;
        };
        const Case cases[] = {
            {"held by a sweeper", Taking::Held, false},
            {"removed", Taking::Removed, false},
            {"removed, another maker's at its name", Taking::Replaced, false},
            {"removed every time", Taking::Removed, true},
        };
        SharedMemRecords records;
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const ScopedTempDir base;
            g_taking = c.taking;
            g_always = c.always;
            g_base = fs::canonical(base.Path()).string();
            g_taken.clear();
            g_heldFds.clear();
            Board board;
            Side server("srv", board);
            {
                const ScopedEnvVar tmp("TMPDIR", base.Path().string());
                QtSharedMemTransp::detail::SetKeyFolderMadeHook(&TakeNewFolder);
                server.CreateServer(Key(i), 16, 16);
                QtSharedMemTransp::detail::SetKeyFolderMadeHook(nullptr);
            }
            EXPECT_EQ("state 'Initial'", server.StatusText());
            ASSERT_FALSE(g_taken.empty());
            const std::string dir = QtSharedMemTransp::KeyFileDir();
            if (c.always)
            {
                EXPECT_EQ(8u, g_taken.size());
                EXPECT_EQ(fs::canonical("/tmp"), fs::path(dir).parent_path());
                EXPECT_THAT(records.Take(),
                            ElementsAre("Warning: TMPDIR '" + g_base +
                                        "' passed over for the key folder: every folder made there was taken "
                                        "before it could be held; made under '" +
                                        fs::canonical("/tmp").string() + "' instead"));
            }
            else
            {
                EXPECT_EQ(1u, g_taken.size());
                EXPECT_EQ(g_base, fs::path(dir).parent_path().string());
                EXPECT_NE(g_taken[0], dir);
                EXPECT_THAT(records.Take(), IsEmpty());
            }
            // What was taken is the taker's: the maker removed nothing of it
            // and put nothing in it.
            struct stat st{};
            switch (c.taking)
            {
            case Taking::Held:
                EXPECT_TRUE(fs::is_directory(g_taken[0]));
                EXPECT_TRUE(fs::is_empty(g_taken[0]));
                break;
            case Taking::Removed:
                EXPECT_FALSE(fs::exists(g_taken[0]));
                break;
            case Taking::Replaced:
                ASSERT_EQ(0, ::lstat(g_taken[0].c_str(), &st));
                EXPECT_TRUE(st.st_dev == g_replacement.st_dev && st.st_ino == g_replacement.st_ino);
                EXPECT_TRUE(fs::is_empty(g_taken[0]));
                break;
            }
            for (const int fd : g_heldFds)
                ::close(fd);
            server.Destroy();
        }
    }
}
