#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <QFile>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include <gtest/gtest.h>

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

// The process that made the segment a key names now; 0 when there is none.
// Qt takes a key's System V number from the inode of a key file, so a new key
// can get the number of a live segment of another process, or of a stale one.
inline pid_t SharedMemCreator(const std::string& key)
{
    const QSharedMemory mem(QString::fromStdString(key));
    const key_t number = ::ftok(QFile::encodeName(mem.nativeKey()).constData(), 'Q');
    if (number == -1)
        return 0;
    const int id = ::shmget(number, 0, 0);
    shmid_ds info{};
    if (id == -1 || ::shmctl(id, IPC_STAT, &info) != 0)
        return 0;
    return info.shm_cpid;
}

// An unrelated segment under the System V number a key is to get, as when a
// stranger's key file shares the inode bits Qt takes: made before the key's
// own create, removed with this object.
class StrangerSegment
{
public:
    StrangerSegment(const std::string& key, std::size_t size, unsigned char fill)
    {
        const QSharedMemory mem(QString::fromStdString(key));
        const QByteArray path = QFile::encodeName(mem.nativeKey());
        const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd == -1)
            return;
        ::close(fd);
        m_id = ::shmget(::ftok(path.constData(), 'Q'), size, IPC_CREAT | IPC_EXCL | 0600);
        if (m_id == -1)
            return;
        void* bytes = ::shmat(m_id, nullptr, 0);
        if (bytes == reinterpret_cast<void*>(-1))
            return;
        std::memset(bytes, fill, size);
        ::shmdt(bytes);
        m_filled = true;
    }

    ~StrangerSegment()
    {
        if (m_id != -1)
            ::shmctl(m_id, IPC_RMID, nullptr);
    }

    StrangerSegment(const StrangerSegment&) = delete;
    StrangerSegment& operator=(const StrangerSegment&) = delete;

    bool Made() const { return m_filled; }

private:
    int m_id = -1;
    bool m_filled = false;
};
