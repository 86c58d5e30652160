/*
 * Exercises threads built on Platform::Thread through a small subclass that runs any function as
 * its body, so a test can look from inside the thread as well as from outside. What a body writes
 * into a test's locals is read once the wait for that body has succeeded, and gates hold a body
 * where a test needs it still running. Names are built from the creator's registered name, so
 * tests that check "/main" first register their own thread. The later tests wait by thread id and
 * measure sleeps and the clock against std::chrono.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/Thread.h"
#include "Support/BlockingCall.h"
#include "Utils/Threads/ThreadNames.h"

namespace
{
    // Runs a function as its body; waits for it before its members go.
    class FnThread : public Platform::Thread
    {
    public:
        explicit FnThread(const std::string& name, std::function<void()> fn, unsigned int stackSize = 0)
            : Platform::Thread(name, stackSize), m_fn(std::move(fn))
        {
        }

        ~FnThread() override
        {
            // Must happen here and not in the base's destructor: by then m_fn is destroyed and
            // run() no longer resolves to this class, while the body may still be using both.
            Wait();
        }

    protected:
        void run() override
        {
            m_fn();
        }

    private:
        std::function<void()> m_fn;
    };

    // A flag another thread waits for; std primitives so ThreadSanitizer sees them.
    class Gate
    {
    public:
        void Open()
        {
            // Release pairs with the acquire in WaitOpen, so whatever was written before Open is
            // visible to the thread that gets past the wait.
            m_open.store(true, std::memory_order_release);
        }

        void WaitOpen() const
        {
            while (!m_open.load(std::memory_order_acquire))
                std::this_thread::yield();
        }

    private:
        std::atomic<bool> m_open{false}; // release by Open, acquire by WaitOpen
    };

    // The tests' own thread creates the process-wide registry first and so is "main".
    std::string OwnName()
    {
        return Platform::Thread::GetCurrentThreadName();
    }

    TEST(ThreadTest, BodyRunsUnderItsFullNameOnlyWhileRunning)
    {
        // Has to come before the thread object is built, because the name suffix is fixed at
        // construction.
        ASSERT_EQ(OwnName(), "main");
        std::string nameInBody;
        Platform::ThreadID idInBody = nullptr;
        Platform::ThreadID getIdInBody = nullptr;
        // The lambda needs the thread's address before the object exists, so it captures this
        // pointer by reference. It is filled in before Start, hence before the body can read it.
        FnThread* self = nullptr;
        FnThread thread("Worker", [&]() {
            nameInBody = Platform::Thread::GetCurrentThreadName();
            idInBody = Platform::GetCurrentThreadID();
            getIdInBody = self->getID();
        });
        self = &thread;
        EXPECT_EQ(thread.Name(), "Worker/main");

        thread.Start(Platform::Thread::NormalPriority);
        ASSERT_TRUE(thread.Wait(10000));
        EXPECT_EQ(nameInBody, "Worker/main");
        EXPECT_EQ(getIdInBody, idInBody);
        EXPECT_EQ(thread.getID(), idInBody);
        EXPECT_NE(idInBody, Platform::GetCurrentThreadID());
        // The registry entry goes with the end of the body, although the object still lives and
        // keeps its own name and id.
        EXPECT_EQ(Utils::ThreadNames::Instance().ThreadName(idInBody), "");
    }

    // The calling thread's name as the OS shows it.
    std::string OwnOsName()
    {
        // The kernel lists each thread of the process under its thread id; comm holds at most 15
        // bytes of name.
        std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

    std::string Repeated(const std::string& part, int count)
    {
        std::string res;
        for (int i = 0; i < count; ++i)
            res += part;
        return res;
    }

    // The cut counts bytes, not characters. "HostEchoServer" has 14, so just the slash of "/main"
    // still fits. "a" and seven two-byte umlauts make exactly 15; "ab" and seven would make 16, so
    // the seventh umlaut goes whole and 14 bytes remain.
    TEST(ThreadTest, OsThreadCarriesTheFullNameCutToFifteenBytes)
    {
        ASSERT_EQ(OwnName(), "main");
        const std::string umlaut = "\xC3\x84"; // two bytes in UTF-8
        const struct
        {
            std::string name;
            std::string osName;
        } cases[] = {
            {"Worker", "Worker/main"},
            {"HostEchoServer", "HostEchoServer/"},
            {"EchoServerThread", "EchoServerThrea"},
            {"a" + Repeated(umlaut, 7), "a" + Repeated(umlaut, 7)},
            // A character that would not fit whole is left out.
            {"ab" + Repeated(umlaut, 7), "ab" + Repeated(umlaut, 6)},
        };
        for (const auto& c : cases)
        {
            std::string osName;
            // Declared after osName and so destroyed before it: the body cannot outlive the string
            // it writes to.
            FnThread thread(c.name, [&osName]() { osName = OwnOsName(); });
            thread.Start();
            ASSERT_TRUE(thread.Wait(10000)) << c.name;
            EXPECT_EQ(osName, c.osName) << c.name;
        }
    }

    TEST(ThreadTest, NameCarriesTheCreatorsRegisteredName)
    {
        ASSERT_EQ(OwnName(), "main");
        std::string innerName;
        FnThread outer("Outer", [&innerName]() {
            // Never started: the name is complete once the object is built, and takes "Outer/main"
            // from the thread that builds it.
            FnThread inner("Inner", []() {});
            innerName = inner.Name();
        });
        outer.Start();
        ASSERT_TRUE(outer.Wait(10000));
        EXPECT_EQ(innerName, "Inner/Outer/main");

        // A thread that is not a Platform::Thread has no registered name.
        std::string fromUnregistered;
        std::thread([&fromUnregistered]() { fromUnregistered = Platform::Thread::MakeThreadName("Worker"); }).join();
        // The creator's part is empty, but the separator stays.
        EXPECT_EQ(fromUnregistered, "Worker/");
    }

    TEST(ThreadTest, ManyThreadsRegisterAndReportConcurrently)
    {
        ASSERT_EQ(OwnName(), "main");
        // Keeps the bodies back until all eight threads are started, so that their registry calls
        // overlap with each other and with the loop below.
        Gate go;
        std::vector<std::unique_ptr<FnThread>> threads;
        std::atomic<int> rightNames{0}; // relaxed: read after the threads were waited for
        for (int i = 0; i < 8; ++i)
        {
            const std::string name = "W" + std::to_string(i);
            // The name is captured by value, because the loop's variable is gone before the body
            // gets to read it.
            threads.push_back(std::make_unique<FnThread>(name, [&go, &rightNames, name]() {
                go.WaitOpen();
                if (Platform::Thread::GetCurrentThreadName() == name + "/main")
                    rightNames.fetch_add(1, std::memory_order_relaxed);
                // The text is not checked; the call is there to read the whole registry while
                // other threads enter and leave it.
                Utils::ThreadNames::Instance().Info(true);
            }));
            threads.back()->Start();
        }
        go.Open();
        for (int i = 0; i < 50; ++i)
            Utils::ThreadNames::Instance().OwnInfo();
        for (auto& t : threads)
            ASSERT_TRUE(t->Wait(10000));
        EXPECT_EQ(rightNames.load(std::memory_order_relaxed), 8);
        // Just "main" is left: each of the eight entries was removed when its body ended.
        EXPECT_EQ(Utils::ThreadNames::Instance().GetThreadsCount(), 1);
    }

    TEST(ThreadTest, IsRunningFollowsTheBody)
    {
        Gate release;
        FnThread thread("Blocked", [&release]() { release.WaitOpen(); });
        EXPECT_FALSE(thread.IsRunning());
        thread.Start();
        // Must hold as soon as Start returns, even if the body has not had its turn on a processor
        // yet.
        EXPECT_TRUE(thread.IsRunning());
        thread.SetPriority(Platform::Thread::LowPriority);
        // A wait that runs out reports false and leaves the thread running. The checks up to here
        // are EXPECT, since returning before the gate opens would leave the destructor waiting for
        // ever.
        EXPECT_FALSE(thread.Wait(20));
        release.Open();
        ASSERT_TRUE(thread.Wait(10000));
        EXPECT_FALSE(thread.IsRunning());
    }

    // Asks for the attributes of the calling thread as it really runs. Gives 0 if they cannot be
    // read, which then fails the comparison with the expected size.
    std::size_t RunningStackSize()
    {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        return size;
    }

    TEST(ThreadTest, StackSizeIsPassedOnAndZeroKeepsTheDefault)
    {
        std::size_t defaultSize = 0;
        {
            pthread_attr_t attr;
            // The process-wide default that pthread_create applies when no size is set, read at
            // run time because it depends on the system's limits.
            ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
            pthread_attr_getstacksize(&attr, &defaultSize);
            pthread_attr_destroy(&attr);
        }
        // Above the sanitizers' minimum stack, and under a quarter of the default
        // so that glibc cannot hand out a cached default-sized stack instead.
        const unsigned int requested = 1536 * 1024;
        // Were the two equal, the last check could not tell a size passed on from one ignored.
        ASSERT_NE(defaultSize, requested);

        std::size_t withDefault = 0;
        std::size_t withRequested = 0;
        FnThread a("DefaultStack", [&withDefault]() { withDefault = RunningStackSize(); });
        FnThread b("OwnStack", [&withRequested]() { withRequested = RunningStackSize(); }, requested);
        a.Start();
        b.Start();
        ASSERT_TRUE(a.Wait(10000));
        ASSERT_TRUE(b.Wait(10000));
        EXPECT_EQ(withDefault, defaultSize);
        EXPECT_EQ(withRequested, requested);
    }

    // ThreadID is a pointer type, so the numbers are cast to it. The largest case, 2^64 - 1, shows
    // that the value is neither cut to 32 bits nor printed as negative, and it presumes 64-bit
    // pointers.
    TEST(ThreadTest, IdTextIsPlainDecimal)
    {
        const struct
        {
            std::uintptr_t id;
            const char* text;
        } cases[] = {
            {0, "0"},
            {7, "7"},
            {140245, "140245"},
            {std::numeric_limits<std::uintptr_t>::max(), "18446744073709551615"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Platform::Thread::ThreadIdToStr(reinterpret_cast<Platform::ThreadID>(c.id)), c.text) << c.id;
    }

    TEST(ThreadDeathTest, GetIdBeforeTheBodyStartedIsFatal)
    {
        FnThread thread("NotStarted", []() {});
        // The statement runs in a child process, which must die of SIGTERM with the failed
        // condition in its error output. The id is set once the body runs, so asking earlier is an
        // error and not a null result.
        EXPECT_EXIT(thread.getID(), testing::KilledBySignal(SIGTERM), "m_id != 0");
    }

    TEST(ThreadDeathTest, ExceptionEscapingRunEndsTheProcessNamingTheThread)
    {
        const auto throwEss = []() { ESS_THROW(ESS::Exception, L"ess failure"); };
        const auto throwStd = []() { throw std::runtime_error("std failure"); };
        const std::string prefix = "Halt on unexpected exception at location Platform::Thread\n";
        // The thread is made inside the statement so that it belongs to the child process; a fork
        // copies only the calling thread. The message must name both the place and the exception's
        // type and text.
        EXPECT_EXIT(
            {
                FnThread thread("Thrower", throwEss);
                thread.Start();
                thread.Wait();
            },
            testing::KilledBySignal(SIGTERM), prefix + "Exception type 'ESS::Exception' info '.*ess failure");
        EXPECT_EXIT(
            {
                FnThread thread("Thrower", throwStd);
                thread.Start();
                thread.Wait();
            },
            testing::KilledBySignal(SIGTERM), prefix + "Exception type '.*runtime_error' info 'std failure'");
    }

    // WaitThread answers 0 when the body has ended, 1 when it cannot wait for that id and 2 when
    // the limit ran out. A thread waiting for itself would never finish, and a plain std::thread
    // is not known to it.
    TEST(WaitThreadTest, WaitIsImpossibleForOwnOrUnknownId)
    {
        EXPECT_EQ(Platform::WaitThread(Platform::GetCurrentThreadID(), 1000), 1);
        Platform::ThreadID foreignId = nullptr;
        std::thread([&foreignId]() { foreignId = Platform::GetCurrentThreadID(); }).join();
        EXPECT_EQ(Platform::WaitThread(foreignId, 1000), 1);
    }

    TEST(WaitThreadTest, ReportsTheEndOfABodyWithinTheLimit)
    {
        Gate started;
        Gate release;
        FnThread thread("ShortLived", [&started, &release]() {
            started.Open();
            release.WaitOpen();
        });
        thread.Start();
        // After this the body has begun, which getID requires.
        started.WaitOpen();
        // The body ends only once WaitThread waits for it.
        int result = -1;
        // The wait needs a thread of its own, as this one has to see it block and then open the
        // gate. The result is read after Join.
        TestSupport::BlockingCall waiting([&]() { result = Platform::WaitThread(thread.getID(), 20000); });
        EXPECT_TRUE(waiting.Blocks());
        release.Open();
        waiting.Join();
        EXPECT_EQ(result, 0);
        // Ended bodies stay known while their object lives.
        EXPECT_EQ(Platform::WaitThread(thread.getID(), 1000), 0);
    }

    TEST(WaitThreadTest, TimesOutOnARunningBodyAfterTheFullLimit)
    {
        Gate started;
        Gate release;
        FnThread thread("LongLived", [&started, &release]() {
            started.Open();
            release.WaitOpen();
        });
        thread.Start();
        started.WaitOpen();
        // In milliseconds. A wait that counted whole seconds would give up after 0 s for 30 and
        // after 1 s for 1999, both too early.
        for (std::uint32_t limit : {30u, 1999u})
        {
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(Platform::WaitThread(thread.getID(), limit), 2) << limit;
            EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(limit)) << limit;
        }
        // Without this the destructor of the thread object would wait for ever.
        release.Open();
    }

    TEST(WaitThreadTest, ForgetsABodyWhenItsThreadObjectIsGone)
    {
        Platform::ThreadID id = nullptr;
        {
            FnThread thread("Gone", []() {});
            thread.Start();
            ASSERT_TRUE(thread.Wait(10000));
            id = thread.getID();
        }
        // The body had ended in the same way as in the tests that get 0; what differs is that the
        // object is destroyed, so its id is unknown again.
        EXPECT_EQ(Platform::WaitThread(id, 1000), 1);
    }

    // Only lower bounds are checked, since the scheduler may prolong a sleep by any amount.
    // ThreadSleep takes milliseconds, so 1100 must last 1,100,000 microseconds.
    TEST(ThreadServicesTest, SleepsLastAtLeastTheirTime)
    {
        using std::chrono::microseconds;
        const struct
        {
            const char* what;
            std::function<void()> sleep;
            microseconds atLeast;
        } cases[] = {
            // Over a second: the seconds part must be split off the microseconds.
            {"ThreadSleep", []() { Platform::ThreadSleep(1100); }, microseconds(1100000)},
            {"ThreadWaitUS", []() { Platform::ThreadWaitUS(1050000); }, microseconds(1050000)},
            {"ThreadMinimalSleep", []() { Platform::ThreadMinimalSleep(); }, microseconds(1000)},
        };
        for (const auto& c : cases)
        {
            const auto begin = std::chrono::steady_clock::now();
            c.sleep();
            EXPECT_GE(std::chrono::steady_clock::now() - begin, c.atLeast) << c.what;
        }
    }

    // A handler that does nothing is still needed: SIG_IGN would drop the signal without ending
    // the sleep, and the default action would end the process.
    void IgnoreSignal(int)
    {
    }

    // A sleep longer than a signed 32-bit microsecond count must still sleep
    // (until a signal ends it early) instead of failing at once.
    TEST(ThreadServicesTest, LongSleepLastsUntilASignalEndsIt)
    {
        struct sigaction action = {};
        struct sigaction previous = {};
        action.sa_handler = &IgnoreSignal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

        const pthread_t sleeper = pthread_self();
        // The kernel's id of the same thread, needed to look up which system call it sleeps in;
        // pthread_kill takes the pthread_t instead.
        const pid_t sleeperTid = TestSupport::CurrentTid();
        std::atomic<bool> woken{false}; // release by the sleeper, acquire by the signaller
        bool sawItSleep = false;        // the signaller's until the join
        std::thread signaller([&]() {
            // A sleep that fails at once never gets into the kernel's wait.
            sawItSleep = TestSupport::WaitUntilSleepsIn(sleeperTid, {SYS_select, SYS_pselect6},
                                                        [&]() { return woken.load(std::memory_order_acquire); });
            // Again and again, in case one came just before the wait.
            while (!woken.load(std::memory_order_acquire))
            {
                pthread_kill(sleeper, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        // 3,000,000 ms are 3,000,000,000 microseconds, above the signed 32-bit limit of
        // 2,147,483,647. Undisturbed it would sleep for 50 minutes.
        Platform::ThreadSleep(3000000);
        // Ends the signaller's loop; the join would hang without it. The old handler comes back
        // only after the join, as a late SIGUSR1 would otherwise meet the previous action.
        woken.store(true, std::memory_order_release);
        signaller.join();
        sigaction(SIGUSR1, &previous, nullptr);

        EXPECT_TRUE(sawItSleep);
    }

    TEST(ThreadServicesTest, ThreadTimesAreWallClockMicroseconds)
    {
        const auto toUs = [](std::chrono::system_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
        };
        // The value is taken between two readings of the system clock and must lie within them,
        // which fixes its unit and its epoch without any tolerance.
        const std::int64_t before = toUs(std::chrono::system_clock::now());
        const std::int64_t value = Platform::GetCurrentThreadTimesMcs();
        const std::int64_t after = toUs(std::chrono::system_clock::now());
        EXPECT_GE(value, before);
        EXPECT_LE(value, after);
    }
}
