/*
 * Drives Crasher directly and sorts its crash types by how they can be observed. Types that throw
 * on the calling thread are caught in the test process and handed as an exception_ptr to a check
 * function per row. Types that end the process run inside EXPECT_EXIT, where a child takes the
 * signal and the parent compares signal and stderr. Further tests pin the CrashType table, the
 * Info() text and the fatal checks on registration, which the crash cases build on: names and
 * thread selectors must resolve before a crash can start.
 */
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CrashReporterTestUtils/CrashChild.h"
#include "CrashReporterTestUtils/CrashTexts.h"
#include "CrashReporterTestUtils/Crasher.h"
#include "ESS/Exception.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/HookLog.h"
#include "Support/ScopedEnvVar.h"
#include "Utils/App/ExceptionMsg.h"

// The crasher inside the test process: what each crash type throws on the
// calling thread, and how the ones that end the process end it on each kind
// of thread (death tests).

namespace
{
    // The variable is there so that the call runs during static initialisation, before the tests
    // start. GoogleTest takes ownership of the environment, so nothing here deletes it.
    const testing::Environment* const g_crasherEnv =
        testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    using CrashReporterTestUtils::CrashType;
    using CrashReporterTestUtils::Crasher;
    using testing::HasSubstr;

    // Pins the index as well as the spelling: "Assert" is 0, "LogAlive" 7 and "DoubleOutOfMem" 9.
    // Inserting a name in the middle shifts those after it and fails here.
    TEST(CrashTypeTest, TableHoldsTheTenNamesInOrder)
    {
        const std::vector<std::string> names = {"Assert",   "AV",            "std",      "ESS",      "UDT",
                                                "InsideQt", "StackOverflow", "LogAlive", "OutOfMem", "DoubleOutOfMem"};
        EXPECT_EQ(QmMeta::SmartEnumValues(CrashType()), names);
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            CrashType type;
            // Must stop on failure: the value checked next means something only if the name was
            // accepted.
            ASSERT_TRUE(type.FromString(names[i], false)) << names[i];
            EXPECT_EQ(type.CastToInt(), static_cast<int>(i)) << names[i];
        }
    }

    TEST(CrashTypeTest, NamesAreCaseSensitive)
    {
        // Starts from UDT, index 4, so that a failed FromString() which reset the value to 0 would
        // show up in the check below.
        CrashType type(CrashType::UDT);
        for (const char* name : {"assert", "av", "STD", "Ess", "logalive", " Assert", ""})
        {
            EXPECT_FALSE(type.FromString(name, false)) << name;
            EXPECT_EQ(type.CastToInt(), CrashType::UDT) << name;
        }
        // The second argument picks the way of failing: false returns false and keeps the old
        // value, true throws.
        EXPECT_THROW(type.FromString("assert", true), QmMeta::SmartEnum::ConvertionException);
    }

    TEST(CrashTypeDeathTest, IndexOutsideTheTableIsFatal)
    {
        CrashType type;
        // The valid indexes are 0 to 9, so 10 is the first one outside. EXPECT_EXIT runs the
        // statement in a child process, and the SIGTERM ends that child, not the test program.
        EXPECT_EXIT(type.SetValueIndex(10), testing::KilledBySignal(SIGTERM),
                    FatalText("RawInfo().IsValidIndex(val)"));
    }

    TEST(CrasherInfoTest, ListsSelectorsRegisteredNamesInOrderAndCrashTypes)
    {
        Crasher crasher;
        crasher.AddMsgThread();
        EXPECT_EQ(crasher.Info(), c_crasherInfo);
    }

    TEST(CrasherInfoTest, RegisteredNamesComeInNameOrder)
    {
        // "zeta" is registered before "alpha", so the expected text holds only if the listing
        // sorts by name and ignores the order of registration.
        Crasher crasher;
        // This context calls the function on the spot, so registering it needs no real thread.
        const Utils::ThreadContext context([](const boost::function<void()>& fn, int) { fn(); }, true);
        crasher.Add("zeta", context);
        crasher.Add("alpha", context);
        // The text spans from the last selector line to the next heading, so no other name can
        // stand between them.
        EXPECT_THAT(crasher.Info(), HasSubstr("(QThread)\n  'alpha'\n  'zeta'\n\ncrash types:\n"));

        Crasher empty;
        EXPECT_THAT(empty.Info(), HasSubstr("(QThread)\n\ncrash types:\n"));
    }

    TEST(CrasherDeathTest, RegistrationMisuseIsFatal)
    {
        Crasher crasher;
        crasher.AddMsgThread();
        // The second call happens in the child, so the parent's crasher stays usable for the next
        // check.
        EXPECT_EXIT(crasher.AddMsgThread(), testing::KilledBySignal(SIGTERM), FatalText("m_thread == 0"));
        const Utils::ThreadContext context([](const boost::function<void()>& fn, int) { fn(); }, true);
        // "iCore" was taken by AddMsgThread() above, which makes this the duplicate-name case.
        EXPECT_EXIT(crasher.Add("iCore", context), testing::KilledBySignal(SIGTERM),
                    FatalText("m_threads.find(name) == m_threads.end()"));
    }

    // Crash types that throw on the calling thread: what leaves the crasher.
    struct ThrowCase
    {
        const char* name;
        CrashType::EnumType type;
        // Gets the caught exception and rethrows it to look at it by type. An exception of another
        // type leaves the check uncaught, and GoogleTest reports that as a failure.
        std::function<void(std::exception_ptr)> check;
    };

    // The pointer must not be null, since rethrowing a null exception_ptr is undefined; callers
    // assert that first. An exception of another type passes through the single handler and fails
    // the calling test.
    void ExpectNoReturn(std::exception_ptr error)
    {
        try
        {
            std::rethrow_exception(error);
        }
        catch (const ESS::NoReturnException& e)
        {
            EXPECT_EQ(e.Message(), L"No return!");
            // The location shows that the exception was raised in the crasher's own function, not
            // somewhere below it.
            EXPECT_THAT(e.GetLocation().function, HasSubstr("Crasher::DoCrash"));
        }
    }

    class CrasherThrowTest : public testing::TestWithParam<ThrowCase>
    {
    };

    TEST_P(CrasherThrowTest, LeavesTheCallerWithItsException)
    {
        // Has to exist before the crash, or a message shown to the hooks during it would not be
        // recorded.
        HookLog<> hooks;
        Crasher crasher;
        std::exception_ptr error;
        try
        {
            // The empty thread name selects the calling thread, so the exception can reach the
            // handler below.
            crasher.Crash(std::string(), GetParam().type);
        }
        catch (...)
        {
            // The exception_ptr keeps the exception alive after the handler ends, so the checks
            // can run outside it.
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << "the crash returned";
        GetParam().check(error);
        // ESS must reach the hooks exactly once. InsideQt also ends in an ESS exception type, yet
        // it belongs to the other branch: its "No return!" must not be shown to them.
        if (GetParam().type == CrashType::ESS)
            EXPECT_EQ(hooks.messages, std::vector<std::wstring>{c_crashTextWide}) << "shown to the exception hooks";
        else
            EXPECT_TRUE(hooks.messages.empty());
    }

    // The crash text is checked in the form each type carries: std gives UTF-8 through what(), ESS
    // a wide string through Message(). For UDT the type alone is checked.
    INSTANTIATE_TEST_SUITE_P(
        CallingThread, CrasherThrowTest,
        testing::Values(ThrowCase{"std", CrashType::std,
                                  [](std::exception_ptr error) {
                                      try
                                      {
                                          std::rethrow_exception(error);
                                      }
                                      catch (const Utils::ExceptionMsg& e)
                                      {
                                          EXPECT_STREQ(e.what(), c_crashTextUtf8);
                                      }
                                  }},
                        ThrowCase{"ESS", CrashType::ESS,
                                  [](std::exception_ptr error) {
                                      try
                                      {
                                          std::rethrow_exception(error);
                                      }
                                      catch (const Crasher::CustomException& e)
                                      {
                                          EXPECT_EQ(e.Message(), c_crashTextWide);
                                          EXPECT_THAT(e.GetLocation().function, HasSubstr("Crasher::DoCrash"));
                                          EXPECT_TRUE(e.Payload().empty());
                                      }
                                  }},
                        ThrowCase{"UDT", CrashType::UDT,
                                  [](std::exception_ptr error) {
                                      EXPECT_THROW(std::rethrow_exception(error), Crasher::UserDefinedType);
                                  }},
                        // The Qt signal is only a detour: the object is gone
                        // and the crasher ends with its "No return!".
                        ThrowCase{"InsideQt", CrashType::InsideQt, &ExpectNoReturn}),
        [](const testing::TestParamInfo<ThrowCase>& param) { return std::string(param.param.name); });

    // The out-of-memory hook of a host that returns: nothing else is tried.
    Crasher* g_crasherSeenByHook = nullptr;

    TEST(CrasherDoubleOutOfMemTest, CallsTheHostHookWithTheCrasherInsteadOfAllocating)
    {
        Crasher crasher;
        // The lambda captures nothing, so it passes the pointer out through the namespace-scope
        // variable.
        CrashReporterTestUtils::g_pDoubleOutOfMem = [](Crasher* p) { g_crasherSeenByHook = p; };
        std::exception_ptr error;
        try
        {
            crasher.Crash(std::string(), CrashType::DoubleOutOfMem);
        }
        catch (...)
        {
            error = std::current_exception();
        }
        // Reset before the assertions, because a failing ASSERT returns at once and would leave
        // the hook set for later tests in this process. The catch-all above makes sure this line
        // is reached when the crash throws.
        CrashReporterTestUtils::g_pDoubleOutOfMem = nullptr;
        EXPECT_EQ(g_crasherSeenByHook, &crasher);
        ASSERT_TRUE(error);
        // When the hook returns, the crash ends as InsideQt does, so the same check serves both.
        ExpectNoReturn(error);
    }

    // ------------------------------------------------------------------------
    // Crashes that end the process, by thread selector.

    struct EndCase
    {
        const char* name;
        // The selector as passed to Crash(): "" for the calling thread, "+u", "+p" or "+r" for a
        // new one, or else a registered name.
        const char* thread;
        CrashType::EnumType type;
        int signal;
        // A regular expression searched for anywhere in stderr, so literal parentheses need a
        // backslash, as in the LogAlive row. An empty one matches any output and leaves the signal
        // as the sole check.
        std::string stderrRegex;
    };

    const std::string c_crasherFatal = FatalText(c_crashTextUtf8);

    // GoogleTest runs suites whose names end in "DeathTest" before the others, while few threads
    // exist that could disturb starting a child; keep that ending when renaming.
    class CrasherEndDeathTest : public testing::TestWithParam<EndCase>
    {
    };

    TEST_P(CrasherEndDeathTest, EndsTheProcessAsTheTypeAndThreadDemand)
    {
        // A processor fault must reach the process's own handling (there is
        // none), not the sanitizers' report.
        const ScopedEnvVar asan("ASAN_OPTIONS", WithSanitizerOption("ASAN_OPTIONS", "handle_segv=0", ":"));
        // Both variables are set before EXPECT_EXIT so that the child inherits them, and they stay
        // in force until the test ends.
        const ScopedEnvVar tsan("TSAN_OPTIONS", WithSanitizerOption("TSAN_OPTIONS", "handle_segv=0", " "));
        const EndCase& c = GetParam();
        // The crasher is built inside the statement because its message thread must live in the
        // child: a fork copies only the calling thread. AddMsgThread() comes before Crash(), or
        // the "iCore" selector would find no entry.
        EXPECT_EXIT(
            {
                Crasher crasher;
                crasher.AddMsgThread();
                crasher.Crash(c.thread, c.type);
            },
            testing::KilledBySignal(c.signal), c.stderrRegex);
    }

    // The location in the text shows whose handler caught the exception: MsgThread::run for
    // "iCore", Platform::Thread for "+u", Crasher for "+p". "bridge" is never registered, so the
    // lookup itself is fatal before any crash starts; its row expects the lookup's condition and
    // not the crash text, which tells it apart from a real Assert.
    INSTANTIATE_TEST_SUITE_P(
        Selectors, CrasherEndDeathTest,
        testing::Values(
            EndCase{"AssertHere", "", CrashType::Assert, SIGTERM, c_crasherFatal},
            EndCase{"AssertOnICore", "iCore", CrashType::Assert, SIGTERM,
                    c_crasherFatal + ".*in thread iCoreCrasherThread"},
            EndCase{"AssertOnUnprotected", "+u", CrashType::Assert, SIGTERM,
                    c_crasherFatal + ".*in thread CrashInRawThread"},
            EndCase{"AssertOnRaw", "+r", CrashType::Assert, SIGTERM, c_crasherFatal},
            EndCase{"StdOnICore", "iCore", CrashType::std, SIGTERM,
                    ">>>\nHalt on unexpected exception at location MsgThread::run\n.*Winter is coming"},
            EndCase{"StdOnUnprotected", "+u", CrashType::std, SIGTERM,
                    "Halt on unexpected exception at location Platform::Thread\n.*Winter is coming"},
            EndCase{"StdOnProtected", "+p", CrashType::std, SIGTERM,
                    "Halt on unexpected exception at location Crasher\n.*Winter is coming"},
            EndCase{"EssOnProtected", "+p", CrashType::ESS, SIGTERM,
                    "Halt on unexpected exception at location Crasher\n.*CustomException"},
            // No handler of ours around a raw thread, and nothing can describe
            // a thrown object that is no exception class: the runtime aborts.
            EndCase{"StdOnRaw", "+r", CrashType::std, SIGABRT, "terminate called after throwing"},
            EndCase{"UdtOnUnprotected", "+u", CrashType::UDT, SIGABRT, "terminate called after throwing"},
            EndCase{"AvHere", "", CrashType::AV, SIGSEGV, ""},
            EndCase{"AvOnProtected", "+p", CrashType::AV, SIGSEGV, ""},
            EndCase{"LogAliveHere", "", CrashType::LogAlive, SIGTERM, ">>>\nLog node\\(0x[0-9a-f]+\\) is dead\n<<<"},
            EndCase{"UnknownThreadName", "bridge", CrashType::Assert, SIGTERM, FatalText("i != m_threads.end()")}),
        [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });
}
