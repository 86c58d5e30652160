/*
 * Builds a data folder with old logs, old crash reports and look-alike files, runs the plug-in's
 * start-up steps on it, and checks which files are left and what the new log holds.
 * StartAsThePluginDoes fills the three result members, and ExpectCommonResult reads m_logInfo, so
 * it has to run afterwards. The two tests share both steps and the same config; an empty
 * "debug.mode" file is what sets them apart, and each adds its own checks on scrambling and
 * pruning.
 */
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppStart/AppStart.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/CleanFiles.h"
#include "AppUtils/LogAbnormalExit.h"
#include "AppUtils/LogSetupTestUtil.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "Support/InChild.h"
#include "Support/ScopedTempDir.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupTestDir.h"
#include "Utils/Base/BasicInterface.h"

// The plug-in's start-up from the framework's start to its logging set-up,
// with a temporary user data folder and "config.ini" beside a file that stands
// for the plug-in. One start-up per test, in a child process of its own.

namespace
{
    namespace fs = boost::filesystem;
    using namespace LogSetupTestUtil;
    using testing::ElementsAre;
    using testing::HasSubstr;

    // Written while no log file is set up; finding it in the file later shows that early records
    // are carried over.
    const char* const c_pluginEarly = "plug-in record before the logging set-up";

    void PluginStartTouch(const fs::path& file, std::time_t time)
    {
        // The write comes first, since writing afterwards would set the modification time to the
        // present again.
        ScopedTempDir::WriteFile(file, "old");
        fs::last_write_time(file, time);
    }

    class PluginStartTest : public AppSetupTestDir
    {
    protected:
        fs::path Data() const { return m_dataHome / "QmSpVdiModule" / "Citrix"; }
        fs::path Logs() const { return Data() / "Logs"; }

        // Old log files, a name the log output never gives, old crash reports,
        // and look-alike files outside the data folder.
        void PlantFiles()
        {
            const std::time_t now = std::time(nullptr);
            PluginStartTouch(Logs() / "log_240101_101010_pid11.log", now - 3000);
            PluginStartTouch(Logs() / "log_240102_101010_pid12.log", now - 2000);
            PluginStartTouch(Logs() / "log_240103_101010_pid13(1).log", now - 1000);
            PluginStartTouch(Logs() / "notes.log.txt", now - 4000);
            // Seventeen reports against a limit of 16: report0 at now - 5000 is the oldest,
            // report16 at now - 4984 the newest, so exactly report0 has to go.
            for (int i = 0; i < 17; ++i)
                PluginStartTouch(Data() / "CrashReports" / ("report" + std::to_string(i) + ".dmp"), now - 5000 + i);
            for (const fs::path& decoy : Decoys())
                PluginStartTouch(decoy, now - 9000);
        }

        std::vector<fs::path> Decoys() const
        {
            return {m_dataHome / "QmSpVdiModule" / "log_240101_101010_pid21.log",
                    m_dir / "log_240101_101010_pid22.log", m_dataHome / "Logs" / "log_240101_101010_pid23.log"};
        }

        // What the plug-in does, in its order, up to its logging set-up.
        void StartAsThePluginDoes()
        {
            // argv needs writable characters, so the path is kept in a named string whose buffer
            // lasts through the call.
            std::string arg0 = m_exe.string();
            char* argv[] = {arg0.data(), nullptr};
            m_start = AppStartWithAsyncDest(1, argv);
            m_abnormalExit.reset(new AppUtils::LogAbnormalExit("module_last_abnormal_exit.txt"));
            QmLogV2::RootNode().Add(QmLogV2::g_warning, c_pluginEarly);

            const TesselAppSetup::AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());

            AppUtils::CleanFilesData reports;
            reports.DirPath = setup.Paths().ReportPath();
            reports.RemainFilesCnt = 16;
            reports.MaxFilesSizeMb = 20;
            // Removal comes before the log file is set up, so the record of its result below is an
            // early one too and reaches the file by the copy.
            const std::int32_t removed = AppUtils::CleanFiles(reports, setup.Paths());
            QmLogV2::RootNode().Add(QmLogV2::g_info, "Clean path '{}' result: {}", reports.DirPath.string(), removed);

