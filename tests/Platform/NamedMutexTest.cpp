/*
 * Exercises NamedMutexEx, a lock shared by name, against the POSIX semaphore beneath it: naming,
 * error texts, removal of the name, exclusion between threads and processes, and fatal misuse. The
 * tests look at the semaphore directly with sem_open and sem_unlink, beside the class's own calls.
 * The creating object owns the name and removes it on destruction, so a creator has to outlive the
 * openers that look it up. Cases that end the process or change its global state run in a child.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Platform/NamedMutex.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Platform::Interval;
    using Platform::NamedMutexCreate;
    using Platform::NamedMutexEx;
    using Platform::NamedMutexOpen;
    using testing::HasSubstr;

    // Unique per process and call, so parallel test processes never meet.
    std::string UniqueName()
    {
        // A plain int is enough as long as the calls within one process come from one thread at a
        // time.
        static int counter = 0;
        return "sonvale_nmtx_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    }

    std::string ErrorOf(const std::string& name, Platform::NamedMutexMode mode)
    {
        // Returns the exception's message, or an empty string when construction succeeds. The
        // mutex dies at once, so a successful create also removes the name again.
        try
        {
            NamedMutexEx mutex(name, mode);
        }
        catch (const ESS::Exception& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return std::string();
    }

    bool SemaphoreExists(const std::string& name)
    {
        // Without O_CREAT this only looks the name up and never makes it. The slash is added here,
        // so callers pass the bare name.
        sem_t* sem = sem_open(("/" + name).c_str(), 0);
        if (sem == SEM_FAILED)
            return false;
        sem_close(sem);
        return true;
    }

    // Removes whatever a failing test left behind.
    class NamedMutexTest : public testing::Test
    {
    protected:
        // Fills the list up to the index, so the same index gives the same name throughout a test:
        // Name(1) on an empty list makes two names and returns the second.
        std::string Name(int index = 0)
        {
            while (static_cast<int>(m_names.size()) <= index)
                m_names.push_back(UniqueName());
            return m_names[index];
        }

        void TearDown() override
        {
            // Unlinking a name that is already gone just fails, and the result is ignored on
            // purpose, as that is the normal case.
            for (const std::string& name : m_names)
                sem_unlink(("/" + name).c_str());
        }

    private:
        std::vector<std::string> m_names;
    };

    TEST_F(NamedMutexTest, NameWithAndWithoutLeadingSlashIsOneSemaphore)
    {
        struct Case
        {
            std::string created;
            std::string opened;
        };
        // Each pair differs only in the leading slash, once on the opener's side and once on the
        // creator's.
        const std::vector<Case> cases = {{Name(0), "/" + Name(0)}, {"/" + Name(1), Name(1)}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.created);
            NamedMutexEx creator(c.created, NamedMutexCreate);
            const std::string bare = (c.created[0] == '/') ? c.created.substr(1) : c.created;
            EXPECT_TRUE(SemaphoreExists(bare));

            NamedMutexEx opener(c.opened, NamedMutexOpen);
            ASSERT_TRUE(creator.lock());
            // A zero interval tries without waiting. Being refused proves that both objects reach
            // one semaphore, and that holding it counts per object, not per thread.
            EXPECT_FALSE(opener.lock(Interval(0)));
            ASSERT_TRUE(creator.unlock());
            EXPECT_TRUE(opener.lock(Interval(0)));
            EXPECT_TRUE(opener.unlock());
        }
    }

    TEST_F(NamedMutexTest, CreateAndOpenErrorsNameTheCause)
    {
        const std::string name = Name();
        EXPECT_EQ(ErrorOf(name, NamedMutexOpen),
                  "Error in NamedMutexEx '/" + name + "' can't open: No such file or directory");
        {
            NamedMutexEx creator(name, NamedMutexCreate);
            // The failed create must leave the existing name alone, which the successful open
            // after it confirms.
            EXPECT_EQ(ErrorOf(name, NamedMutexCreate),
                      "Error in NamedMutexEx '/" + name + "' already created: File exists");
            EXPECT_EQ(ErrorOf(name, NamedMutexOpen), "");
            // Any mode other than 0 opens.
            EXPECT_EQ(ErrorOf(name, static_cast<Platform::NamedMutexMode>(7)), "");
        }
        // The message shows '/a/b' for "a/b", so the leading slash is added before the check for
        // further ones.
        EXPECT_THAT(ErrorOf("a/b", NamedMutexCreate),
                    HasSubstr("Error in NamedMutexEx '/a/b' Name mustn't contain '/' character after leading one.: "));
        EXPECT_THAT(ErrorOf("/a/b", NamedMutexOpen),
                    HasSubstr("'/a/b' Name mustn't contain '/' character after leading one."));
    }

    TEST_F(NamedMutexTest, CreatorRemovesTheNameAndOpenersLeaveIt)
    {
        const std::string name = Name();
        {
            NamedMutexEx creator(name, NamedMutexCreate);
            {
                NamedMutexEx opener(name, NamedMutexOpen);
            }
            // The opener is already destroyed here, and the name has to be still there.
            EXPECT_TRUE(SemaphoreExists(name));
        }
        EXPECT_FALSE(SemaphoreExists(name));
        // Creating the name anew succeeds only if the first creator really removed it.
        EXPECT_EQ(ErrorOf(name, NamedMutexCreate), "");
    }

    TEST_F(NamedMutexTest, TwoObjectsInOneProcessExcludeEachOther)
    {
        const std::string name = Name();
        NamedMutexEx first(name, NamedMutexCreate);
        ASSERT_TRUE(first.lock());

        std::atomic<bool> timedOut{false};  // written by the thread, read after join
        std::atomic<pid_t> locking{0};      // the thread's id once it locks again; release by it, acquire below
        std::atomic<bool> acquired{false};  // release by the thread, acquire below
        std::thread other(
            [&]()
            {
                // Built inside the thread, because an object may be used only on the thread that
                // made it.
                NamedMutexEx second(name, NamedMutexOpen);
                timedOut.store(!second.lock(Interval(30)), std::memory_order_relaxed);
                // A timed-out lock leaves nothing held: lock() is allowed again.
                locking.store(TestSupport::CurrentTid(), std::memory_order_release);
                if (second.lock())
                {
                    acquired.store(true, std::memory_order_release);
                    second.unlock();
                }
            });
        // Waits for the thread id first, then for that thread to sleep in the futex call, which
        // shows that the second lock() really blocks instead of merely not having run yet.
        EXPECT_TRUE(TestSupport::PollUntil([&]() { return locking.load(std::memory_order_acquire) != 0; }));
        EXPECT_TRUE(TestSupport::WaitUntilSleepsIn(locking.load(std::memory_order_acquire), {SYS_futex},
                                                   [&]() { return acquired.load(std::memory_order_acquire); }));
        // Must be read before first is unlocked; after that the thread may acquire at any moment.
        EXPECT_FALSE(acquired.load(std::memory_order_acquire));
        ASSERT_TRUE(first.unlock());
        other.join();

        EXPECT_TRUE(timedOut.load(std::memory_order_relaxed));
        EXPECT_TRUE(acquired.load(std::memory_order_acquire));
        // Succeeds at once only if the other thread gave the semaphore back.
        EXPECT_TRUE(first.lock(Interval(0)));
        EXPECT_TRUE(first.unlock());
    }

    // fork() directly: a death-test child would rerun the test and create
    // its own name. Each test runs alone in its process, so no other thread
    // exists at the fork.
    int TryLockInChild(const std::string& name, Interval timeout)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            // Exit codes: 1 when the lock was obtained, 0 when it timed out.
            int code = 2;
            {
                NamedMutexEx mutex(name, NamedMutexOpen);
                code = mutex.lock(timeout) ? 1 : 0;
                if (code == 1)
                    mutex.unlock();
            }
            // _exit skips the exit handlers and buffered output inherited from the parent. It runs
            // no destructors either, so the inner block closes the mutex first.
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // -1 stands for a child that did not exit normally, so a crash cannot pass for either lock
        // result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TEST_F(NamedMutexTest, ExcludesAnotherProcess)
    {
        const std::string name = Name();
        NamedMutexEx holder(name, NamedMutexCreate);
        ASSERT_TRUE(holder.lock());
        EXPECT_EQ(TryLockInChild(name, Interval(50)), 0);
        ASSERT_TRUE(holder.unlock());
        EXPECT_EQ(TryLockInChild(name, Interval(5000)), 1);
        // Shows that the child's lock was released again and not lost with its process.
        EXPECT_TRUE(holder.lock(Interval(0)));
        EXPECT_TRUE(holder.unlock());
    }

    std::wstring g_redirected; // written by the redirect, under the debug log's mutex

    void Redirect(const std::wstring& text)
    {
        g_redirected += text + L"\n";
    }

    // The name is unlinked behind the creator's back, so its destructor finds nothing to remove.
    // The inner block makes that destructor run before the log text is searched; the child's exit
    // code, 0 for found, carries the answer to the parent.
    TEST_F(NamedMutexTest, FailedUnlinkGoesToTheDebugLog)
    {
        // In a child: the redirect stays for the rest of the process.
        EXPECT_EXIT(
            {
                Utils::DebugLogFile::SetRedirect(&Redirect);
                const std::string name = Name();
                {
                    NamedMutexEx creator(name, NamedMutexCreate);
                    sem_unlink(("/" + name).c_str());
                }
                const std::wstring expected =
                    Utils::Utf8ToWstring("Error in NamedMutexEx '/" + name + "' Cannot unlink: No such file or directory");
                std::exit(g_redirected.find(expected) != std::wstring::npos ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    // The statements remove the name at once: the child dies without cleaning up.
    NamedMutexEx* MakeUnlinked(const std::string& name)
    {
        // The caller owns the object. The semaphore itself keeps working through the open handle
        // after its name is gone, so lock() and unlock() behave as usual.
        NamedMutexEx* mutex = new NamedMutexEx(name, NamedMutexCreate);
        sem_unlink(("/" + name).c_str());
        return mutex;
    }

    // Each statement breaks one rule: an empty name, locking twice, unlocking without holding, and
    // destroying while locked. The expected text is the condition that failed.
    TEST(NamedMutexDeathTest, MisuseIsFatal)
    {
        EXPECT_EXIT(NamedMutexEx("", NamedMutexCreate), testing::KilledBySignal(SIGTERM), FatalText("!name.empty()"));
        EXPECT_EXIT(
            {
                NamedMutexEx* mutex = MakeUnlinked(UniqueName());
                mutex->lock();
                mutex->lock(Interval(0));
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_isLockedByMe"));
        EXPECT_EXIT(MakeUnlinked(UniqueName())->unlock(), testing::KilledBySignal(SIGTERM),
                    FatalText("m_isLockedByMe"));
        EXPECT_EXIT(
            {
                NamedMutexEx* mutex = MakeUnlinked(UniqueName());
                mutex->lock();
                delete mutex;
            },
            testing::KilledBySignal(SIGTERM), FatalText("!m_isLockedByMe"));
    }

    // The object is made on the child's main thread and then locked or deleted on another. The
    // signal ends the whole process from there, and join() keeps the statement from finishing
    // before that happens.
    TEST(NamedMutexDeathTest, UseOffTheOwningThreadIsFatal)
    {
        EXPECT_EXIT(
            {
                NamedMutexEx* mutex = MakeUnlinked(UniqueName());
                std::thread other([mutex]() { mutex->lock(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
        EXPECT_EXIT(
            {
                NamedMutexEx* mutex = MakeUnlinked(UniqueName());
                std::thread other([mutex]() { delete mutex; });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
    }
}
