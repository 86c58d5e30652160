/*
 * Tests how raising an ESS exception runs through the registered hooks before the exception
 * leaves. The fixture registers two hooks that write to one shared log, so the order of the
 * entries shows which hooks ran and whether the stack was already filled in. A hook can steer the
 * raise by throwing: BreakHookChain ends the walk, HookRethrow replaces the exception, and a plain
 * std exception ends the process with SIGTERM. The fatal cases run in death-test children, so what
 * they register does not reach the parent process.
 */
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Raise.h"
#include "Support/FatalText.h"

namespace
{
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    class ConfigError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class InitError : public ESS::BaseExceptionT<int>
    {
    public:
        using ESS::BaseExceptionT<int>::BaseExceptionT;
    };

    // Records what it sees and optionally throws something.
    class RecordingHook : public ESS::ExceptionHook
    {
    public:
        RecordingHook(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
        // Runs after the log entry is written, so a hook that throws from here still shows up in
        // the log. When empty, the hook only records.
        std::function<void()> action;

        void Hook(const ESS::BaseException* e) override
        {
            m_log.push_back(m_name + ":" + (e->Stack().empty() ? "nostack" : "stack"));
            if (action)
                action();
        }

    private:
        std::vector<std::string>& m_log;
        std::string m_name;
    };

    // Registers the hooks for the test's lifetime.
    class RaiseTest : public testing::Test
    {
    protected:
        // Declared before the hooks, which keep a reference to it, so it is built before them and
        // destroyed after them.
        std::vector<std::string> log;
        RecordingHook first{log, "first"};
        RecordingHook second{log, "second"};

        void SetUp() override
        {
            ESS::RegisterHook(&first);
            ESS::RegisterHook(&second);
        }
        void TearDown() override
        {
            // Hooks are registered by address, so both must leave the list before the fixture that
            // owns them is destroyed.
            ESS::UnregisterHook(&second);
            ESS::UnregisterHook(&first);
        }
    };

    TEST_F(RaiseTest, HooksSeeExceptionWithStackInOrderThenItIsThrownAsItsType)
    {
        try
        {
            ESS_THROW(ConfigError, L"bad key");
        }
        catch (const ConfigError& e)
        {
            EXPECT_EQ(e.Message(), L"bad key");
            EXPECT_THAT(e.Stack(), testing::StartsWith("0 "));
            EXPECT_THAT(e.Location(), HasSubstr("RaiseTest.cpp:"));
        }
        EXPECT_THAT(log, ElementsAre("first:stack", "second:stack"));
    }

    TEST_F(RaiseTest, PayloadAndValueForms)
    {
        try
        {
            ESS_THROW_PAYLOAD(ConfigError, L"p", boost::any(42));
        }
        catch (const ConfigError& e)
        {
            EXPECT_EQ(boost::any_cast<int>(e.Payload()), 42);
        }
        try
        {
            ESS::DoExceptionEx<InitError>(L"v", ESS_LOCATION, 7);
        }
        catch (const InitError& e)
        {
            EXPECT_EQ(e.Value(), 7);
        }
        try
        {
            ESS::RaiseException(ConfigError(L"built", ESS_LOCATION));
        }
        catch (const ConfigError& e)
        {
            EXPECT_EQ(e.Message(), L"built");
            EXPECT_FALSE(e.Stack().empty());
        }
        // Three raises, each seen by both hooks, give 3 * 2 = 6 entries: all three forms run the
        // hook chain.
        EXPECT_EQ(log.size(), 6u);
    }

    TEST_F(RaiseTest, BreakHookChainSkipsLaterHooksAndExceptionStillLeaves)
    {
        // ESS_THROW inside the hook walks the chain again and calls this action a second time;
        // without the flag it would raise again at each level. Entry 1 is the outer walk, entries
        // 2 and 3 are the nested one, in which the action returns at once and "second" gets its
        // turn.
        bool inner = false;
        first.action = [&] {
            if (inner)
                return;
            inner = true;
            ESS_THROW(ESS::BreakHookChain, L"stop");
        };
        EXPECT_THROW(ESS_THROW(ConfigError, L"x"), ConfigError);
        // The middle two entries are the BreakHookChain's own raise re-entering the chain;
        // the outer walk stops after "first".
        EXPECT_THAT(log, ElementsAre("first:stack", "first:stack", "second:stack"));
    }

    TEST_F(RaiseTest, HookRethrowLeavesInPlaceOfTheException)
    {
        // The same one-shot flag lets the nested raise pass this hook, so that HookRethrow itself
        // can get out.
        bool inner = false;
        first.action = [&] {
            if (inner)
                return;
            inner = true;
            ESS_THROW(ESS::HookRethrow, L"instead");
        };
        try
        {
            ESS_THROW(ConfigError, L"x");
            FAIL();
        }
        catch (const ConfigError&)
        {
            FAIL() << "the original exception must not leave";
        }
        catch (const ESS::HookRethrow& e)
        {
            EXPECT_EQ(e.Message(), L"instead");
        }
    }

    TEST_F(RaiseTest, PlainExceptionInHookIsFatal)
    {
        first.action = [] { throw std::runtime_error("hook broke"); };
        EXPECT_EXIT(ESS_THROW(ConfigError, L"x"), KilledBySignal(SIGTERM),
                    HasSubstr("Exception in exception hook, aborted\nhook broke"));
    }

    TEST_F(RaiseTest, HookThatAlwaysThrowsEndsProcessWithoutEndlessRecursion)
    {
        int calls = 0;
        // No flag here: the action throws on each call, and the process must still reach the fatal
        // text instead of nesting hook calls.
        first.action = [&] {
            ++calls;
            throw std::runtime_error("always");
        };
        EXPECT_EXIT(ESS_THROW(ConfigError, L"x"), KilledBySignal(SIGTERM),
                    HasSubstr("Exception in exception hook, aborted\nalways"));
    }

    // The suite name ends in DeathTest, so googletest runs it ahead of the RaiseTest suite, before
    // that fixture has registered a hook in this process. The first check needs this, as it
    // expects the hook list to be missing.
    TEST(HookRegistrationDeathTest, MisuseIsFatal)
    {
        static RecordingHook* const pHook = [] {
            static std::vector<std::string> log;
            return new RecordingHook(log, "h");
        }();
        EXPECT_EXIT(ESS::UnregisterHook(pHook), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("pHooksList")));
        EXPECT_EXIT(ESS::RegisterHook(nullptr), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("pHook")));
        EXPECT_EXIT(
            {
                ESS::RegisterHook(pHook);
                ESS::RegisterHook(pHook);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("p == m_list.end()")));
        // Registering pHook first makes the list exist, so the failure comes from the lookup of
        // the other hook and not from a missing list.
        EXPECT_EXIT(
            {
                static std::vector<std::string> log;
                RecordingHook other(log, "o");
                ESS::RegisterHook(pHook);
                ESS::UnregisterHook(&other);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("p != m_list.end()")));
        EXPECT_EXIT(ESS::ProcessHook(nullptr), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("pE")));
    }
}
