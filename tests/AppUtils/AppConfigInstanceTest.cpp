/*
 * Checks the single process-wide AppConfig, the log trimming that takes its option from it, and
 * how a failed dump is reported. The instance goes from unset to set once; a failed construction
 * leaves it unset, and a second one ends the process. DumpFailureTest adds a collecting direction
 * to the global log root, so its cases can compare the records the configuration writes. Expected
 * deaths run in a child process and leave the test's own state as it was.
 */
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppConfigTestDir.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/HLLogLevel.h"
#include "AppUtils/LogTrimmOption.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Support/OwnProcess.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

// The process-wide instance, what reads it, and the dump's failures. One
// scenario per case: the instance can be set once per process.

namespace
{
    using AppUtils::AppConfig;
    using testing::ElementsAre;
    using testing::HasSubstr;

    using AppConfigInstanceTest = AppConfigTestDir;

    SONVALE_OWN_PROCESS_SUITE(AppConfigInstanceTest);

    TEST_F(AppConfigInstanceTest, InstanceBeforeItIsSetIsFatal)
    {
        EXPECT_FALSE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_DEATH(AppUtils::AppConfigInstance(), FatalText("g_pCfg != 0"));
    }

    TEST_F(AppConfigInstanceTest, InstanceIsSetOnce)
    {
        InitExe();
        WriteFile("config.ini", "LogToCout = 1\r\n");
        AppConfig& cfg = AppUtils::AppConfigInstanceSet(DefaultParams());
        EXPECT_TRUE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_EQ(&cfg, &AppUtils::AppConfigInstance());
        EXPECT_TRUE(AppUtils::AppConfigInstance().m_logToCout.Value());
        EXPECT_DEATH(AppUtils::AppConfigInstanceSet(DefaultParams()), FatalText("g_pCfg == 0"));
    }

    TEST_F(AppConfigInstanceTest, FailedConstructionSetsNothing)
    {
        InitExe();
        // The trimming option here is well formed, yet it must not take effect, because the other
        // line makes the construction fail.
        WriteFile("config.ini", "UiDpiScale = abc\r\nLogQmLogTrimm = 4/2\r\n");
        EXPECT_THROW(AppUtils::AppConfigInstanceSet(DefaultParams()), BadLexicalCast);
        EXPECT_FALSE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_FALSE(AppUtils::LogTrimmOption());
    }

    TEST_F(AppConfigInstanceTest, SecondConstructionIsFatal)
    {
        InitExe();
        // first stays alive while the second is built; the check that stops it is the one that
        // lets the raw value getter be set once.
        const AppConfig first(DefaultParams());
        EXPECT_DEATH(AppConfig second(DefaultParams()), FatalText("fn && !m_rawValueFn"));
    }

    TEST_F(AppConfigInstanceTest, LogRootTrimsAsTheConfigurationSays)
    {
        InitExe();
        WriteFile("config.ini", "LogQmLogTrimm = 4/2\r\n");
        LogTestRoot root;
        const std::string longText(40, 'x');

        // No configuration exists yet, so the 40 characters come through uncut even in the
        // restricted mode.
        root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        root.R().Add(QmLogV2::g_info, longText.c_str());
        EXPECT_THAT(root.TakeTexts("Info"), ElementsAre(longText));
        EXPECT_FALSE(AppUtils::LogTrimmOption());

        AppUtils::AppConfigInstanceSet(DefaultParams());
        EXPECT_EQ(boost::optional<std::string>("4/2"), AppUtils::LogTrimmOption());
        // The mode is set anew now that the option exists. With 4/2 the first 4 and last 2
        // characters stay and 40 - 4 - 2 = 34 are cut.
        root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        root.R().Add(QmLogV2::g_info, longText.c_str());
        EXPECT_THAT(root.TakeTexts("Info"), ElementsAre("xxxx\n<-Cut 34 symbols->\nxx"));
    }

    TEST_F(AppConfigInstanceTest, WithoutFileTheLogRootGetsTheDefaultTrimming)
    {
        InitExe();
        AppUtils::AppConfigInstanceSet(DefaultParams());
        // The file is missing, so this value is the option's own default, and it reaches
        // LogTrimmOption all the same.
        EXPECT_EQ(boost::optional<std::string>("8800/200"), AppUtils::LogTrimmOption());
    }

    // Records of the process-wide log root, as the framework's own nodes write them.
    class DumpFailureTest : public AppConfigTestDir
    {
    protected:
        DumpFailureTest() : m_collector(boost::make_shared<QmLogV2::FormatterCollector>())
        {
            QmLogV2::Instance().ChangeDirections([this](QmLogV2::LogDirections& dirs) {
                dirs.Add(
                    QmLogV2::LogDirections::Direction("test", m_collector, boost::make_shared<QmLogV2::DevNull>()));
            });
        }

        ~DumpFailureTest() override
        {
            // The log root outlives the fixture, so the direction added in the constructor is
            // taken out again.
            QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("test"); });
        }

        // "<tag>: <text>" of each record of the configuration's node, but for
        // the node's own creation note.
        std::vector<std::string> TakeConfigRecords()
        {
            std::vector<QmLogV2::LogRecord> records;
            {
                // The lock covers just the taking; filtering and text conversion below work on the
                // local vector after it is released.
                const std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
                records = m_collector->TakeRecords();
            }
            std::vector<std::string> res;
            for (const QmLogV2::LogRecord& record : records)
            {
                if (record.Path() == "R.AppConfig" && record.Tag() != "LogInfo")
                    res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

        boost::shared_ptr<QmLogV2::FormatterCollector> m_collector;
    };

    SONVALE_OWN_PROCESS_SUITE(DumpFailureTest);

    TEST_F(DumpFailureTest, NameBelowARegularFileFailsWithOneError)
    {
        InitExe();
        const AppConfig cfg(DefaultParams());
        // "plugin.so" is a regular file, so it cannot serve as a folder and the open fails; its
        // content "x" must survive the attempt.
        EXPECT_FALSE(cfg.DumpConfigToFile("plugin.so/config.ini"));
        EXPECT_THAT(TakeConfigRecords(), ElementsAre("Error: Can't open config dump " +
                                                     (m_dir / "plugin.so/config.ini").string() +
                                                     ": Not a directory"));
        EXPECT_EQ("x", ReadFile(m_exe));
    }

    TEST_F(DumpFailureTest, FullDeviceFailsWithOneError)
    {
        InitExe();
        const AppConfig cfg(DefaultParams());
        // Enough ".." to climb from the temporary directory to the root.
        EXPECT_FALSE(cfg.DumpConfigToFile("../../../../../../../../dev/full"));
        // /dev/full can be opened but refuses data with "No space left on device", so the failure
        // shows up after the open. The step that notices it is not pinned down, hence the loose
        // match on "Can't ".
        const std::vector<std::string> records = TakeConfigRecords();
        ASSERT_EQ(1u, records.size());
        EXPECT_THAT(records[0], testing::StartsWith("Error: Can't "));
        EXPECT_THAT(records[0], HasSubstr("/dev/full: No space left on device"));
    }

    TEST_F(DumpFailureTest, RootedNameStaysBesideTheExecutable)
    {
        InitExe();
        const AppConfig cfg(DefaultParams());
        // The leading slash does not lead to the file system's root: the name is joined to the
        // executable's folder.
        EXPECT_TRUE(cfg.DumpConfigToFile("/rooted.ini"));
        EXPECT_EQ(cfg.ToString(), ReadFile(m_dir / "rooted.ini"));
        EXPECT_TRUE(TakeConfigRecords().empty());
    }
}
