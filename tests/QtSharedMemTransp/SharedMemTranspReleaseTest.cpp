// A segment that its transport lets go while another process still holds it:
// that process (SegmentHolder) ends later without detaching, as one that hung
// and was killed does. Nothing of the segment may outlive it. Letting go
// touches nothing that is not the transport's own: what another user planted
// at the key file's path, a segment another program made under the key number
// once it was free, a segment of another kind or of another user.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

        // mode: "attach", "create", "foreign" or "misfit" (SegmentHolder.cpp),
        // for the key's file in dir.
        std::unique_ptr<ChildProgram> StartHolder(const char* mode, std::wstring const& key,
                                                  std::string const& dir = KeyDir())
        {
            auto holder = std::make_unique<ChildProgram>(
                SEGMENT_HOLDER, std::vector<std::string>{mode, SharedMemKeyFile(Narrow(key), dir)},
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
        const std::string dir = KeyDir();
        const int id = SharedMemSegmentId(key, dir);
        ASSERT_NE(-1, id);
        const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key(), dir);

        m_server.Destroy();
        // The link is over: nobody joins it any more. The holder's mapping stays.
        EXPECT_FALSE(SharedMemKeyFileExists(key, dir));
        EXPECT_TRUE(SysVSegmentExists(id));
        EndHolder(*holder);
        EXPECT_FALSE(SysVSegmentExists(id));
    }

    // A client lets go a segment whose link it joined as its server does. It
    // removes one it never joined only when it carries this protocol's header
    // and nobody else holds it any more: a crashed server's leftover. A
    // segment of another kind is another program's, held or not.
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
            {"foreign", "cli state 'Error': wrong magic", true, false},
            {"misfit", "cli state 'Error': ring sizes 4096 and 4096 do not fit the segment size 72", false, false},
            {"misfit", "cli state 'Error': ring sizes 4096 and 4096 do not fit the segment size 72", true, true},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(c.holderMode) + (c.holderEndsFirst ? ", holder ends first" : ""));
            const std::string key = Narrow(Key(i));
            const std::string dir = KeyDir();
            const std::unique_ptr<ChildProgram> holder = StartHolder(c.holderMode, Key(i), dir);
            const int id = SharedMemSegmentId(key, dir);
            ASSERT_NE(-1, id);
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ(c.state, board.Notes("cli state")[0]);

            if (c.holderEndsFirst)
                EndHolder(*holder);
            client.Destroy();
            EXPECT_EQ(!c.letGo, SharedMemKeyFileExists(key, dir));
            if (!c.holderEndsFirst)
                EndHolder(*holder);
            EXPECT_EQ(!c.letGo, SysVSegmentExists(id));
            if (SysVSegmentExists(id))
                ::shmctl(id, IPC_RMID, nullptr);
            ::unlink(SharedMemKeyFile(key, dir).c_str());
        }
    }

    // A segment at the key whose owner or creator is another user is theirs:
    // a peer that made it, or was given it, would hear and answer in the
    // server's name. The client refuses it, says so once, and leaves it as it
    // is: not joined, not marked for removal, its key file in place.
    TEST_F(SharedMemTranspTest, ClientRefusesAnotherUsersSegment)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a segment of another user's needs root to make it here";
        const uid_t plain = TestSupport::PlainUserId();
        // Where the other user may make a key file, and run the holder from.
        const ScopedTempDir shared;
        ASSERT_EQ(0, ::chmod(shared.Path().c_str(), 01777));
        const std::string holderCopy = (shared.Path() / "SegmentHolder").string();
        boost::filesystem::copy_file(SEGMENT_HOLDER, holderCopy);
        const std::vector<std::string> sanitizerEnv = TestSupport::SanitizerEnvIn(shared.Path());

        struct Case
        {
            const char* name;
            bool madeByTheOtherUser; // else made here and given away
        };
        for (const Case& c : {Case{"made by the other user", true}, Case{"given to the other user", false}})
        {
            SCOPED_TRACE(c.name);
            const std::wstring wkey = Key(c.madeByTheOtherUser ? 0 : 1);
            const std::string key = Narrow(wkey);
            const std::string dir = shared.Path().string();
            std::unique_ptr<ChildProgram> holder;
            RawSegment raw(wkey, dir);
            if (c.madeByTheOtherUser)
            {
                const TestSupport::CommandLine line =
                    TestSupport::AsPlainUser(holderCopy, {"create", SharedMemKeyFile(key, dir)});
                holder = std::make_unique<ChildProgram>(line.program, line.args, sanitizerEnv, c_safetyLimit);
                ASSERT_TRUE(holder->WaitFor("held"));
            }
            else
            {
                ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
            }
            const int id = SharedMemSegmentId(key, dir);
            ASSERT_NE(-1, id);
            shmid_ds info{};
            ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info));
            if (!c.madeByTheOtherUser)
            {
                info.shm_perm.uid = plain;
                ASSERT_EQ(0, ::shmctl(id, IPC_SET, &info));
            }
            const std::string why = "segment " + std::to_string(id) + " is another user's (owner " +
                                    std::to_string(plain) + ", creator " +
                                    std::to_string(c.madeByTheOtherUser ? plain : 0) + ")";
            const std::string text = "unable to attach to memory, name '" + key + "': " + why;

            SharedMemRecords records;
            Board board;
            Side client("cli", board);
            ClientProfile profile = client.Profile<ClientProfile>(wkey);
            profile.m_keyDir = dir;
            client.CreateClient(profile);
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ("cli state 'Error': " + text, board.Notes("cli state")[0]);
            client.Destroy();

            ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info));
            EXPECT_EQ(0, info.shm_perm.mode & SHM_DEST) << "marked for removal";
            EXPECT_TRUE(SharedMemKeyFileExists(key, dir));
            RawSegment look(wkey, dir);
            ASSERT_TRUE(look.Attach());
            EXPECT_EQ(0u, look.Word(20)) << "the link state was written";
            EXPECT_THAT(records.Take(), testing::ElementsAre("Warning: " + text));
            if (holder)
                EndHolder(*holder);
            ::shmctl(id, IPC_RMID, nullptr);
        }
    }

    // A client's key file lies where it was told, a folder that others may
    // write: what it finds at the key file's path when it lets go, or what was
    // there before its server made the segment (a hard link to a file, which
    // Qt takes as its key file), is left as it is with one warning, and
    // letting go returns.
    TEST_F(SharedMemTranspTest, LettingGoLeavesWhatWasPlantedAtTheKeyFilePath)
    {
        enum class Planted
        {
            Fifo,
            Link,
            ForeignFile,
            HardLink,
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
            {"hard link to a file", Planted::HardLink, "a file of more than one link"},
        };
        const ScopedTempDir shared;
        const ScopedTempDir elsewhere;
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            if (c.planted == Planted::ForeignFile && ::geteuid() != 0)
                continue; // needs root to give a file away
            const std::string key = Narrow(Key(i));
            const std::string dir = shared.Path().string();
            const std::string path = SharedMemKeyFile(key, dir);
            const Utils::FuncRAII unplant([path]() { ::unlink(path.c_str()); });
            const std::string target = (elsewhere.Path() / ("target" + std::to_string(i))).string();
            ScopedTempDir::WriteFile(target, "somebody's file");
            if (c.planted == Planted::HardLink)
            {
                ASSERT_EQ(0, ::link(target.c_str(), path.c_str()));
            }
            RawSegment raw(Key(i), dir);
            ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
            const int id = SharedMemSegmentId(key, dir);
            ASSERT_NE(-1, id);
            Board board;
            Side client("cli", board);
            ClientProfile profile = client.Profile<ClientProfile>(Key(i));
            profile.m_keyDir = dir;
            client.CreateClient(profile);
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ("cli state 'Connected'", board.Notes("cli state")[0]);

            switch (c.planted)
            {
            case Planted::Fifo:
                ASSERT_EQ(0, ::unlink(path.c_str()));
                ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666));
                break;
            case Planted::Link:
                ASSERT_EQ(0, ::unlink(path.c_str()));
                ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
                break;
            case Planted::ForeignFile:
                ASSERT_EQ(0, ::unlink(path.c_str()));
                ScopedTempDir::WriteFile(path, "another user's");
                ASSERT_EQ(0, ::chown(path.c_str(), TestSupport::PlainUserId(), TestSupport::PlainUserId()));
                break;
            case Planted::HardLink:
                break;
            }
            const FileId planted = IdOf(path);
            SharedMemRecords records;
            EXPECT_TRUE(DestroyWithoutWaiting(client, path));
            const FileId left = IdOf(path);
            EXPECT_TRUE(left.dev == planted.dev && left.ino == planted.ino);
            struct stat st{};
            ASSERT_EQ(0, ::stat(target.c_str(), &st));
            EXPECT_EQ(c.planted == Planted::HardLink ? 2u : 1u, st.st_nlink);
            EXPECT_THAT(records.Take(), testing::ElementsAre("Warning: key file '" + path + "' left: " + c.why));
            ::shmctl(id, IPC_RMID, nullptr);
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
        const key_t number = ::ftok(SharedMemKeyFile(key, KeyDir()).c_str(), 'Q');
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
            const std::string dir = KeyDir();
            first = IdOf(SharedMemKeyFile(key, dir));
            const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key(0), dir);
            m_server.Destroy();
            EXPECT_FALSE(SharedMemKeyFileExists(key, dir));
            EXPECT_EQ(1, DescriptorsOf(first));
            EndHolder(*holder);
        }
        // The next segment let go while held finds the first one gone.
        Board board;
        Side second("two", board);
        const std::string key = Narrow(Key(1));
        second.CreateServer(Key(1), 16, 16);
        const FileId next = IdOf(SharedMemKeyFile(key, KeyDir()));
        const std::unique_ptr<ChildProgram> holder = StartHolder("attach", Key(1));
        second.Destroy();
        EXPECT_EQ(0, DescriptorsOf(first));
        EXPECT_EQ(1, DescriptorsOf(next));
        EndHolder(*holder);
    }

    // Qt keeps, beside a segment reached by a plain key, a System V semaphore
    // under another key file of a name anyone can work out, and waits on it
    // without a time limit around attach and detach. A file planted there in
    // a client's key folder, which others may write, and a semaphore under
    // its key that its owner holds, must not hold the client. (A server's
    // folder is its own.)
    TEST_F(SharedMemTranspTest, NoStepWaitsOnASemaphoreUnderAPlantedKeyFile)
    {
        const ScopedTempDir shared;
        const std::string dir = shared.Path().string();
        std::string semPath = SharedMemKeyFile(Narrow(Key()), dir);
        const std::string prefix = "qipc_sharedmemory_";
        semPath.replace(semPath.rfind(prefix), prefix.size(), "qipc_systemsem_");
        // A key is the low bits of an inode: another process's semaphore may
        // hold the planted file's. A file on another inode is planted then,
        // the one passed over kept aside so that its inode does not come back.
        int sem = -1;
        for (int tries = 0; sem == -1 && tries < 64; ++tries)
        {
            if (tries != 0)
                ::rename(semPath.c_str(), (semPath + ".held" + std::to_string(tries)).c_str());
            ScopedTempDir::WriteFile(semPath, "planted");
            sem = ::semget(::ftok(semPath.c_str(), 'Q'), 1, IPC_CREAT | IPC_EXCL | 0666);
            if (sem == -1 && errno != EEXIST)
                break;
        }
        const Utils::FuncRAII unplant([semPath, sem]() {
            ::semctl(sem, 0, IPC_RMID);
            ::unlink(semPath.c_str());
        });
        ASSERT_NE(-1, sem);
        const auto held = [&]() { ::semctl(sem, 0, SETVAL, 0); };
        const auto free = [&]() { ::semctl(sem, 0, SETVAL, 1); };
        const std::vector<long> semCalls{SYS_semtimedop, SYS_semop};

        RawSegment raw(Key(), dir);
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
        ClientProfile profile = m_client.Profile<ClientProfile>(Key());
        profile.m_keyDir = dir;
        held();
        EXPECT_TRUE(RunsWithoutWaiting(m_client, [&]() { m_client.CreateClient(profile); }, semCalls, free));
        ASSERT_TRUE(m_board.WaitNotes("cli state", 1));
        EXPECT_EQ("cli state 'Connected'", m_board.Notes("cli state")[0]);
        held();
        EXPECT_TRUE(RunsWithoutWaiting(m_client, [&]() { m_client.Destroy(); }, semCalls, free));
    }
}
