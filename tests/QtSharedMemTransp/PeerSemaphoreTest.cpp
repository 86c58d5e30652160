// The semaphore a media bridge built on Qt takes when it joins the server's
// segment by its name (QSharedMemory::setKey): the server makes it, and its
// key file, in the folder the peer gets as TMPDIR, each on a key nobody holds.
// The peer opens that one, never one that another user placed ahead at the
// key of a fresh file's inode, and leaves it; it goes with the server.

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/InNamespaces.h"
#include "Support/PlainUser.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Memory/FuncRAII.h"

namespace SharedMemTranspTests
{
    namespace
    {
        namespace fs = boost::filesystem;

        // Set in the copy of this program that runs in namespaces of its own:
        // the folder where a fresh tmpfs is mounted.
        const char c_tmpfsVar[] = "SONVALE_TEST_PEER_SEMAPHORE_TMPFS";
        // Set there too: whose the planted semaphores are. Only root can
        // give them to another user; in the user namespace another user's
        // copy needs, no other user's id exists.
        const char c_plantOwnerVar[] = "SONVALE_TEST_PEER_SEMAPHORE_OWNER";

        semid_ds SemInfo(int id)
        {
            semid_ds info{};
            SemctlArg arg{};
            arg.buf = &info;
            if (::semctl(id, 0, IPC_STAT, arg) != 0)
                info.sem_perm.uid = static_cast<uid_t>(-1);
            return info;
        }
    }

    // On a tmpfs, inode numbers come in order: another user reads the inode
    // of a file of their own and places semaphores of value 0 (a lock never
    // given back) at the keys of the next 20, where a Qt peer's own
    // semaphore key file would land. The Qt peer attaches all the same, on
    // the server's semaphore, and its bytes reach the server; neither its
    // attach nor its detach removes that semaphore or its file, and the
    // server's let-go removes both. The other user's semaphores are left.
    TEST_F(SharedMemTranspTest, QtPeerTakesTheServersSemaphorePastSemaphoresHeldAhead)
    {
        const char* tmpfs = std::getenv(c_tmpfsVar);
        if (tmpfs == nullptr)
        {
            const ScopedTempDir mountPoint;
            TestSupport::RunInNamespaces(
                TestSupport::OwnNamespaces("mi"), "mount -t tmpfs -o mode=0700 none " + mountPoint.Path().string(),
                {std::string(c_tmpfsVar) + "=" + mountPoint.Path().string(),
                 std::string(c_plantOwnerVar) + "=" +
                     (::geteuid() == 0 ? std::to_string(TestSupport::PlainUserId()) : std::string())});
            return;
        }
        const std::string owner = std::getenv(c_plantOwnerVar) != nullptr ? std::getenv(c_plantOwnerVar) : "";
        const uid_t planter = owner.empty() ? ::geteuid() : static_cast<uid_t>(std::stoul(owner));

        const std::string probe = std::string(tmpfs) + "/probe";
        ScopedTempDir::WriteFile(probe, "");
        struct stat probeSt{};
        ASSERT_EQ(0, ::stat(probe.c_str(), &probeSt));
        std::vector<int> planted;
        const Utils::FuncRAII unplant([&planted]() {
            for (const int id : planted)
                ::semctl(id, 0, IPC_RMID);
        });
        for (ino_t next = 1; next <= 20; ++next)
        {
            const int id = ::semget(SysVKeyOf(probeSt.st_dev, probeSt.st_ino + next), 1, IPC_CREAT | IPC_EXCL | 0666);
            ASSERT_NE(-1, id);
            planted.push_back(id);
            semid_ds info = SemInfo(id);
            info.sem_perm.uid = planter;
            info.sem_perm.gid = planter;
            SemctlArg arg{};
            arg.buf = &info;
            ASSERT_EQ(0, ::semctl(id, 0, IPC_SET, arg));
        }

        const std::string key = Narrow(Key());
        {
            const ScopedEnvVar tmpDir("TMPDIR", tmpfs);
            m_server.CreateServer(Key(), 64, 64);
        }
        ASSERT_EQ("state 'Initial'", m_server.StatusText());
        const std::string dir = QtSharedMemTransp::KeyFileDir();
        ASSERT_EQ(std::string(tmpfs), fs::path(dir).parent_path().string());
        ChildProgram peer(QT_KEY_PEER, {key, "from the Qt peer"}, {"TMPDIR=" + dir}, std::chrono::seconds(60));
        ASSERT_TRUE(peer.WaitFor("attached")) << testing::PrintToString(peer.Lines());
        ASSERT_TRUE(peer.WaitFor("sent")) << testing::PrintToString(peer.Lines());
        ASSERT_TRUE(m_board.WaitNotes("srv data", 1));
        EXPECT_THAT(m_board.Notes("srv data"), testing::ElementsAre("srv data from the Qt peer"));
        // The semaphore the peer took is the server's.
        const std::string semFile = SharedMemSemaphoreKeyFile(key, dir);
        struct stat semSt{};
        ASSERT_EQ(0, ::stat(semFile.c_str(), &semSt));
        const int sem = ::semget(::ftok(semFile.c_str(), 'Q'), 0, 0);
        ASSERT_NE(-1, sem);
        EXPECT_EQ(::geteuid(), SemInfo(sem).sem_perm.uid);
        EXPECT_EQ(0600, SemInfo(sem).sem_perm.mode & 0777);
        EXPECT_EQ(peer.Pid(), ::semctl(sem, 0, GETPID));
        peer.CloseInput();
        ASSERT_TRUE(peer.WaitFor("detached")) << testing::PrintToString(peer.Lines());
        EXPECT_EQ(0, peer.Wait());

        // The peer made neither, so it removed neither.
        EXPECT_EQ(1, ::semctl(sem, 0, GETVAL));
        struct stat after{};
        ASSERT_EQ(0, ::stat(semFile.c_str(), &after));
        EXPECT_TRUE(after.st_dev == semSt.st_dev && after.st_ino == semSt.st_ino);

        m_server.Destroy();
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_EQ(-1, ::semctl(sem, 0, GETVAL));
        for (const int id : planted)
        {
            EXPECT_EQ(planter, SemInfo(id).sem_perm.uid) << id;
            EXPECT_EQ(0, ::semctl(id, 0, GETVAL)) << id;
        }
    }
}
