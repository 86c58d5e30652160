/*
 * Checks which exceptions receive a stack trace while a trace controller is installed, and how the
 * configuration changes that. The controller places itself in the global
 * ESS::g_pExceptionStackTraceHook and leaves it when destroyed, so two cannot exist at once and
 * each test must release its own. Tests of the whole setup run it in a child process, which packs
 * its findings into the bits of its exit code for the parent to compare.
 */
#include "AppUtils/ErrorHandlingSetup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHooks.h"
#include "ESS/Raise.h"
#include "Platform/TypeName.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Support/InstanceCollector.h"

namespace
{
    class PlainError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class NoTraceError : public ESS::Exception, public ESS::INoStackTrace
    {
    public:
        using ESS::Exception::Exception;
    };

    // Carries the marker that suppresses traces on ordinary exceptions, to show that being an
    // assertion outweighs it.
    class NoTraceAssertion : public ESS::Assertion, public ESS::INoStackTrace
    {
    public:
        using ESS::Assertion::Assertion;
    };

    // The trace the raising path attaches to a T raised on this thread.
    template <class T>
    std::string RaisedStack()
    {
        // Goes through the real raising path instead of asking the hook, so it also shows what
        // happens when no hook is installed.
        try
        {
            ESS::DoException<T>(L"raised", ESS_LOCATION);
        }
        catch (const T& e)
        {
            return e.Stack();
        }
        return "not raised";
    }

    bool Traced(const ESS::BaseException& e)
    {
        // Asks the installed hook directly without throwing. A controller must be in place, since
        // the pointer is used unchecked.
        return !ESS::g_pExceptionStackTraceHook->GetStackTrace(e).empty();
    }

    TEST(StackTraceControllerTest, PerThreadControlLeavesOutMarkedExceptionsAndSwitchedOffThreads)
    {
        std::unique_ptr<Utils::IVirtualDestroy> controller = AppUtils::InstallStackTraceControllerForTest();
        ASSERT_NE(nullptr, ESS::g_pExceptionStackTraceHook);
        EXPECT_FALSE(RaisedStack<PlainError>().empty());
        EXPECT_EQ("", RaisedStack<NoTraceError>());
        // Assertions always carry a trace.
        EXPECT_TRUE(Traced(ESS::Assertion(L"a", ESS_LOCATION)));
        EXPECT_TRUE(Traced(NoTraceAssertion(L"a", ESS_LOCATION)));
        {
            // Switches traces off for this thread until the end of the block. An ordinary
            // exception loses its trace, an assertion keeps it.
            ESS::ExceptionStackTraceScopedDisabler off;
            EXPECT_EQ("", RaisedStack<PlainError>());
            EXPECT_TRUE(Traced(ESS::Assertion(L"a", ESS_LOCATION)));
        }
        controller.reset();
        EXPECT_EQ(nullptr, ESS::g_pExceptionStackTraceHook);
        // Without a controller every exception gets a trace again.
        EXPECT_FALSE(RaisedStack<NoTraceError>().empty());
    }

    TEST(StackTraceControllerDeathTest, SecondControllerIsFatal)
    {
        std::unique_ptr<Utils::IVirtualDestroy> controller = AppUtils::InstallStackTraceControllerForTest();
        // The fatal call runs in a child process, so the controller of this process stays
        // installed and can be released afterwards.
        EXPECT_DEATH(AppUtils::InstallStackTraceControllerForTest(),
                     FatalText("ESS::g_pExceptionStackTraceHook == nullptr"));
        // Removed, it can be installed again.
        controller.reset();
        controller = AppUtils::InstallStackTraceControllerForTest();
        // The owner pointer and the hook have different interface types; the cast finds the other
        // interface of the same object, so equality means the new controller is the active one.
        EXPECT_EQ(dynamic_cast<ESS::IExceptionStackTrace*>(controller.get()), ESS::g_pExceptionStackTraceHook);
    }

    TEST(ThreadStackCaptureModeTest, NamesAndValues)
    {
        AppUtils::ThreadStackCaptureMode mode;
        // A mode that was not set starts as the first name in the list.
        EXPECT_EQ("PerThreadControl", mode.ToString());
        EXPECT_THAT(QmMeta::SmartEnumValues(mode), testing::ElementsAre("PerThreadControl", "AlwaysOn", "AlwaysOff"));
        EXPECT_TRUE(mode.FromString("AlwaysOff", false));
        // The number is the position in the list above, counted from zero. Three names give the
        // positions 0 to 2, so 3 is fatal.
        EXPECT_EQ(2, mode.CastToInt());
        EXPECT_DEATH(mode.SetValueIndex(3), FatalText("RawInfo().IsValidIndex(val)"));
    }

