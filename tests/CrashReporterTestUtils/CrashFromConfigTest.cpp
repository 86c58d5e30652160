/*
 * Exercises the configured crash request from its parsing to the crash itself. A test puts the
 * request into the configuration with MakeConfig, then builds the injector inside a function that
 * OnThread runs on the fixture's message thread. What follows is judged by the warnings the
 * injector logged, the exception it threw, the result of CheckCrash, or the signal and error
 * output of a death-test child. The order matters: the configuration must be set before an
 * injector is made, and an armed injector must be destroyed on its thread while that thread still
 * exists.
 */
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigTestDir.h"
#include "CrashReporterTestUtils/CrashFromConfig.h"
#include "CrashReporterTestUtils/CrashTexts.h"
#include "ESS/Exception.h"
#include "Support/DelayInitEnv.h"
#include "Support/FatalText.h"
#include "Support/InstanceCollector.h"
#include "Support/OwnProcess.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// The crash injector on a real message thread, with the process-wide
// configuration made from the "config.ini" of the test's own folder (once per
// process; ctest runs each case on its own).

namespace
{
    // Set during static initialization because gtest wants its environments registered before the
    // tests run. The variable is there only to make that call happen; gtest owns the object and
    // deletes it.
    const testing::Environment* const g_crashCfgEnv =
        testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    using CrashReporterTestUtils::CrashFromConfig;
    using testing::ElementsAre;
    using testing::HasSubstr;

    // Compared with the whole text after "Warning: ". It carries no time or type, so the same
    // string fits every armed request.
    const char* const c_setupRecord = "DoCrashJSON setup. Going to crash in time";

    class CrashFromConfigTest : public AppConfigTestDir
    {
    protected:
        CrashFromConfigTest()
        {
            // After the log root: the thread is not the first to reach it.
            m_thread.reset(new iCore::MsgThread("CrashCfgBridge", Platform::Thread::NormalPriority, true, 0));
        }

        ~CrashFromConfigTest() override
        {
            // The injector goes first, on the thread it was made on, which also cancels a crash
            // still pending. Reversing the two steps would leave OnThread with a null m_thread to
            // dereference. Where a test made no injector, or its constructor threw, the reset does
            // nothing.
            OnThread([this]() { m_injector.reset(); });
            m_thread.reset();
        }

        // The option's value as it stands in "config.ini"; the configuration
        // is made from it.
        void MakeConfig(const std::string& doCrashJson)
        {
            // The file has to be complete before the next line reads it. The option goes in
            // unquoted and unescaped, so it must fit on one line; an empty one gives "DoCrashJSON
            // = " and the line end.
            WriteFile("config.ini", "DoCrashJSON = " + doCrashJson + "\r\n");
            AppUtils::AppConfigInstanceSet(DefaultParams());
        }

        // Callers count on fn having finished on return: they capture locals by reference and read
        // them straight afterwards. ASSERT_TRUE needs a void function, and its failure leaves only
        // this helper, so the calling test carries on.
        void OnThread(const boost::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

        // The injector's own root records (texts starting "DoCrashJSON") of
        // tag Warning, in order; gone from the store afterwards.
        std::vector<std::string> TakeInjectorWarnings()
        {
            std::vector<std::string> res;
            for (const std::string& record : m_records.Take("R"))
            {
                // "<tag>: <text>"
                const size_t text = record.find(": ") + 2;
                // For "Warning: DoCrashJSON setup..." the separator is at 7, so text is 9 and the
                // 11 characters compared are exactly "DoCrashJSON". Records of other parts of the
                // program are skipped here, whatever their tag.
                if (record.compare(text, 11, "DoCrashJSON") != 0)
                    continue;
                // A wrong tag fails the test but the record is still returned, so the caller's
                // comparison shows the full list.
                EXPECT_EQ(record.substr(0, text - 2), "Warning") << record;
                res.push_back(record.substr(text));
            }
            return res;
        }

        // Declared before the thread and the injector, so it outlives both and can still take what
        // they log while being torn down.
        InstanceCollector m_records;
        std::unique_ptr<iCore::MsgThread> m_thread;
        std::unique_ptr<CrashFromConfig> m_injector; // the thread's own
    };

    // ------------------------------------------------------------------------
    // What the constructor makes of the option.

