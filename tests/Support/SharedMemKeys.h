#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include <gtest/gtest.h>

#include "Support/SysVSegments.h"

// A shared-memory key of the running test alone: the segment's key file lies
// in the temporary folder that other test processes share.
inline std::string SharedMemTestKey(const std::string& prefix, int index = 0)
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string key = prefix + std::to_string(::getpid()) + info->test_suite_name() + info->name() + std::to_string(index);
    for (char& c : key)
    {
        if (c == '/')
            c = '_';
    }
    return key;
}

// Removes whatever a key still names: the last detach of a segment deletes
// it, and a semaphore opened in Create mode is deleted with its handle
// (QSharedMemory keeps one under the same key, left behind by a process that
// ends without detaching).
inline void SweepSharedMemKey(const std::string& key)
{
    QSharedMemory mem(QString::fromStdString(key));
    if (mem.attach())
        mem.detach();
    const QSystemSemaphore semaphore(QString::fromStdString(key), 1, QSystemSemaphore::Create);
}

// The path of the key file of a key's segment: in dir, or where Qt keeps it
// (the temporary folder) when dir is empty.
inline std::string SharedMemKeyFile(const std::string& key, const std::string& dir = std::string())
{
    const QString inTemp = QSharedMemory(QString::fromStdString(key)).nativeKey();
    if (dir.empty())
        return QFile::encodeName(inTemp).toStdString();
    return dir + "/" + QFile::encodeName(QFileInfo(inTemp).fileName()).toStdString();
}

// The path of the key file of the semaphore Qt keeps beside a key's segment
// (QSystemSemaphore's name for the key: its own prefix before the same
// letters and hash), in dir or in the temporary folder.
inline std::string SharedMemSemaphoreKeyFile(const std::string& key, const std::string& dir = std::string())
{
    std::string path = SharedMemKeyFile(key, dir);
    const std::string prefix = "qipc_sharedmemory_";
    return path.replace(path.rfind(prefix), prefix.size(), "qipc_systemsem_");
}

// Whether that key file is there.
inline bool SharedMemKeyFileExists(const std::string& key, const std::string& dir = std::string())
{
    return QFile::exists(QFile::decodeName(SharedMemKeyFile(key, dir).c_str()));
}

// The id of the segment a key names now; -1 when there is none.
// Qt takes a key's System V number from the inode of a key file, so a new key
// can get the number of a live segment of another process, or of a stale one.
inline int SharedMemSegmentId(const std::string& key, const std::string& dir = std::string())
{
    const key_t number = ::ftok(SharedMemKeyFile(key, dir).c_str(), 'Q');
    return number == -1 ? -1 : ::shmget(number, 0, 0);
}

// The process that made the segment a key names now; 0 when there is none.
inline pid_t SharedMemCreator(const std::string& key, const std::string& dir = std::string())
{
    const int id = SharedMemSegmentId(key, dir);
    shmid_ds info{};
    if (id == -1 || ::shmctl(id, IPC_STAT, &info) != 0)
        return 0;
    return info.shm_cpid;
}

// The key ftok(3) gives a file of that device and inode (with Qt's 'Q'):
// the inode's low 16 bits and the device's low 8 alone.
inline key_t SysVKeyOf(dev_t dev, ino_t ino)
{
    return static_cast<key_t>((static_cast<unsigned>('Q') << 24) | ((dev & 0xff) << 16) | (ino & 0xffff));
}

// semctl(2)'s fourth argument, which the caller defines.
union SemctlArg
{
    int val;
    semid_ds* buf;
};

inline bool SysVSemaphoreExists(int id)
{
    semid_ds info{};
    SemctlArg arg{};
    arg.buf = &info;
    return ::semctl(id, 0, IPC_STAT, arg) == 0;
}

// The semaphore at the key of each of Qt's semaphore key files in folder.
inline std::vector<int> SemaphoresOfKeyFilesIn(const boost::filesystem::path& folder)
{
    std::vector<int> ids;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
    {
        if (it->path().filename().string().rfind("qipc_systemsem_", 0) != 0)
            continue;
        const int id = ::semget(::ftok(it->path().c_str(), 'Q'), 0, 0);
        if (id != -1)
            ids.push_back(id);
    }
    return ids;
}

inline bool SysVSegmentExists(int id)
{
    const std::vector<SysVSegment> all = SysVSegments();
    return std::any_of(all.begin(), all.end(), [id](const SysVSegment& segment) { return segment.id == id; });
}

// A System V object: the key it was made at, and the id it was given.
struct SysVObject
{
    key_t key;
    int id;
};

// Whether the segment is still at its key, for a new attach by that key to
// find. One removed while attached lives on until the last detach, listed
// (its key turned private) and known by its id, so neither tells.
inline bool SysVSegmentAtKey(const SysVObject& segment)
{
    shmid_ds info{};
    return ::shmget(segment.key, 0, 0) == segment.id && ::shmctl(segment.id, IPC_STAT, &info) == 0 &&
           (info.shm_perm.mode & SHM_DEST) == 0;
}

// Removes the segments that the process pid created: one killed while it held
// them never let them go.
inline void RemoveSegmentsCreatedBy(pid_t pid)
{
    for (const SysVSegment& segment : SysVSegments())
    {
        if (segment.creator == pid)
            ::shmctl(segment.id, IPC_RMID, nullptr);
    }
}
