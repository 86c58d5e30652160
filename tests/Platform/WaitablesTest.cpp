/*
 * Checks waits on processes, the parent process, the keyboard and named mutexes through the
 * waitables that the Platform factories return. Make unwraps a factory's result, and the tests
 * then call Wait and Break on it, often with a zero interval so that the answer does not hang on
 * timing. A case that changes its user id, replaces standard input or has to die runs inside
 * EXPECT_EXIT, and its exit status or signal carries the verdict. HeldWaitable steers a Break into
 * a running Wait, and the mutex tests set a second handle against the waitable's own.
 */
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/NamedMutex.h"
#include "Platform/Process.h"
#include "Platform/Thread.h"
#include "Platform/Waitables.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace
{
    using Platform::Interval;
    using Platform::IBreakingWaitable;
    using testing::HasSubstr;

    // The result comes by value, so its pointer can be moved out. The checks do not stop the test:
    // after a failed factory the caller gets a null pointer, with the failure already recorded.
    std::unique_ptr<IBreakingWaitable> Make(Platform::WaitableResult result)
    {
        EXPECT_EQ(result.error, L"");
        EXPECT_TRUE(result.waitable);
        return std::move(result.waitable);
    }

    // A child that has ended and been reaped: no process has its id any more.
    pid_t EndedProcess()
    {
        const pid_t pid = fork();
        // _exit skips the exit handlers and the stdio flushing that the child inherited from the
        // test process.
        if (pid == 0)
            _exit(0);
        int status = 0;
        // Until it is reaped, an ended child stays a zombie and its id still names a process.
        waitpid(pid, &status, 0);
        return pid;
    }

    TEST(WaitablesTest, PollStepFollowsTheInterval)
    {
        struct Case
        {
            Platform::dword interval;
            Platform::dword step;
        };
        // The table pins three ranges: up to 50 ms the step is 10; up to 3000 it is a third,
        // rounded down (51 / 3 = 17, 100 / 3 = 33); above that, infinity included, it is 300.
        const std::vector<Case> cases = {
            {0, 10},     {50, 10},    {51, 17},    {100, 33},
            {3000, 1000}, {3001, 300}, {5000, 300}, {Interval::c_infinite, 300},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Platform::PollStepMs(Interval(c.interval)), c.step) << c.interval;
    }

    TEST(WaitablesTest, FactoriesReportTheirErrors)
    {
        struct Case
        {
            Platform::WaitableResult result;
            std::wstring error;
        };
        // 1L << 40 does not fit a 32-bit pid_t, and its low 32 bits are zero, so the range has to
        // be checked before any narrowing.
        Case cases[] = {
            {Platform::WaitableProcess(0), L"Invalid PID"},
            {Platform::WaitableProcess(-1), L"Invalid PID"},
            {Platform::WaitableProcess(1L << 40), L"Invalid PID"},
            {Platform::WaitableNamedMutex(""), L"Name must be not empty"},
            {Platform::WaitableThread(nullptr), L"Not implemented"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.result.error, c.error);
            EXPECT_FALSE(c.result.waitable);
        }

        // A well-formed name that nobody created: the factory opens an existing mutex and does not
        // make one.
        const Platform::WaitableResult missing = Platform::WaitableNamedMutex("sonvale_no_such_mutex");
        EXPECT_FALSE(missing.waitable);
        EXPECT_THAT(missing.error, HasSubstr(L"can't open"));
    }

    TEST(WaitablesTest, NoneSupportsBreaking)
    {
        EXPECT_FALSE(Make(Platform::WaitableProcess(getpid()))->BreakIsSupported());
        EXPECT_FALSE(Make(Platform::WaitableParentProcess())->BreakIsSupported());
        EXPECT_FALSE(Make(Platform::WaitableKeyboard())->BreakIsSupported());
    }

    TEST(WaitablesTest, ProcessWaitSeesOnlyTheEnd)
    {
        // Checked before the time: true at once even with a zero interval.
        EXPECT_TRUE(Make(Platform::WaitableProcess(EndedProcess()))->Wait(Interval(0)));

        // The test's own process is sure to be alive for as long as the wait lasts.
        auto alive = Make(Platform::WaitableProcess(getpid()));
        EXPECT_FALSE(alive->Wait(Interval(0)));
        EXPECT_FALSE(alive->Wait(Interval(60)));
    }

    TEST(WaitablesTest, ProcessThatMayNotBeSignalledIsAlive)
    {
        // Signal 0 sends nothing and only tests permission; EPERM proves that process 1 exists but
        // is out of reach. Statuses 2 and 3 mean the set-up failed, 1 that the wait took the
        // refusal for an end.
        EXPECT_EXIT(
            {
                // Root may signal anyone: become nobody.
                if (geteuid() == 0 && setuid(65534) != 0)
                    std::exit(2);
                if (kill(1, 0) == 0 || errno != EPERM)
                    std::exit(3);
                std::exit(Make(Platform::WaitableProcess(1))->Wait(Interval(0)) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }

    // Holds its waiter inside the first check until released, so that a
    // Break lands inside a running Wait. The event never happens.
    class HeldWaitable : public Platform::PollingWaitable
    {
    public:
        bool WaitUntilChecking() { return m_checking.WaitOpen(); }
        void Release() { m_released.Open(); }

    private:
        bool Happened() override
        {
            // The exchange lets just the first check block; later ones, in the same Wait or the
            // next, return false at once.
            if (m_first.exchange(false))
            {
                m_checking.Open();
                m_released.WaitOpen();
            }
            return false;
        }

        std::atomic<bool> m_first{true};
        Gate m_checking;
        Gate m_released;
    };

    // The order matters: the waiter is known to be inside its check, then Break comes, and only
    // then Release. Released earlier, the waiter could go on polling before the Break.
    TEST(WaitablesTest, BreakEndsARunningOrLaterWait)
    {
        HeldWaitable held;
        bool result = true; // read after join
        std::thread waiter([&]() { result = held.Wait(Interval::Infinite()); });
        EXPECT_TRUE(held.WaitUntilChecking());
        held.Break();
        held.Release();
        waiter.join();
        EXPECT_FALSE(result);
        // No second Break is made: the first one stays in force, or this infinite wait would never
        // return.
        EXPECT_FALSE(held.Wait(Interval::Infinite()));

        // The same for a process that never ends.
        auto waitable = Make(Platform::WaitableProcess(getpid()));
        waitable->Break();
        EXPECT_FALSE(waitable->Wait(Interval::Infinite()));
    }

    TEST(WaitablesTest, ParentWaitEndsWhenTheParentEnds)
    {
        EXPECT_FALSE(Make(Platform::WaitableParentProcess())->Wait(Interval(0)));

        // In a child of its own: the grandchild reports through a pipe after
        // its parent (the middle process) has ended.
        EXPECT_EXIT(
            {
                int ready[2];
                int report[2];
                if (pipe(ready) != 0 || pipe(report) != 0)
                    std::exit(2);
                const pid_t middle = fork();
                if (middle == 0)
                {
                    if (fork() == 0)
                    {
                        // The waitable is made before the mark is sent, while the middle process
                        // still blocks on its read. Made later, it could find a new parent in
                        // place of the one that ended.
                        auto waitable = Platform::WaitableParentProcess().waitable;
                        const char mark = 'r';
                        if (write(ready[1], &mark, 1) != 1)
                            _exit(2);
                        // A null waitable and a wait that runs out after 10 seconds both report
                        // 'f'.
                        const char result = (waitable && waitable->Wait(Interval(10000))) ? 't' : 'f';
                        _exit(write(report[1], &result, 1) == 1 ? 0 : 2);
                    }
                    char mark = 0;
                    _exit(read(ready[0], &mark, 1) == 1 ? 0 : 2);
                }
                int status = 0;
                waitpid(middle, &status, 0);
                close(report[1]);
                char result = 0;
                std::exit((read(report[0], &result, 1) == 1 && result == 't') ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    // Both pipe ends stay open in the child, so the empty pipe shows no end of file that could
    // pass for a key. Statuses 3, 4 and 5 tell which of the three waits answered wrongly.
    TEST(WaitablesTest, KeyboardWaitEndsOnAWaitingKey)
    {
        // In a child: standard input becomes a pipe.
        EXPECT_EXIT(
            {
                int keys[2];
                if (pipe(keys) != 0 || dup2(keys[0], STDIN_FILENO) < 0)
                    std::exit(2);
                auto waitable = Make(Platform::WaitableKeyboard());
                if (waitable->Wait(Interval(0)))
                    std::exit(3);
                if (write(keys[1], "k", 1) != 1)
                    std::exit(2);
                if (!waitable->Wait(Interval(0)))
                    std::exit(4);
                // The key was taken.
                std::exit(waitable->Wait(Interval(0)) ? 5 : 0);
            },
            testing::ExitedWithCode(0), "");
    }

    class WaitNamedMutexTest : public testing::Test
    {
    protected:
        // The holder, the creator, removes the name when it goes.
        WaitNamedMutexTest()
            : m_name("sonvale_wnm_" + std::to_string(getpid())), m_holder(m_name, Platform::NamedMutexCreate)
        {
        }

        // Declared before m_holder, which is constructed from it; the process id keeps parallel
        // runs apart.
        const std::string m_name;
        Platform::NamedMutexEx m_holder;
    };

    // Both handles are used on one thread and still shut each other out, so the mutex belongs to a
    // handle and not to a thread.
    TEST_F(WaitNamedMutexTest, WaitTakesTheMutexWithinItsIntervalAndBreakReleasesIt)
    {
        auto waitable = Make(Platform::WaitableNamedMutex(m_name));
        ASSERT_TRUE(m_holder.lock());
        EXPECT_FALSE(waitable->Wait(Interval(50)));
        ASSERT_TRUE(m_holder.unlock());

        EXPECT_TRUE(waitable->Wait(Interval(5000)));
        EXPECT_FALSE(m_holder.lock(Interval(0)));
        waitable->Break();
        ASSERT_TRUE(m_holder.lock(Interval(0)));
        ASSERT_TRUE(m_holder.unlock());

        // Destruction releases a held mutex too.
        EXPECT_TRUE(waitable->Wait(Interval(0)));
        waitable.reset();
        EXPECT_TRUE(m_holder.lock(Interval(0)));
        EXPECT_TRUE(m_holder.unlock());
    }

    // A release too many would leave the mutex free while m_holder has it. It is tried before any
    // Wait, after a failed Wait and by destruction; the third handle would then get the lock.
    TEST_F(WaitNamedMutexTest, BreakWithoutHoldingReleasesNothing)
    {
        auto waitable = Make(Platform::WaitableNamedMutex(m_name));
        waitable->Break();
        ASSERT_TRUE(m_holder.lock());
        EXPECT_FALSE(waitable->Wait(Interval(0)));
        waitable->Break();
        waitable.reset();

        Platform::NamedMutexEx third(m_name, Platform::NamedMutexOpen);
        EXPECT_FALSE(third.lock(Interval(0)));
        EXPECT_TRUE(m_holder.unlock());
    }

    // The waitable is made on the child's main thread and waited on from another; that Wait has to
    // end the whole process by SIGTERM, so the join is not expected to return.
    TEST(WaitNamedMutexDeathTest, UseOffTheCreatingThreadIsFatal)
    {
        EXPECT_EXIT(
            {
                const std::string name = "sonvale_wnm_death_" + std::to_string(getpid());
                // Never destroyed: the child dies; the name goes at once.
                new Platform::NamedMutexEx(name, Platform::NamedMutexCreate);
                auto waitable = Platform::WaitableNamedMutex(name).waitable;
                sem_unlink(("/" + name).c_str());
                std::thread other([&waitable]() { waitable->Wait(Interval(0)); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
    }
}
