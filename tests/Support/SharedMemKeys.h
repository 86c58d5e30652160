#pragma once

#include <unistd.h>

#include <string>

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