    // One configuration per process: each case is set up in a child, whose exit
    // code carries what it saw.
    class SetupErrorHandlingTest : public ::testing::Test
    {
    protected:
        // Each finding has its own bit, so they can be combined freely. All five together make 31,
        // well within the eight bits that an exit status can carry.
        enum Seen
        {
            c_enabled = 1,        // the platform hook says traces are enabled
            c_plainTraced = 2,    // a plain exception gets a trace
            c_markedTraced = 4,   // an INoStackTrace exception gets a trace
            c_loggedOnce = 8,     // the symbol loading time is logged once
            c_reinstalled = 16,   // after the controller goes, a new one applies
        };

        void WriteConfig(const std::string& text) const
        {
            // A death test may start its child by running the test body again from the beginning.
            // Just the owner of the folder writes, so such a child reads the file of the current
            // case instead of replacing it.
            if (!m_scratch.Owner())
                return;
            // An empty text stands for no configuration file, so one left by an earlier case has
            // to go.
            if (text.empty())
                std::filesystem::remove(m_scratch.Path() / "config.ini");
            else
                std::ofstream(m_scratch.Path() / "config.ini", std::ios::binary) << text;
        }

        // Child side.
        [[noreturn]] void RunAndExit() const
        {
            AppUtils::AppConfigParams params;
            params.m_dirPath = m_scratch.Path().string();
            const AppUtils::AppConfig config(params);
            InstanceCollector records;
            std::unique_ptr<Utils::IVirtualDestroy> controller = AppUtils::SetupErrorHandling(config);
            int seen = 0;
            if (Platform::g_pStackTraceHook->StackTraceEnabled())
                seen |= c_enabled;
            if (!RaisedStack<PlainError>().empty())
                seen |= c_plainTraced;
            if (!RaisedStack<NoTraceError>().empty())
                seen |= c_markedTraced;
            // Two times are reported but a single record is expected, the one with 12 ms; the
            // second call must leave no trace in the log.
            Platform::g_pStackTraceHook->StackTraceTime(12, "here");
            Platform::g_pStackTraceHook->StackTraceTime(13, "again");
            if (records.Take("R.Loading") == std::vector<std::string>{"Info: PDB loaded in 12 ms at\nhere"})
                seen |= c_loggedOnce;
            // The first controller has to go before the next is installed, because a second one
            // beside it is fatal. The new one must follow the per-thread rules whatever mode the
            // configuration chose.
            controller.reset();
            controller = AppUtils::InstallStackTraceControllerForTest();
            if (!RaisedStack<PlainError>().empty() && RaisedStack<NoTraceError>().empty())
                seen |= c_reinstalled;
            // Leaves at once without running destructors or exit handlers, so nothing can change
            // the exit code.
            std::_Exit(seen);
        }

        ChildScratchDir m_scratch{"SETUPERRORHANDLING_TEST_DIR", "setuperrorhandling"};
    };

    // Lists just the bits that depend on the configuration; the tests add c_loggedOnce and
    // c_reinstalled, which are expected in every case.
    struct ConfigCase
    {
        const char* config;
        int seen;
    };

    // Each case costs a child process: the cases are split over two tests.
    TEST_F(SetupErrorHandlingTest, TracesStayEnabledUnlessTheRawKeyIsTrue)
    {
        // Without a file the child exits with 1 + 2 + 8 + 16 = 27. AlwaysOn adds the trace of the
        // marked exception, which makes 31.
        const ConfigCase cases[] = {
            {"", c_enabled | c_plainTraced},
            {"DisableStackTraces = 0\r\nThreadStackCaptureMode = AlwaysOn\r\n",
             c_enabled | c_plainTraced | c_markedTraced},
            // Not a boolean; and mode names match exactly, anything else keeps the default.
            {"DisableStackTraces = yes\r\nThreadStackCaptureMode = alwayson\r\n", c_enabled | c_plainTraced},
        };
        for (const ConfigCase& c : cases)
        {
            WriteConfig(c.config);
            EXPECT_EXIT(RunAndExit(), testing::ExitedWithCode(c_loggedOnce | c_reinstalled | c.seen), "") << c.config;
        }
    }

    TEST_F(SetupErrorHandlingTest, TrueRawKeyDisablesTracesWhateverTheMode)
    {
        // The key and the mode act separately. The key clears the enabled bit in both cases, but
        // with the default mode a plain exception is still traced, giving 26; AlwaysOff takes that
        // away as well and leaves 24.
        const ConfigCase cases[] = {
            {"DisableStackTraces = 1\r\nThreadStackCaptureMode = AlwaysOff\r\n", 0},
            {"DisableStackTraces = true\r\n", c_plainTraced},
        };
        for (const ConfigCase& c : cases)
        {
            WriteConfig(c.config);
            EXPECT_EXIT(RunAndExit(), testing::ExitedWithCode(c_loggedOnce | c_reinstalled | c.seen), "") << c.config;
        }
    }
}
