#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "Platform/PlatformTime.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/TimerTestSupport.h"

// Two delayed calls with the same delay: the timer list puts a new timer
// before those with an equal remaining wait, so timers started in the same
// millisecond fire newest first; started a millisecond or more apart, they
// fire in request order.

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    const int c_delayMs = 20;
    // Attempts to get both starts into one millisecond go on this long: a
    // loaded machine may spread many of them over two. Only a hang ends here.
    const auto c_attemptsFor = std::chrono::seconds(20);

    class Host : public MsgObject
    {
    public:
        explicit Host(MsgThread& t) : MsgObject(t, OwnedByCreator) {}
    };

    class DelayedCallOrderTest : public testing::Test
    {
    protected:
        DelayedCallOrderTest() : m_thread(NewThread("T"))
        {
            RunOn(*m_thread, [this]() { m_host.reset(new Host(*m_thread)); });
        }
        ~DelayedCallOrderTest() override
        {
            RunOn(*m_thread, [this]() { m_host.reset(); });
        }

        void Note(std::string name)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ran.push_back(name);
        }
        std::vector<std::string> Ran()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_ran;
        }
        void ClearRan()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ran.clear();
        }
        boost::function<void()> NoteFn(const std::string& name)
        {
            return boost::bind(&DelayedCallOrderTest::Note, this, name);
        }

        // On the thread; the timer starts now or in a message queued now.
        void Request(bool threadFn, const std::string& name)
        {
            if (threadFn)
                MsgThreadFnDelayed(*m_thread, NoteFn(name), c_delayMs);
            else
                m_host->RunDelayed(NoteFn(name), c_delayMs, false);
        }

        // The tick of a message queued behind everything requested so far.
        Platform::dword TickAfterQueued()
        {
            std::atomic<Platform::dword> tick{0};
            std::atomic<bool> done{false}; // release by the thread, acquire here
            RunOn(*m_thread, [&]() {
                MsgThreadFn(*m_thread, [&]() {
                    tick.store(Platform::GetSystemTickCount(), std::memory_order_relaxed);
                    done.store(true, std::memory_order_release);
                });
            });
            EXPECT_TRUE(WaitFor([&]() { return done.load(std::memory_order_acquire); }));
            return tick.load(std::memory_order_relaxed);
        }

        std::unique_ptr<MsgThread> m_thread;
        std::unique_ptr<Host> m_host; // the thread only

    private:
        std::mutex m_mutex;
        std::vector<std::string> m_ran; // guarded by m_mutex
    };

    TEST_F(DelayedCallOrderTest, SameMillisecondRunsNewestFirstOtherwiseInRequestOrder)
    {
        for (bool threadFn : {true, false})
        {
            SCOPED_TRACE(threadFn ? "MsgThreadFnDelayed" : "MsgObject::RunDelayed");

            bool sameMs = false;
            const auto giveUpAt = std::chrono::steady_clock::now() + c_attemptsFor;
            while (!sameMs && std::chrono::steady_clock::now() < giveUpAt)
            {
                Platform::dword before = 0;
                Platform::dword after = 0;
                std::atomic<bool> done{false}; // release by the thread, acquire here
                RunOn(*m_thread, [&]() {
                    before = Platform::GetSystemTickCount();
                    Request(threadFn, "first");
                    Request(threadFn, "second");
                    // Runs after the start messages of MsgThreadFnDelayed.
                    MsgThreadFn(*m_thread, [&]() {
                        after = Platform::GetSystemTickCount();
                        done.store(true, std::memory_order_release);
                    });
                });
                ASSERT_TRUE(WaitFor([&]() { return done.load(std::memory_order_acquire) && Ran().size() == 2; }));
                sameMs = before == after;
                if (sameMs)
                {
                    EXPECT_EQ(Ran(), (std::vector<std::string>{"second", "first"}));
                }
                ClearRan();
            }
            EXPECT_TRUE(sameMs) << "no attempt started both timers within one millisecond";

            RunOn(*m_thread, [&]() { Request(threadFn, "first"); });
            const Platform::dword firstStartedBy = TickAfterQueued();
            RunOn(*m_thread, [&]() {
                while (Platform::GetSystemTickCount() == firstStartedBy)
                {
                }
                Request(threadFn, "second");
            });
            ASSERT_TRUE(WaitFor([&]() { return Ran().size() == 2; }));
            EXPECT_EQ(Ran(), (std::vector<std::string>{"first", "second"}));
            ClearRan();
        }
    }
}
