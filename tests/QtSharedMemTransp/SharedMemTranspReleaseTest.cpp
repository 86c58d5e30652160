// A segment that its transport lets go while another process still holds it:
// that process (SegmentHolder) ends later without detaching, as one that hung
// and was killed does. Nothing of the segment may outlive it. Letting go
// touches nothing that is not the transport's own: what another user planted
// at the key file's path, a segment another program made under the key number
// once it was free.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/BlockingCall.h"
#include "Support/ChildProgram.h"
#include "Support/PlainUser.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"
#include "Utils/Memory/FuncRAII.h"

namespace SharedMemTranspTests
{
    namespace
    {
        const auto c_safetyLimit = std::chrono::seconds(60);

        // mode: "attach", "create" or "foreign" (SegmentHolder.cpp).
        std::unique_ptr<ChildProgram> StartHolder(const char* mode, std::wstring const& key)
        {
            auto holder = std::make_unique<ChildProgram>(SEGMENT_HOLDER, std::vector<std::string>{mode, Narrow(key)},
                                                         std::vector<std::string>{}, c_safetyLimit);
            EXPECT_TRUE(holder->WaitFor("held"));
            return holder;
        }

        // Ends the holder, still attached, and reaps it.
        void EndHolder(ChildProgram& holder)
        {
            holder.CloseInput();
            EXPECT_EQ(0, holder.Wait());
        }

        // Makes a call that the side's thread carries out; false when that
        // thread was seen asleep in one of the system calls meanwhile: free
        // then ends the sleep, so that the test fails instead of hanging.
        bool RunsWithoutWaiting(Side& side, const std::function<void()>& call, const std::vector<long>& syscalls,
                                const std::function<void()>& free)
        {
            const pid_t tid = side.Tid();
            std::atomic<bool> returned{false}; // release by the test, acquire by the watcher
            bool held = false;                 // the watcher's until joined
            std::thread watcher([&]() {
                held = TestSupport::WaitUntilSleepsIn(tid, syscalls,
                                                      [&]() { return returned.load(std::memory_order_acquire); });
                if (held)
                    free();
            });
            call();
            returned.store(true, std::memory_order_release);
            watcher.join();
            return !held;
        }

        // Destroys the side's transport; false when it was held in an open
        // (of a FIFO, which waits for a writer), which opening the FIFO for
        // writing then frees.
        bool DestroyWithoutWaiting(Side& side, const std::string& fifo)
        {
            return RunsWithoutWaiting(
                side, [&]() { side.Destroy(); }, {SYS_openat, SYS_open},
                [&]() {
                    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd != -1)
                        ::close(fd);
                });
        }

        struct FileId
        {
            dev_t dev;
            ino_t ino;
        };