    enum class CfgOutcome
    {
        // The injector is built but schedules nothing. Most bad requests are dropped silently; a
        // time_ms above the int range or an unknown thread_name leaves one "ignored" warning.
        Idle,
        // The crash timer is set and the setup record logged. The test body has no separate check
        // for Idle and Armed: only the expected texts tell them apart.
        Armed,
        Throws,
    };

    struct CfgCase
    {
        // Becomes the end of the gtest test name, so it must be unique among the cases and hold
        // only letters, digits and underscores.
        const char* name;
        std::string option;
        CfgOutcome outcome;
        // Idle, Armed: the injector's warnings; Throws: part of the message.
        std::vector<std::string> texts;
    };

    // Uses WithParamInterface, not TestWithParam, because the fixture already brings in
    // testing::Test and a second copy of that base would be ambiguous.
    class CrashFromConfigOptionTest : public CrashFromConfigTest, public testing::WithParamInterface<CfgCase>
    {
    };

    SONVALE_OWN_PROCESS_SUITE(CrashFromConfigOptionTest);

    TEST_P(CrashFromConfigOptionTest, ArmsOnlyAValidRequest)
    {
        const CfgCase& c = GetParam();
        MakeConfig(c.option);
        std::string error;
        OnThread([this, &error]() {
            // An exception that reaches the thread's loop halts the process, as the
            // StdOnBridgeThread case below expects. It is therefore caught here and handed to the
            // test body as text.
            try
            {
                m_injector = std::make_unique<CrashFromConfig>();
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
        });
        if (c.outcome == CfgOutcome::Throws)
        {
            // make_unique threw before the assignment, so the pointer is still null.
            EXPECT_FALSE(m_injector);
            ASSERT_EQ(c.texts.size(), 1u);
            EXPECT_THAT(error, HasSubstr(c.texts[0]));
            // The setup record must not appear before a failure, not even for TimeBeyondTimer,
            // whose request parses well and is refused only by the timer.
            EXPECT_TRUE(TakeInjectorWarnings().empty());
            return;
        }
        EXPECT_EQ(error, "");
        // An unusable request still gives a live injector; it just stays idle.
        EXPECT_TRUE(m_injector);
        EXPECT_EQ(TakeInjectorWarnings(), c.texts);
    }

    // Armed requests are far enough off to be cancelled with the injector at
    // the end of the case.
    INSTANTIATE_TEST_SUITE_P(
        Requests, CrashFromConfigOptionTest,
        testing::Values(
            CfgCase{"Empty", "", CfgOutcome::Idle, {}},
            CfgCase{"NotJson", "time_ms=1; crash_type=Assert", CfgOutcome::Idle, {}},
            CfgCase{"UnclosedObject", "{\"time_ms\": 1, \"crash_type\": \"Assert\"", CfgOutcome::Idle, {}},
            CfgCase{"Array", "[1, \"Assert\"]", CfgOutcome::Idle, {}},
            CfgCase{"MissingTime", "{\"crash_type\": \"Assert\"}", CfgOutcome::Idle, {}},
            CfgCase{"ZeroTime", "{\"time_ms\": 0, \"crash_type\": \"AV\"}", CfgOutcome::Idle, {}},
            CfgCase{"NegativeTime", "{\"time_ms\": -5, \"crash_type\": \"Assert\"}", CfgOutcome::Idle, {}},
            CfgCase{"MissingType", "{\"time_ms\": 5000}", CfgOutcome::Idle, {}},
            CfgCase{"LowerCaseType", "{\"time_ms\": 5000, \"crash_type\": \"assert\"}", CfgOutcome::Idle, {}},
            CfgCase{"NumericType", "{\"time_ms\": 5000, \"crash_type\": 0}", CfgOutcome::Idle, {}},
            CfgCase{"TimeBeyondInt",
                    "{\"time_ms\": 2147483648, \"crash_type\": \"Assert\"}",
                    CfgOutcome::Idle,
                    {"DoCrashJSON ignored: time_ms 2147483648 is above 2147483647"}},
            CfgCase{"UnknownThreadName",
                    "{\"time_ms\": 5000, \"crash_type\": \"Assert\", \"thread_name\": \"iCore\"}",
                    CfgOutcome::Idle,
                    {"DoCrashJSON ignored: unknown thread_name 'iCore'"}},
            // A request that is invalid anyway stays silent.
            CfgCase{"UnknownThreadNameAndType",
                    "{\"time_ms\": 5000, \"crash_type\": \"Boom\", \"thread_name\": \"iCore\"}",
                    CfgOutcome::Idle,
                    {}},
            CfgCase{"Armed",
                    "{\"time_ms\": 3600000, \"crash_type\": \"Assert\"}",
                    CfgOutcome::Armed,
                    {c_setupRecord}},
            CfgCase{"ArmedRawThread",
                    "{\"time_ms\": 3600000, \"crash_type\": \"AV\", \"thread_name\": \"+r\"}",
                    CfgOutcome::Armed,
                    {c_setupRecord}},
            CfgCase{"StringTime",
                    "{\"time_ms\": \"5\", \"crash_type\": \"Assert\"}",
                    CfgOutcome::Throws,
                    {"Could not convert value of node 'time_ms'"}},
            CfgCase{"RealTime",
                    "{\"time_ms\": 1.5, \"crash_type\": \"Assert\"}",
                    CfgOutcome::Throws,
                    {"Could not convert value of node 'time_ms'"}},
            // Fits the 32-bit period, but the timer takes at most 15 days.
            CfgCase{"TimeBeyondTimer",
                    "{\"time_ms\": 2147483647, \"crash_type\": \"Assert\"}",
                    CfgOutcome::Throws,
                    {"Bad iCore::MsgTimer interval: 2147483647"}}),
        [](const testing::TestParamInfo<CfgCase>& param) { return std::string(param.param.name); });

    // ------------------------------------------------------------------------

    SONVALE_OWN_PROCESS_SUITE(CrashFromConfigTest);

    // Calls CheckCrash directly, so its result shows whether a request was armed without going
    // through the configuration file.
    TEST_F(CrashFromConfigTest, CheckCrashAcceptsOnlyWhatItCanCarryOut)
    {
        struct CheckCase
        {
            const wchar_t* json;
            bool armed;
        };
        // Accepted values sit at the edges: 1296000000 ms is 15 * 86400000, exactly the timer's 15
        // days. 4294967297 is 2^32 + 1, which would turn into a valid 1 if cut to 32 bits, so its
        // refusal shows that the range is checked first. Keys, types and thread names must match
        // exactly, including case and trailing spaces.
        const CheckCase cases[] = {
            {L"{\"time_ms\": 3600000, \"crash_type\": \"Assert\"}", true},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"DoubleOutOfMem\", \"thread_name\": \"\"}", true},
            {L"{\"time_ms\": 1, \"crash_type\": \"std\", \"thread_name\": \"+u\"}", true},
            {L"{\"time_ms\": 1296000000, \"crash_type\": \"ESS\", \"thread_name\": \"+p\"}", true},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"UDT\", \"thread_name\": \"+r\"}", true},
            // Each character gives its low byte: U+012B stands for '+'.
            {L"{\"time_ms\": 3600000, \"crash_type\": \"UDT\", \"thread_name\": \"\\u012bu\"}", true},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"Assert\", \"thread_name\": \"+U\"}", false},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"Assert\", \"thread_name\": \"+u \"}", false},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"Assert\", \"thread_name\": \"iCore\"}", false},
            {L"{\"time_ms\": 4294967297, \"crash_type\": \"Assert\"}", false},
            {L"{\"time_ms\": 0, \"crash_type\": \"Assert\"}", false},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"Assert \"}", false},
            {L"{\"time_ms\": 3600000, \"crash_type\": \"\"}", false},
            {L"{\"time_ms\": 3600000, \"thread_name\": \"+u\"}", false},
            {L"{\"Time_ms\": 3600000, \"crash_type\": \"Assert\"}", false},
        };
        // With an empty option each injector below starts idle, so only the CheckCrash call can
        // arm it. It is set once, outside the loop, as the configuration is made once per process.
        MakeConfig("");
        for (const CheckCase& c : cases)
        {
            // Injector, check and destruction share one message, so even the accepted 1 ms request
            // cannot fire and end the process before the remaining cases.
            OnThread([&c]() {
                // A fresh injector each time; an armed one is cancelled with it.
                CrashFromConfig injector;
                EXPECT_EQ(injector.CheckCrash(Utils::JsonNode(c.json)), c.armed) << Utils::WstringToUtf8(c.json);
            });
        }
    }

    TEST_F(CrashFromConfigTest, MadeOffAMessageThreadIsFatal)
    {
        // The request is a valid one, as in the Armed case, so the only thing wrong is the thread:
        // the constructor below runs on the one executing the death-test statement.
        MakeConfig("{\"time_ms\": 3600000, \"crash_type\": \"Assert\"}");
        EXPECT_EXIT({ CrashFromConfig injector; }, testing::KilledBySignal(SIGTERM), FatalText("p"));
    }

    TEST_F(CrashFromConfigTest, DestroyingTheInjectorBeforeItFiresCancelsTheCrash)
    {
        MakeConfig("{\"time_ms\": 1, \"crash_type\": \"Assert\"}");
        // Made and destroyed in one message: the timer cannot fire in between.
        OnThread([]() { CrashFromConfig injector; });
        // Proves that the crash really was armed; otherwise the rest would pass just as well with
        // nothing to cancel.
        EXPECT_THAT(TakeInjectorWarnings(), ElementsAre(c_setupRecord));

        // A later, longer timer of the same thread: the cancelled 1 ms one
        // would have ended the process first.
        const auto fired = boost::make_shared<Utils::ThreadSyncEvent>(false);
        // The event is shared with the delayed function, so it stays valid even if the wait below
        // gives up and the test returns first.
        OnThread([this, fired]() {
            iCore::MsgThreadFnDelayed(*m_thread, [fired]() { Utils::ThreadSyncEvent::Ready(fired); }, 50);
        });
        EXPECT_TRUE(fired->Wait(60000));
    }

    // ------------------------------------------------------------------------
    // Requests that fire: the crash on the thread the request names.

    struct CrashCfgCase
    {
        const char* name;
        std::string option;
        // Searched for within the child's error output, so it need not cover all of it, but
        // literal parentheses must be escaped, as in "node\\(0x".
        std::string stderrRegex;
    };

    // gtest runs suites whose names end in "DeathTest" ahead of the others.
    class CrashFromConfigFireDeathTest : public CrashFromConfigTest, public testing::WithParamInterface<CrashCfgCase>
    {
    };

    SONVALE_OWN_PROCESS_SUITE(CrashFromConfigFireDeathTest);

    TEST_P(CrashFromConfigFireDeathTest, CrashesOnTheNamedThread)
    {
        const CrashCfgCase& c = GetParam();
        // The configuration and the armed timer are made inside the statement, so the parent never
        // arms a crash. OnThread needs a running message thread in the child; a plain fork copies
        // only the calling thread, so the child must re-run the test and build its own fixture. If
        // no crash comes, the wait ends, the statement returns and EXPECT_EXIT fails.
        EXPECT_EXIT(
            {
                MakeConfig(c.option);
                OnThread([this]() { m_injector = std::make_unique<CrashFromConfig>(); });
                // Only a safety limit: the crash ends the process long before.
                std::mutex mutex;
                std::condition_variable never;
                std::unique_lock<std::mutex> lock(mutex);
                never.wait_for(lock, std::chrono::seconds(60), []() { return false; });
            },
            testing::KilledBySignal(SIGTERM), c.stderrRegex);
    }

    // The expected text shows where the crash landed. With thread_name absent or empty it is the
    // injector's own message thread, seen as "CrashCfgBridge" or "MsgThread::run"; with "+p" the
    // halt is reported at location "Crasher" instead.
    INSTANTIATE_TEST_SUITE_P(
        Requests, CrashFromConfigFireDeathTest,
        testing::Values(
            CrashCfgCase{"AssertOnBridgeThread", "{\"time_ms\": 1, \"crash_type\": \"Assert\"}",
                         FatalText(c_crashTextUtf8) +
                             ".*in thread CrashCfgBridge"},
            CrashCfgCase{"StdOnBridgeThread", "{\"time_ms\": 1, \"crash_type\": \"std\", \"thread_name\": \"\"}",
                         ">>>\nHalt on unexpected exception at location MsgThread::run\n.*Winter is coming"},
            CrashCfgCase{"StdOnProtectedThread", "{\"time_ms\": 20, \"crash_type\": \"std\", \"thread_name\": \"+p\"}",
                         ">>>\nHalt on unexpected exception at location Crasher\n.*Winter is coming"},
            CrashCfgCase{"LogAliveOnRawThread",
                         "{\"time_ms\": 1, \"crash_type\": \"LogAlive\", \"thread_name\": \"+r\"}",
                         ">>>\nLog node\\(0x[0-9a-f]+\\) is dead\n<<<"}),
        [](const testing::TestParamInfo<CrashCfgCase>& param) { return std::string(param.param.name); });
}
