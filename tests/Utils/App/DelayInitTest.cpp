/*
 * Exercises a registry of start-up callbacks: functions are stored with an integer priority,
 * called in ascending order by a single DoInit, then released. The fixture's callbacks append
 * their names to a log, so the log tells which ones ran and in what order. Conditions that end the
 * process are observed in a child killed by SIGTERM. The process-wide registry is also run in a
 * child, because a registry accepts one completed run.
 */
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/App/DelayInit.h"
#include "Support/FatalText.h"

namespace
{
    using Log = std::vector<std::string>;
    using testing::ElementsAre;
    using testing::UnorderedElementsAre;

    class DelayInitHostTest : public testing::Test
    {
    protected:
        void Register(const std::string& entry, int priority)
        {
            // entry is captured by value because callers pass literals, whose temporary
            // std::string is gone once Register returns. The closure also holds the fixture
            // pointer, so it may run only while the fixture lives.
            m_host.Register([this, entry]() { m_log.push_back(entry); }, priority);
        }

        Utils::DelayInitHost m_host;
        Log m_log;
    };

    TEST_F(DelayInitHostTest, RunsLowestPriorityFirst)
    {
        Register("p0", 0);
        Register("p-10", -10);
        Register("p-20", -20);
        Register("p5", 5);
        Register("p-15", -15);
        EXPECT_TRUE(m_log.empty());

        m_host.DoInit();
        EXPECT_THAT(m_log, ElementsAre("p-20", "p-15", "p-10", "p0", "p5"));
    }

    TEST_F(DelayInitHostTest, EqualPrioritiesAllRun)
    {
        Register("a", 0);
        Register("b", 0);
        Register("first", -1);
        Register("c", 0);

        m_host.DoInit();
        ASSERT_EQ(m_log.size(), 4u);
        EXPECT_EQ(m_log.front(), "first");
        // Order among equal priorities is left open: just the front entry is fixed, and the other
        // three are compared as a set.
        EXPECT_THAT(Log(m_log.begin() + 1, m_log.end()), UnorderedElementsAre("a", "b", "c"));
    }

    TEST_F(DelayInitHostTest, RegistrationAfterRunNeverRuns)
    {
        Register("before", 0);
        m_host.DoInit();
        // Priority -100 would sort ahead of "before", yet a low value does not bring a late
        // function into a finished run.
        Register("after", -100);
        EXPECT_THAT(m_log, ElementsAre("before"));
    }

    TEST_F(DelayInitHostTest, RunReleasesStoredFunctions)
    {
        auto captured = std::make_shared<int>(0);
        m_host.Register([captured]() { ++*captured; }, 0);
        // One reference is the local pointer, the other sits in the host's stored closure. A count
        // of 1 after the run shows that the closure was destroyed.
        EXPECT_EQ(captured.use_count(), 2);

        m_host.DoInit();
        EXPECT_EQ(*captured, 1);
        EXPECT_EQ(captured.use_count(), 1);
    }

    TEST_F(DelayInitHostTest, ExceptionEndsRunAndLeavesItUndone)
    {
        Register("ran", -1);
        m_host.Register([]() { throw std::runtime_error("callback failed"); }, 0);
        Register("not reached", 1);

        EXPECT_THROW(m_host.DoInit(), std::runtime_error);
        EXPECT_THAT(m_log, ElementsAre("ran"));
        // The run mark stayed unset: another run is not the fatal second run.
        EXPECT_THROW(m_host.DoInit(), std::runtime_error);
    }

    TEST(DelayInitHostDeathTest, SecondRunIsFatalEvenWhenEmpty)
    {
        Utils::DelayInitHost host;
        host.DoInit();
        // The first DoInit had nothing to call and still counts as the one run.
        EXPECT_EXIT(host.DoInit(), testing::KilledBySignal(SIGTERM), FatalMessage("!m_initDone"));
    }

    TEST(DelayInitHostDeathTest, EmptyFunctionIsFatal)
    {
        Utils::DelayInitHost host;
        EXPECT_EXIT(host.Register(boost::function<void()>(), 0), testing::KilledBySignal(SIGTERM),
                    FatalMessage("f"));
    }

    // Registered with the process registry while the test binary loads, the
    // way the library's own globals are.
    int g_constructed = 0;

    struct Created
    {
        Created() : value(42) { ++g_constructed; }
        int value;
    };

    Created* g_pCreated = nullptr;
    // Constructing this global only registers the creation; the object appears during the
    // registry's run, so g_pCreated is still null when the test begins.
    Utils::DelayInit g_createdInit(g_pCreated, 0);

    // Exit code 1 means the object existed before the run, 2 that the run did not create exactly
    // one with value 42.
    TEST(DelayInitDeathTest, ProcessRunCreatesTheObject)
    {
        // The process registry runs once per process: run it in a child.
        EXPECT_EXIT(
            {
                if (g_pCreated != nullptr || g_constructed != 0)
                    std::_Exit(1);
                Utils::DelayInitHost::Inst().DoInit();
                if (g_pCreated == nullptr || g_pCreated->value != 42 || g_constructed != 1)
                    std::_Exit(2);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}
