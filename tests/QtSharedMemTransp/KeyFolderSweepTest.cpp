// Key folders whose maker has ended: a process killed outright lets nothing
// go, and its folder would stay in the base for good. The next folder made
// in that base, by any process of the user, removes it whole, with the System
// V objects made for its key files; it never removes a folder whose maker
// still runs, another user's, one that no maker marked, what a link named like
// a folder leads to, or what is mounted in one. A maker whose brand-new folder a sweeper
// takes before the maker holds it makes another.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/KeyFolderSweep.h"
#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/BlockingCall.h"
#include "Support/ChildProgram.h"
#include "Support/ChildSignals.h"
#include "Support/InNamespaces.h"
#include "Support/PlainUser.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Memory/FuncRAII.h"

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
            const ChildSignalsAttr attr;
            const int rc = ::posix_spawn(&pid, sleep, &actions, attr.Get(), argv, environ);
            ::posix_spawn_file_actions_destroy(&actions);
            return rc == 0 ? pid : -1;
        }

        // The key folder of this process, when it is one in base.
        std::string KeyFolderIn(const fs::path& base)
        {
            const std::string dir = QtSharedMemTransp::KeyFileDir();
            return !dir.empty() && fs::path(dir).parent_path() == fs::canonical(base) ? dir : std::string();
        }

        std::vector<std::string> Names(const fs::path& folder)
        {
            std::vector<std::string> names;
            for (fs::directory_iterator it(folder), end; it != end; ++it)
                names.push_back(it->path().filename().string());
            return names;
        }

        bool Exists(const fs::path& path)
        {
            struct stat st{};
            return ::lstat(path.c_str(), &st) == 0;
        }
    }

    namespace KeyFolderSweep
    {
        // Set in the copy of this program that runs in mount and IPC
        // namespaces of its own: "root" where another user's id exists
        // there, "user" in a user namespace of its own.
        const char c_namespacesVar[] = "SONVALE_TEST_KEY_FOLDER_SWEEP_NAMESPACES";

        std::vector<int> SegmentsCreatedBy(pid_t pid)
        {
            std::vector<int> ids;
            for (const SysVSegment& segment : SysVSegments())
            {
                if (segment.creator == pid)
                    ids.push_back(segment.id);
            }
            return ids;
        }

        // Gives the object of that id to another user, as if they had made it
        // (only root can).
        template <typename Info, typename Ctl>
        bool GiveAway(Info& info, Ctl ctl)
        {
            if (ctl(IPC_STAT) != 0)
                return false;
            info.uid = static_cast<uid_t>(TestSupport::PlainUserId());
            info.gid = static_cast<gid_t>(TestSupport::PlainUserId());
            return ctl(IPC_SET) == 0;
        }
    }

    // A base holding the folders of killed makers (one of which had started
    // a child that still runs: the lock is not passed on), folders that
    // nobody holds, a live maker's, another user's, a link, a file and a
    // folder of another name. The next folder made there removes those that
    // a maker made (marked, exactly 0700) and whose maker has ended, and
    // nothing else: never a user's own folder of such a name, and nothing on
    // another mount or file system. With an ended maker's folder go the
    // semaphores and unattached segments at its key files' keys that are
    // this user's; another user's, or one still attached, are left at their
    // keys.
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
        // Mounts of its own, and IPC objects that go with the test, where
        // the machine allows them; the mount rows are skipped elsewhere.
        const char* const namespaces = std::getenv(c_namespacesVar);
        const std::string flags = TestSupport::OwnNamespaces("mi");
        if (namespaces == nullptr && ChildProgram("/usr/bin/unshare", {flags, "--", "/bin/true"}, {}).Wait() == 0)
        {
            TestSupport::RunInNamespaces(flags, "true",
                                         {std::string(c_namespacesVar) + "=" + (::geteuid() == 0 ? "root" : "user")});
            return;
        }
        const bool ownMounts = namespaces != nullptr;
        const bool root = ::geteuid() == 0 && (namespaces == nullptr || std::string(namespaces) == "root");

        enum class Shape
        {
            Killed,
            KilledWithChild,
            Planted, // made by the test: of mode, marked or not
            Live,
            Foreign,
            Link,
            File,
            OtherName,
        };
        // What else is in the folder.
        enum class Inside
        {
            Nothing,
            PeerFiles,       // a peer's files and a link out
            UserFiles,       // a user's notes and photos
            AttachedSegment, // the killed maker's segment, attached by the test
            OthersObjects,   // another user's semaphore and segment at its key files' keys
            Tmpfs,           // a tmpfs mounted on a folder in it
            BindMount,       // a folder from elsewhere bound on a folder in it
        };
        struct Case
        {
            const char* name;
            Shape shape;
            Inside inside;
            bool removed;
            int signal = SIGKILL; // Killed
            mode_t mode = 0700;   // Planted
            bool marked = true;   // Planted
        };
        const Case cases[] = {
            {"a killed maker's", Shape::Killed, Inside::Nothing, true},
            {"a maker's ended by SIGHUP", Shape::Killed, Inside::Nothing, true, SIGHUP},
            {"a killed maker's whose child runs", Shape::KilledWithChild, Inside::Nothing, true},
            {"a killed maker's whose segment is attached", Shape::Killed, Inside::AttachedSegment, true},
            {"held by nobody, with a peer's files", Shape::Planted, Inside::PeerFiles, true},
            {"held by nobody, another user's objects at its keys", Shape::Planted, Inside::OthersObjects, true},
            {"held by nobody, set-group-ID", Shape::Planted, Inside::PeerFiles, false, 0, 02700},
            {"a user's named like one", Shape::Planted, Inside::UserFiles, false, 0, 0755, false},
            {"a user's named like one, of mode 0700", Shape::Planted, Inside::UserFiles, false, 0, 0700, false},
            {"held by nobody, a tmpfs mounted in it", Shape::Planted, Inside::Tmpfs, false},
            {"held by nobody, a folder bound in it", Shape::Planted, Inside::BindMount, false},
            {"a live maker's", Shape::Live, Inside::Nothing, false},
            {"another user's", Shape::Foreign, Inside::Nothing, false},
            {"a link named like one", Shape::Link, Inside::Nothing, false},
            {"a file named like one", Shape::File, Inside::Nothing, false},
            {"a folder of another name", Shape::OtherName, Inside::Nothing, false},
        };
        const ScopedTempDir base;
        const ScopedTempDir elsewhere;
        const fs::path target = elsewhere.Path() / "target";
        ScopedTempDir::WriteFile(target / "kept", "not the folder's");
        std::vector<fs::path> paths(std::size(cases)); // empty for a row skipped
        std::vector<fs::path> mounts;
        std::vector<fs::path> kept; // files that are not the folders' to remove
        // The System V objects that go with their folders, and those left.
        std::vector<int> goneSemaphores;
        std::vector<int> goneSegments;
        std::vector<int> keptSemaphores;
        std::vector<SysVObject> keptSegments;
        std::vector<const void*> attached;
        const Utils::FuncRAII cleanUp([&]() {
            for (const void* at : attached)
                ::shmdt(at);
            for (const int id : keptSemaphores)
                ::semctl(id, 0, IPC_RMID);
            for (const SysVObject& segment : keptSegments)
                ::shmctl(segment.id, IPC_RMID, nullptr);
            for (const fs::path& mount : mounts)
                ::umount2(mount.c_str(), MNT_DETACH);
        });
        std::unique_ptr<ChildProgram> live;
        std::vector<pid_t> sleepers;
        std::vector<std::string> skipped;
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            fs::path& path = paths[i];
            if ((c.shape == Shape::Foreign || c.inside == Inside::OthersObjects) && !root)
            {
                skipped.push_back(std::string(c.name) + "' needs another user, whom only root can act as");
                continue;
            }
            if ((c.inside == Inside::Tmpfs || c.inside == Inside::BindMount) && !ownMounts)
            {
                skipped.push_back(std::string(c.name) + "' needs a mount namespace of its own (unshare " + flags +
                                  " fails here)");
                continue;
            }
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
                // Its server's semaphore and segment, which it never let go.
                const std::vector<int> semaphores = SemaphoresOfKeyFilesIn(path);
                EXPECT_EQ(1u, semaphores.size());
                goneSemaphores.insert(goneSemaphores.end(), semaphores.begin(), semaphores.end());
                ASSERT_EQ(0, ::kill(pid, c.signal));
                EXPECT_EQ(-1, maker->Wait());
                const std::vector<int> segments = SegmentsCreatedBy(pid);
                EXPECT_EQ(1u, segments.size());
                // A sanitizer's spawn may leave a copy of the maker, its
                // segment attached, until the child has started sleep: the
                // sweep rightly leaves a segment still attached.
                if (withChild)
                {
                    EXPECT_TRUE(TestSupport::PollUntil([&segments]() {
                        const std::vector<SysVSegment> all = SysVSegments();
                        return std::none_of(all.begin(), all.end(), [&segments](const SysVSegment& segment) {
                            return segment.attached != 0 &&
                                   std::find(segments.begin(), segments.end(), segment.id) != segments.end();
                        });
                    }));
                }
                if (c.inside != Inside::AttachedSegment)
                {
                    goneSegments.insert(goneSegments.end(), segments.begin(), segments.end());
                    break;
                }
                for (const int id : segments)
                {
                    shmid_ds info{};
                    ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info));
                    keptSegments.push_back({info.shm_perm.__key, id});
                    const void* const at = ::shmat(id, nullptr, SHM_RDONLY);
                    ASSERT_NE(reinterpret_cast<const void*>(-1), at);
                    attached.push_back(at);
                }
                break;
            }
            case Shape::Planted:
                path = base.Path() / ("SpAppShMem-Pl" + std::to_string(100 + i) + "x");
                fs::create_directory(path);
                if (c.marked)
                    ScopedTempDir::WriteFile(path / QtSharedMemTransp::c_keyFolderMark, "");
                switch (c.inside)
                {
                case Inside::PeerFiles:
                    ScopedTempDir::WriteFile(path / "peer-0" / "early.log", "the peer's");
                    fs::create_symlink(target, path / "peer-0" / "link");
                    break;
                case Inside::UserFiles:
                    ScopedTempDir::WriteFile(path / "notes.txt", "the user's");
                    ScopedTempDir::WriteFile(path / "sub" / "photo.jpg", "the user's");
                    kept.push_back(path / "notes.txt");
                    kept.push_back(path / "sub" / "photo.jpg");
                    break;
                case Inside::OthersObjects:
                {
                    const fs::path semFile = path / "qipc_systemsem_Theirs";
                    const fs::path segFile = path / "qipc_sharedmemory_Theirs";
                    ScopedTempDir::WriteFile(semFile, "");
                    ScopedTempDir::WriteFile(segFile, "");
                    const int sem = ::semget(::ftok(semFile.c_str(), 'Q'), 1, IPC_CREAT | IPC_EXCL | 0600);
                    ASSERT_NE(-1, sem);
                    keptSemaphores.push_back(sem);
                    semid_ds semInfo{};
                    ASSERT_TRUE(GiveAway(semInfo.sem_perm, [sem, &semInfo](int cmd) {
                        SemctlArg arg{};
                        arg.buf = &semInfo;
                        return ::semctl(sem, 0, cmd, arg);
                    }));
                    const key_t segKey = ::ftok(segFile.c_str(), 'Q');
                    const int seg = ::shmget(segKey, 64, IPC_CREAT | IPC_EXCL | 0600);
                    ASSERT_NE(-1, seg);
                    keptSegments.push_back({segKey, seg});
                    shmid_ds segInfo{};
                    ASSERT_TRUE(GiveAway(segInfo.shm_perm, [seg, &segInfo](int cmd) {
                        return ::shmctl(seg, cmd, &segInfo);
                    }));
                    break;
                }
                case Inside::Tmpfs:
                    fs::create_directory(path / "mnt");
                    ASSERT_EQ(0, ::mount("none", (path / "mnt").c_str(), "tmpfs", 0, "mode=0700")) << std::strerror(errno);
                    mounts.push_back(path / "mnt");
                    ScopedTempDir::WriteFile(path / "mnt" / "kept", "the tmpfs's");
                    kept.push_back(path / "mnt" / "kept");
                    break;
                case Inside::BindMount:
                    fs::create_directory(path / "bound");
                    ASSERT_EQ(0, ::mount(target.c_str(), (path / "bound").c_str(), nullptr, MS_BIND, nullptr))
                        << std::strerror(errno);
                    mounts.push_back(path / "bound");
                    break;
                case Inside::Nothing:
                case Inside::AttachedSegment:
                    break;
                }
                ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
                break;
            case Shape::Live:
            {
                live = StartMaker("alone", base.Path().string());
                std::string line;
                ASSERT_TRUE(live->WaitForPrefix("key folder ", line)) << testing::PrintToString(live->Lines());
                path = line.substr(11);
                const std::vector<int> semaphores = SemaphoresOfKeyFilesIn(path);
                keptSemaphores.insert(keptSemaphores.end(), semaphores.begin(), semaphores.end());
                break;
            }
            case Shape::Foreign:
                path = base.Path() / "SpAppShMem-N0b0dy";
                fs::create_directory(path);
                ScopedTempDir::WriteFile(path / QtSharedMemTransp::c_keyFolderMark, "");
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
                ScopedTempDir::WriteFile(path / QtSharedMemTransp::c_keyFolderMark, "");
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
        std::vector<std::string> leftNames;
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            SCOPED_TRACE(cases[i].name);
            if (!paths[i].empty())
            {
                EXPECT_EQ(!cases[i].removed, Exists(paths[i])) << paths[i];
                if (!cases[i].removed && cases[i].shape != Shape::Live)
                    leftNames.push_back(paths[i].filename().string());
            }
        }
        EXPECT_TRUE(Exists(target / "kept"));
        for (const fs::path& file : kept)
            EXPECT_TRUE(Exists(file)) << file;
        for (const int id : goneSemaphores)
            EXPECT_FALSE(SysVSemaphoreExists(id)) << "semaphore " << id;
        for (const int id : goneSegments)
            EXPECT_FALSE(SysVSegmentExists(id)) << "segment " << id;
        for (const int id : keptSemaphores)
            EXPECT_TRUE(SysVSemaphoreExists(id)) << "semaphore " << id;
        for (const SysVObject& segment : keptSegments)
            EXPECT_TRUE(SysVSegmentAtKey(segment)) << "segment " << segment.id;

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
            if (name.compare(0, 11, "SpAppShMem-") != 0 ||
                std::find(leftNames.begin(), leftNames.end(), name) != leftNames.end())
                continue;
            ADD_FAILURE() << "left: " << it->path();
        }
        if (!skipped.empty())
        {
            std::string why;
            for (const std::string& row : skipped)
                why += (why.empty() ? "the row '" : "; the row '") + row;
            GTEST_SKIP() << why;
        }
    }

    // The process's own folder goes with its last key file, with what its
    // peers left there, but never with what is mounted in it: a folder bound
    // there from elsewhere, and a tmpfs, keep their files, and the folder
    // that holds them stays, marked.
    TEST_F(SharedMemTranspTest, OwnKeyFolderGoesWithoutReachingIntoMounts)
    {
        using namespace KeyFolderSweep;
        if (std::getenv(c_namespacesVar) == nullptr)
        {
            TestSupport::RunInNamespaces(TestSupport::OwnNamespaces("m"), "true",
                                         {std::string(c_namespacesVar) + "=mounts"});
            return;
        }
        const ScopedTempDir base;
        const ScopedTempDir elsewhere;
        ScopedTempDir::WriteFile(elsewhere.Path() / "kept", "not the folder's");
        {
            const ScopedEnvVar tmp("TMPDIR", base.Path().string());
            m_server.CreateServer(Key(), 16, 16);
        }
        ASSERT_EQ("state 'Initial'", m_server.StatusText());
        const fs::path own = KeyFolderIn(base.Path());
        ASSERT_FALSE(own.empty()) << QtSharedMemTransp::KeyFileDir();
        ScopedTempDir::WriteFile(own / "peer-0" / "early.log", "the peer's");
        fs::create_directory(own / "bound");
        fs::create_directory(own / "mnt");
        std::vector<fs::path> mounts;
        const Utils::FuncRAII unmount([&mounts]() {
            for (const fs::path& mount : mounts)
                ::umount2(mount.c_str(), MNT_DETACH);
        });
        ASSERT_EQ(0, ::mount(elsewhere.Path().c_str(), (own / "bound").c_str(), nullptr, MS_BIND, nullptr))
            << std::strerror(errno);
        mounts.push_back(own / "bound");
        ASSERT_EQ(0, ::mount("none", (own / "mnt").c_str(), "tmpfs", 0, "mode=0700")) << std::strerror(errno);
        mounts.push_back(own / "mnt");
        ScopedTempDir::WriteFile(own / "mnt" / "kept", "the tmpfs's");

        m_server.Destroy();
        EXPECT_TRUE(Exists(elsewhere.Path() / "kept"));
        EXPECT_TRUE(Exists(own / "mnt" / "kept"));
        EXPECT_FALSE(Exists(own / "peer-0"));
        // Still one that a later sweep may remove, once nothing is mounted
        // there.
        EXPECT_TRUE(Exists(own / QtSharedMemTransp::c_keyFolderMark));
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
                fs::remove_all(folder);
                break;
            case Taking::Replaced:
                fs::remove_all(folder);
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
            // and put nothing in it after its mark.
            struct stat st{};
            switch (c.taking)
            {
            case Taking::Held:
                EXPECT_TRUE(fs::is_directory(g_taken[0]));
                EXPECT_THAT(Names(g_taken[0]), ElementsAre(QtSharedMemTransp::c_keyFolderMark));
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
