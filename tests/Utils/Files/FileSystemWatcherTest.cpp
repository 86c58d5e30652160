/*
 * Watches real scratch directories and checks which changes reach subscribers, on which thread and
 * in which order. Updates arrive on the watcher's own thread, so callbacks put them into a locked
 * log, and the test thread waits there until the expected number has come. Where that thread must
 * not interfere, the watcher is given a missing path, which leaves it without events, and updates
 * are fed in by hand. The remaining tests cover destruction, an interrupted wait and a failed
 * read.
 */
#include "Utils/Files/FileSystemWatcher.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Support/ScopedTempDir.h"

namespace
{
    using Utils::FileSystemUpdate;
    using Utils::FileSystemWatcher;

    // The number is the enumerator's value; in the expected lists 0 stands for a created file, 1
    // for a deleted one, 2 for a created folder and 3 for a deleted one.
    std::string Show(const FileSystemUpdate& u)
    {
        return std::to_string(u.kind) + ":" + u.name;
    }

    // Collects updates from the watcher thread; waits for a count with a
    // safety limit that only turns a hang into a failure.
    class UpdateLog
    {
    public:
        void Add(const FileSystemUpdate& u)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_items.push_back(Show(u));
                // The kernel's thread id, not std::thread::id, because the signal test needs it
                // for /proc and tgkill.
                m_tid = static_cast<long>(::syscall(SYS_gettid));
            }
            m_changed.notify_all();
        }

        std::vector<std::string> WaitFor(std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked before sleeping too, so updates that came earlier aren't
            // missed. After the time limit the list is returned short, and the caller's comparison
            // fails.
            m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_items.size() >= count; });
            return m_items;
        }

        long LastThread()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_tid;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed; // bound to m_mutex
        std::vector<std::string> m_items;  // guarded by m_mutex
        long m_tid = 0;                    // guarded by m_mutex
    };

    void Touch(const boost::filesystem::path& file, const std::string& text = "x")
    {
        std::ofstream(file.string()) << text;
    }

    class FileSystemWatcherTest : public testing::Test
    {
    protected:
        boost::filesystem::path In(const char* name) const { return m_dir.Path() / name; }

        ScopedTempDir m_dir;
        UpdateLog m_log;
    };

    TEST_F(FileSystemWatcherTest, ReportsCreationAndDeletionDirectlyInside)
    {
        FileSystemWatcher watcher(m_dir.Path().string());
        const Utils::NotificationHandle handle = watcher.Subscribe([this](FileSystemUpdate u) { m_log.Add(u); });

        Touch(In("a.txt"));
        // Neither changed content nor a rename within the folder is reported. That is why a.txt
        // appears only as created and b.txt only as deleted.
        Touch(In("a.txt"), "changed content");
        boost::filesystem::rename(In("a.txt"), In("b.txt"));
        boost::filesystem::remove(In("b.txt"));
        boost::filesystem::create_directory(In("sub"));
        // The watch isn't recursive: nothing done inside sub turns up in the expected list.
        Touch(In("sub") / "inner.txt");
        boost::filesystem::remove(In("sub") / "inner.txt");
        boost::filesystem::create_directory(In("sub") / "deeper");
        boost::filesystem::remove(In("sub") / "deeper");
        boost::filesystem::remove(In("sub"));
        Touch(In("end")); // events come in order: after this one, nothing else is due

        EXPECT_EQ(m_log.WaitFor(5), (std::vector<std::string>{"0:a.txt", "1:b.txt", "2:sub", "3:sub", "0:end"}));
    }

    TEST_F(FileSystemWatcherTest, AWatcherOnAMissingPathIsInert)
    {
        FileSystemWatcher watcher((m_dir.Path() / "missing").string());
        const Utils::NotificationHandle handle = watcher.Subscribe([this](FileSystemUpdate u) { m_log.Add(u); });
        boost::filesystem::create_directory(In("missing"));
        Touch(In("missing") / "a.txt");

        // The one notification is the caller's own.
        FileSystemUpdate probe{FileSystemUpdate::FileCreated, "probe"};
        watcher.OnFileSystemChanged(probe);
        EXPECT_EQ(m_log.WaitFor(1), std::vector<std::string>{"0:probe"});
    }

    TEST_F(FileSystemWatcherTest, EverySubscriberGetsEachUpdateUntilItsHandleGoes)
    {
        FileSystemWatcher watcher((m_dir.Path() / "missing").string());
        // These need no lock: with a missing path no event comes from a watcher thread, and
        // OnFileSystemChanged calls the subscribers before it returns.
        std::vector<std::string> first, second;
        Utils::NotificationHandle h1 = watcher.Subscribe([&first](FileSystemUpdate u) { first.push_back(Show(u)); });
        const Utils::NotificationHandle h2 =
            watcher.Subscribe([&second](FileSystemUpdate u) { second.push_back(Show(u)); });
        FileSystemUpdate u{FileSystemUpdate::DirDeleted, "d"};
        watcher.OnFileSystemChanged(u);
        h1.reset();
        u.name = "e";
        watcher.OnFileSystemChanged(u);
        EXPECT_EQ(first, std::vector<std::string>{"3:d"});
        EXPECT_EQ(second, (std::vector<std::string>{"3:d", "3:e"}));
    }

    TEST_F(FileSystemWatcherTest, SubscribersRunOnTheThreadInOrderAndMayLeaveMeanwhile)
    {
        FileSystemWatcher watcher(m_dir.Path().string());
        Utils::NotificationHandle h1 = watcher.Subscribe(
            [this](FileSystemUpdate u)
            {
                // Each subscriber gets its own copy: the suffix added here must not reach the next
                // one, or the log would show f#1#2.
                u.name += "#1";
                m_log.Add(u);
            });
        const Utils::NotificationHandle h2 = watcher.Subscribe(
            [this](FileSystemUpdate u)
            {
                u.name += "#2";
                m_log.Add(u);
            });
        Touch(In("f"));
        EXPECT_EQ(m_log.WaitFor(2), (std::vector<std::string>{"0:f#1", "0:f#2"}));
        EXPECT_NE(m_log.LastThread(), static_cast<long>(::syscall(SYS_gettid)));

        h1.reset();
        boost::filesystem::remove(In("f"));
        EXPECT_EQ(m_log.WaitFor(3), (std::vector<std::string>{"0:f#1", "0:f#2", "1:f#2"}));
    }

    TEST_F(FileSystemWatcherTest, DestructionReturnsWithOrWithoutPendingEvents)
    {
        {
            // Nothing has happened yet, so the destructor has to end a watch that is still waiting
            // for its first event.
            FileSystemWatcher idle(m_dir.Path().string());
        }
        {
            FileSystemWatcher busy(m_dir.Path().string());
            // With 200 files created just before, the destructor may find events that are not yet
            // read. The files stay, and the next block deletes p0 for its single event.
            for (int i = 0; i < 200; ++i)
                Touch(In(("p" + std::to_string(i)).c_str()));
        }
        {
            // The thread has taken its last event and waits for more.
            FileSystemWatcher drained(m_dir.Path().string());
            const Utils::NotificationHandle handle = drained.Subscribe([this](FileSystemUpdate u) { m_log.Add(u); });
            boost::filesystem::remove(In("p0"));
            EXPECT_EQ(m_log.WaitFor(1), std::vector<std::string>{"1:p0"});
        }
    }

    // A signal that interrupts the thread's wait does not end the watching.
    TEST_F(FileSystemWatcherTest, ASignalDuringTheWaitIsNoReadFailure)
    {
        // Static because a lambda used as a signal handler cannot capture; the pipe tells the test
        // that the handler has really run.
        static int s_signalled[2];
        ASSERT_EQ(::pipe(s_signalled), 0);
        struct sigaction action = {};
        action.sa_handler = [](int) { (void)::write(s_signalled[1], "s", 1); };
        action.sa_flags = 0; // no SA_RESTART: a blocked read or poll fails with EINTR
        struct sigaction previous = {};
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

        {
            // The inner scope ends the watcher before the old signal action is restored and the
            // pipe is closed.
            FileSystemWatcher watcher(m_dir.Path().string());
            const Utils::NotificationHandle handle = watcher.Subscribe([this](FileSystemUpdate u) { m_log.Add(u); });
            Touch(In("first"));
            ASSERT_EQ(m_log.WaitFor(1).size(), 1u);
            const long tid = m_log.LastThread();

            // Wait (on what the kernel shows, not on time) until the thread is
            // blocked in its poll again, then interrupt exactly that wait.
            const std::string syscallFile = "/proc/self/task/" + std::to_string(tid) + "/syscall";
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool blocked = false;
            while (!blocked && std::chrono::steady_clock::now() < limit)
            {
                std::string first;
                // The first field of that file is the number of the system call the thread is
                // blocked in, or the word running, which matches neither number.
                std::ifstream(syscallFile) >> first;
                blocked = first == std::to_string(SYS_poll) || first == std::to_string(SYS_ppoll);
                if (!blocked)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(blocked);
            // Aimed at this one thread; a signal sent to the process could be taken by another
            // thread and leave the wait undisturbed.
            ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1), 0);
            char c = 0;
            // Blocks until the handler has run, so second is created only after the interruption.
            ASSERT_EQ(::read(s_signalled[0], &c, 1), 1);

            Touch(In("second"));
            EXPECT_EQ(m_log.WaitFor(2), (std::vector<std::string>{"0:first", "0:second"}));
        }
        ::sigaction(SIGUSR1, &previous, nullptr);
        ::close(s_signalled[0]);
        ::close(s_signalled[1]);
    }

    TEST_F(FileSystemWatcherTest, AFailedReadEndsTheBodyWithThePerrorLine)
    {
        // Its path is missing, so the only watching is the StartWatch call below, which runs on
        // the test thread and returns once the read has failed.
        FileSystemWatcher inert((m_dir.Path() / "missing").string());
        // A directory is always readable for poll, and read fails on it.
        const int fd = ::open(m_dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        testing::internal::CaptureStderr();
        inert.StartWatch(fd);
        const std::string err = testing::internal::GetCapturedStderr();
        ::close(fd);
        EXPECT_EQ(err, "read: " + std::string(::strerror(EISDIR)) + "\n");
    }
} // namespace