        // How many of this process's descriptors refer to the file.
        int DescriptorsOf(FileId file)
        {
            int count = 0;
            for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
            {
                struct stat st{};
                if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino)
                    ++count;
            }
            return count;
        }

        FileId IdOf(const std::string& path)
        {
            struct stat st{};
            EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
            return FileId{st.st_dev, st.st_ino};
        }
    }

    TEST_F(SharedMemTranspTest, SegmentGoesWithTheLastProcessAttachedOnceItsServerLetsItGo)
    {
        const std::string key = Narrow(Key());
        m_server.CreateServer(Key(), 16, 16);
        const int id = SharedMemSegmentId(key);
        ASSERT_NE(-1, id);
        const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key());

        m_server.Destroy();
        // The link is over: nobody joins it any more. The holder's mapping stays.
        EXPECT_FALSE(SharedMemKeyFileExists(key));
        EXPECT_TRUE(SysVSegmentExists(id));
        EndHolder(*holder);
        EXPECT_FALSE(SysVSegmentExists(id));
    }

    // A client lets go a segment whose link it joined as its server does; a
    // segment of another kind stays its owner's, unless its owner has ended
    // without it (the last one out removes an orphan).
    TEST_F(SharedMemTranspTest, ClientLetsGoTheSegmentOfALinkItJoined)
    {
        struct Case
        {
            const char* holderMode;
            const char* state;
            bool holderEndsFirst;
            bool letGo;
        };
        const Case cases[] = {
            {"create", "cli state 'Connected'", false, true},
            {"foreign", "cli state 'Error': wrong magic", false, false},
            {"foreign", "cli state 'Error': wrong magic", true, true},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(c.holderMode) + (c.holderEndsFirst ? ", holder ends first" : ""));
            const std::string key = Narrow(Key(i));
            const std::unique_ptr<ChildProgram> holder = StartHolder(c.holderMode, Key(i));
            const int id = SharedMemSegmentId(key);
            ASSERT_NE(-1, id);
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ(c.state, board.Notes("cli state")[0]);

            if (c.holderEndsFirst)
                EndHolder(*holder);
            client.Destroy();
            EXPECT_EQ(!c.letGo, SharedMemKeyFileExists(key));
            if (!c.holderEndsFirst)
                EndHolder(*holder);
            EXPECT_EQ(!c.letGo, SysVSegmentExists(id));
        }
    }

    // Root may remove any segment and any file; a client of root's that
    // joined a link on another user's segment leaves both, with a warning.
    TEST_F(SharedMemTranspTest, ClientLeavesAnotherUsersSegmentAndKeyFile)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a segment and a file to another user needs root";
        const std::string key = Narrow(Key());
        const std::string path = SharedMemKeyFile(key);
        RawSegment raw(Key());
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
        const int id = SharedMemSegmentId(key);
        ASSERT_NE(-1, id);
        shmid_ds info{};
        ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info));
        info.shm_perm.uid = TestSupport::PlainUserId();
        ASSERT_EQ(0, ::shmctl(id, IPC_SET, &info));
        ASSERT_EQ(0, ::chown(path.c_str(), TestSupport::PlainUserId(), TestSupport::PlainUserId()));
        SharedMemRecords records;
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        EXPECT_EQ("cli state 'Connected'", m_board.Notes("cli state")[0]);

        m_client.Destroy();
        ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info));
        EXPECT_EQ(0, info.shm_perm.mode & SHM_DEST) << "marked for removal";
        EXPECT_TRUE(SharedMemKeyFileExists(key));
        EXPECT_THAT(records.Take(), testing::ElementsAre("Warning: segment " + std::to_string(id) +
                                                             " left: another user's",
                                                         "Warning: key file '" + path + "' left: another user's"));
    }

    // Qt takes whatever is at the key file's path (a name anyone can work
    // out) as the key file of the segment it creates. Both sides letting go
    // return, and leave what was planted there, once each with a warning.
    TEST_F(SharedMemTranspTest, LettingGoLeavesWhatWasPlantedAtTheKeyFilePath)
    {
        enum class Planted
        {
            Fifo,
            Link,
            ForeignFile,
        };
        struct Case
        {
            const char* name;
            Planted planted;
            const char* why;
        };
        const Case cases[] = {
            {"FIFO", Planted::Fifo, "not a regular file"},
            {"link to a file", Planted::Link, "a link"},
            {"another user's file", Planted::ForeignFile, "another user's"},
        };
        const ScopedTempDir elsewhere;
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            if (c.planted == Planted::ForeignFile && ::geteuid() != 0)
                continue; // needs root to give a file away
            const std::string key = Narrow(Key(i));
            const std::string path = SharedMemKeyFile(key);
            const Utils::FuncRAII unplant([path]() { ::unlink(path.c_str()); });
            const std::string target = (elsewhere.Path() / ("target" + std::to_string(i))).string();
            switch (c.planted)
            {
            case Planted::Fifo:
                ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666));
                break;
            case Planted::Link:
                ScopedTempDir::WriteFile(target, "the link's target");
                ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
                break;
            case Planted::ForeignFile:
                ScopedTempDir::WriteFile(path, "another user's");
                ASSERT_EQ(0, ::chown(path.c_str(), TestSupport::PlainUserId(), TestSupport::PlainUserId()));
                break;
            }
            const FileId planted = IdOf(path);
            SharedMemRecords records;
            Board board;
            Side server("srv", board);
            Side client("cli", board);
            server.CreateServer(Key(i), 16, 16);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            ASSERT_TRUE(board.WaitNotes("srv state", 1));
            EXPECT_EQ("cli state 'Connected'", board.Notes("cli state")[0]);
            const int id = SharedMemSegmentId(key);
            EXPECT_NE(-1, id);

            // The client lets go first, as a media bridge that ends does.
            EXPECT_TRUE(DestroyWithoutWaiting(client, path));
            EXPECT_TRUE(DestroyWithoutWaiting(server, path));
            EXPECT_FALSE(SysVSegmentExists(id));
            const FileId left = IdOf(path);
            EXPECT_TRUE(left.dev == planted.dev && left.ino == planted.ino);
            if (c.planted == Planted::Link)
            {
                EXPECT_TRUE(boost::filesystem::is_regular_file(target));
            }
            const std::string warning = "Warning: key file '" + path + "' left: " + c.why;
            EXPECT_THAT(records.Take(), testing::ElementsAre(warning, warning));
        }
    }

    // Once one side has marked the segment for removal, its key number is
    // free: another program may make a segment under it, which the other
    // side letting go later must not take for its own.
    TEST_F(SharedMemTranspTest, SegmentMadeUnderTheFreedKeyNumberOutlivesTheSideLettingGoLast)
    {
        const std::string key = Narrow(Key());
        m_server.CreateServer(Key(), 16, 16);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        ASSERT_TRUE(m_board.WaitNotes("srv state", 1));
        const key_t number = ::ftok(SharedMemKeyFile(key).c_str(), 'Q');
        ASSERT_NE(-1, number);

        m_client.Destroy();
        // Not attached by anyone, as one just made is before its maker attaches.
        const int other = ::shmget(number, 64, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_NE(-1, other);
        m_server.Destroy();
        EXPECT_TRUE(SysVSegmentExists(other));
        ::shmctl(other, IPC_RMID, nullptr);
    }

    // A peer that lets go through Qt's own detach looks the key number up
    // again: a new key file on the removed one's inode would give a segment
    // made meanwhile that number. The inode stays taken while the segment
    // lives, and no longer.
    TEST_F(SharedMemTranspTest, RemovedKeyFileStaysOpenUntilItsSegmentIsGone)
    {
        FileId first{};
        {
            const std::string key = Narrow(Key(0));
            m_server.CreateServer(Key(0), 16, 16);
            first = IdOf(SharedMemKeyFile(key));
            const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key(0));
            m_server.Destroy();
            EXPECT_FALSE(SharedMemKeyFileExists(key));
            EXPECT_EQ(1, DescriptorsOf(first));
            EndHolder(*holder);
        }
        // The next segment let go while held finds the first one gone.
        Board board;
        Side second("two", board);
        const std::string key = Narrow(Key(1));
        second.CreateServer(Key(1), 16, 16);
        const FileId next = IdOf(SharedMemKeyFile(key));
        const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key(1));
        second.Destroy();
        EXPECT_EQ(0, DescriptorsOf(first));
        EXPECT_EQ(1, DescriptorsOf(next));
        EndHolder(*holder);
    }

    // Qt keeps, beside a segment made with a plain key, a System V semaphore
    // under another key file of a name anyone can work out, and waits on it
    // without a time limit around create, attach and detach. A file planted
    // there, and a semaphore under its key that its owner holds, must not
    // hold any step of the link.
    TEST_F(SharedMemTranspTest, NoStepWaitsOnASemaphoreUnderAPlantedKeyFile)
    {
        std::string semPath = SharedMemKeyFile(Narrow(Key()));
        const std::string prefix = "qipc_sharedmemory_";
        semPath.replace(semPath.rfind(prefix), prefix.size(), "qipc_systemsem_");
        ScopedTempDir::WriteFile(semPath, "planted");
        const int sem = ::semget(::ftok(semPath.c_str(), 'Q'), 1, IPC_CREAT | IPC_EXCL | 0666);
        const Utils::FuncRAII unplant([semPath, sem]() {
            ::semctl(sem, 0, IPC_RMID);
            ::unlink(semPath.c_str());
        });
        ASSERT_NE(-1, sem);
        const auto held = [&]() { ::semctl(sem, 0, SETVAL, 0); };
        const auto free = [&]() { ::semctl(sem, 0, SETVAL, 1); };
        const std::vector<long> semCalls{SYS_semtimedop, SYS_semop};

        held();
        EXPECT_TRUE(RunsWithoutWaiting(m_server, [&]() { m_server.CreateServer(Key(), 16, 16); }, semCalls, free));
        held();
        EXPECT_TRUE(RunsWithoutWaiting(
            m_client, [&]() { m_client.CreateClient(m_client.Profile<ClientProfile>(Key())); }, semCalls, free));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        EXPECT_EQ("cli state 'Connected'", m_board.Notes("cli state")[0]);
        held();
        EXPECT_TRUE(RunsWithoutWaiting(m_client, [&]() { m_client.Destroy(); }, semCalls, free));
        held();
        EXPECT_TRUE(RunsWithoutWaiting(m_server, [&]() { m_server.Destroy(); }, semCalls, free));
    }
}