            m_logInfo.reset(
                new AppUtils::LogSetupInfo(AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths())));
        }

        void ExpectCommonResult()
        {
            EXPECT_TRUE(fs::is_directory(Data()));
            EXPECT_TRUE(fs::is_directory(Logs()));
            EXPECT_TRUE(fs::is_directory(Data() / "CrashReports"));
            EXPECT_EQ(FilesBelow(Data() / "CrashReports").size(), 16u);
            EXPECT_FALSE(fs::exists(Data() / "CrashReports" / "report0.dmp"));

            const fs::path file(m_logInfo->m_logFileName);
            EXPECT_EQ(file.parent_path(), Logs());
            EXPECT_TRUE(AppUtils::MakeLogFileNameRegexp(L"Logs").exactMatch(
                QString::fromStdString(file.filename().string())));
            EXPECT_THAT(DirectionIds(), ElementsAre("file"));
            EXPECT_FALSE(m_logInfo->m_udpShutdown);

            const std::string text = LogText(file);
            // The order matters: heading, then the copied early records between their two marker
            // lines, then the records of the set-up itself.
            EXPECT_TRUE(InOrder(text, {"time|thread|path|tag|data", "--- going to copy ", "[_R] ", c_pluginEarly,
                                       " records are copied from default log config ---",
                                       "Direction setup for config.ini is completed",
                                       "res.m_logFileName: " + file.string(), "MaxLogsFiles = 2"}))
                << text;
            // 17 planted reports less the 16 kept gives the result 1.
            EXPECT_THAT(text, HasSubstr("Clean path '" + (Data() / "CrashReports").string() + "' result: 1"));

            // At now - 4000 this is the oldest file in the folder, yet it stays because its name
            // does not fit the log file pattern.
            EXPECT_TRUE(fs::exists(Logs() / "notes.log.txt"));
            EXPECT_TRUE(fs::exists(Logs() / "log_240102_101010_pid12.log"));
            EXPECT_TRUE(fs::exists(Logs() / "log_240103_101010_pid13(1).log"));
            for (const fs::path& decoy : Decoys())
                EXPECT_TRUE(fs::exists(decoy)) << decoy;
        }

        // Declared in the order they are filled; destruction runs in reverse, so the object from
        // the framework's start goes last.
        std::unique_ptr<Utils::IVirtualDestroy> m_start;
        std::unique_ptr<AppUtils::LogAbnormalExit> m_abnormalExit;
        std::unique_ptr<AppUtils::LogSetupInfo> m_logInfo;
    };


    TEST_F(PluginStartTest, WithoutDebugModeLogsScrambledAndPrunesOldLogs)
    {
        ExpectPassesInChild([&]() {
            WriteFile("config.ini", "MaxLogsFiles = 2\r\n");
            PlantFiles();

            StartAsThePluginDoes();

            ExpectCommonResult();
            // Three planted logs against MaxLogsFiles = 2: the one at now - 3000 goes, and the new
            // log file does not count towards the two.
            EXPECT_TRUE(IsScrambled(m_logInfo->m_logFileName));
            EXPECT_FALSE(fs::exists(Logs() / "log_240101_101010_pid11.log"));
            EXPECT_THAT(LogText(m_logInfo->m_logFileName), HasSubstr("CleanLogFiles 1 file(s) was(were) deleted."));
        });
    }

    TEST_F(PluginStartTest, InDebugModeLogsPlainTextAndKeepsOldLogs)
    {
        ExpectPassesInChild([&]() {
            WriteFile("config.ini", "MaxLogsFiles = 2\r\n");
            WriteFile("debug.mode", "");
            PlantFiles();

            StartAsThePluginDoes();

            ExpectCommonResult();
            EXPECT_FALSE(IsScrambled(m_logInfo->m_logFileName));
            EXPECT_TRUE(fs::exists(Logs() / "log_240101_101010_pid11.log"));
            // A search in the raw bytes means something because the file was found unscrambled
            // above. MaxLogsFiles is 2 here as well, so the missing record shows that the pruning
            // did not run.
            EXPECT_THAT(ReadBytes(m_logInfo->m_logFileName), testing::Not(HasSubstr("CleanLogFiles")));
        });
    }
}
