/*
 * Drives the start of logging from the configuration: the default temporary outputs give way to
 * the configured ones, early records are carried over, levels are set and old files are pruned. A
 * typical case puts old files in place, calls Start with the text of "config.ini", runs
 * SetupLogFromConfig and reads the result back through the helpers in LogSetupTestUtil. Start has
 * to come before Cfg and Paths, which return process-wide instances. Two cases run the set-up on a
 * second thread while the main thread is inside a fatal assertion, with gates fixing the order of
 * events.
 */
#include "AppUtils/SetupLogFromConfig.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <QString>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/CleanFiles.h"
#include "AppUtils/LogSetupTestUtil.h"
#include "CrashReporter/CrashFileSaver.h"
#include "CrashReporter/CrashHook.h"
#include "ESS/Assert.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/LogUdpOutput.h"
#include "QmLogV2/Tag.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/InChild.h"
#include "Support/LogTestRoot.h"
#include "Support/RaiseLockProbe.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupTestDir.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Text/StringConv.h"

// Each test is one process's start-up, in a child process of its own
// (ExpectPassesInChild or a death test): the configuration, the set-up and the
// logging set-up exist once per process.

namespace
{
    namespace fs = boost::filesystem;
    using namespace LogSetupTestUtil;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::IsEmpty;
    using testing::Not;

    // Logged before any configured output exists. Finding it in the final output shows that early
    // records were carried over.
    const char* const c_early = "early record before the set-up";

    // Writes through the option's pointer, so the const configuration can be changed after Start.
    // T is deduced from both arguments and must agree, which is why callers pass a std::wstring
    // and not a literal.
    template <class T> void SetOption(const AppUtils::AppConfig::Option<T>& option, const T& value)
    {
        *option.m_value = value;
    }

    const AppUtils::AppConfig& Cfg()
    {
        return AppUtils::AppConfigInstance();
    }

    const AppUtils::AppPaths& Paths()
    {
        return TesselAppSetup::AppSetupInstance().Paths();
    }

    void Touch(const fs::path& file, std::time_t time)
    {
        ScopedTempDir::WriteFile(file, "old");
        // Set after the writing, which would otherwise leave the current time. The clean-up cases
        // depend on which file is older.
        fs::last_write_time(file, time);
    }

    class SetupLogTest : public AppSetupTestDir
    {
    protected:
        // The plug-in's data folder, known before the set-up makes it.
        fs::path Data() const { return m_dataHome / "QmSpVdiModule" / "Citrix"; }

        // "config.ini" (and "debug.mode") beside the plug-in, one early record,
        // then the set-up.
        void Start(const std::string& configIni, bool debugMode = false)
        {
            // The files have to lie there before the executable record and the set-up are made,
            // because the child reads its configuration and debug mode only once.
            WriteFile("config.ini", configIni);
            if (debugMode)
                WriteFile("debug.mode", "");
            InitExe();
            // As the framework's start-up does: the UDP output's thread needs it.
            Utils::DelayInitHost::Inst().DoInit();
            // Logged at this point it can only reach the default outputs, as SetupLogFromConfig
            // has not run yet.
            QmLogV2::RootNode().Add(QmLogV2::g_warning, c_early);
            TesselAppSetup::AppSetupInstanceSet(PluginParams());
        }

        // In a death-test child: the logging set-up on a thread of its own,
        // once start opens; done opens when it has returned. The child's end
        // ends the thread.
        void SetUpOnAnotherThread(Gate& start, Gate& done)
        {
            // The thread is detached and holds references, so both gates must live until the
            // process ends. The callers declare them in a death-test block that ends with the
            // process. Exit code 4 means that start did not open in time; the callers accept only
            // SIGTERM, so it fails the case.
            std::thread([&start, &done]() {
                if (!start.WaitOpen())
                    std::_Exit(4);
                AppUtils::SetupLogFromConfig(Cfg(), Paths());
                // Opened only after the set-up has returned. If the set-up hangs, the waiting side
                // runs into its own limit and ends with code 3.
                done.Open();
            }).detach();
        }

        // Log files left outside the data folder (the default temporary file).
        std::vector<fs::path> StrayLogFiles() const
        {
            // Goes by the start of the path as text: a ".log" file below m_dir is a stray when its
            // path does not begin with m_dataHome. A folder that a test chooses outside the data
            // home counts too.
            std::vector<fs::path> res;
            for (const auto& file : FilesBelow(m_dir))
            {
                if (file.extension() == ".log" && file.string().compare(0, m_dataHome.string().size(),
                                                                        m_dataHome.string()) != 0)
                    res.push_back(file);
            }
            return res;
        }
    };


    TEST_F(SetupLogTest, DefaultConfigWritesScrambledFileInLogsWithTheEarlyRecords)
    {
        ExpectPassesInChild([&]() {
            Start("");
            // The default temporary file has to be there first, or its absence after the set-up
            // would say nothing.
            ASSERT_THAT(StrayLogFiles(), Not(IsEmpty()));

            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());

            const fs::path file(res.m_logFileName);
            // An empty configuration leads to "Logs" below the data folder.
            EXPECT_EQ(file.parent_path(), Data() / "Logs");
            EXPECT_TRUE(AppUtils::MakeLogFileNameRegexp(L"Logs").exactMatch(QString::fromStdString(file.filename().string())));
            EXPECT_FALSE(res.m_udpShutdown);
            EXPECT_THAT(DirectionIds(), ElementsAre("file"));
            EXPECT_THAT(StrayLogFiles(), IsEmpty());

            ASSERT_TRUE(IsScrambled(file));
            const std::string text = LogText(file);
            // The order matters: the copied early records stand before the messages that the
            // set-up writes about itself.
            EXPECT_TRUE(InOrder(text, {"--- going to copy ", "[_R] ", c_early, " records are copied from default log config ---",
                                       "CleanLogFiles 0 file(s) was(were) deleted.",
                                       "Direction setup for config.ini is completed",
                                       "GetLogPathFromConfig: " + (Data() / "Logs").string(),
                                       "res.m_logFileName: " + file.string(), "MaxLogsFiles = 20"}))
                << text;
            EXPECT_THAT(text, Not(HasSubstr("DefaultConfigMove diagnostic")));

            // A repeated call changes nothing.
            const AppUtils::LogSetupInfo again = AppUtils::SetupLogFromConfig(Cfg(), Paths());
            // An empty name tells the caller that this call opened no file. The first file stays
            // in use, and the note about the repeated call lands in it.
            EXPECT_EQ(again.m_logFileName, L"");
            EXPECT_FALSE(again.m_udpShutdown);
            EXPECT_THAT(DirectionIds(), ElementsAre("file"));
            EXPECT_THAT(LogText(file), HasSubstr("SetupLogFromConfig() multi-call"));
        });
    }

    TEST_F(SetupLogTest, OldLogFilesArePrunedToTheProfileKeepingTheCurrentOne)
    {
        ExpectPassesInChild([&]() {
            const fs::path logs = Data() / "Logs";
            const std::time_t now = std::time(nullptr);
            // The older of the two goes. With MaxLogsFiles = 1 one old file stays beside the
            // current one, so the new file does not use up the limit. The files with foreign names
            // below are older still, so they would be the first to go if they were counted.
            Touch(logs / "log_240101_101010_pid12.log", now - 3000);
            Touch(logs / "log_240102_101010_pid13(2).log", now - 2000);
            // Names the log file output never gives: not log files of ours.
            Touch(logs / "notes.log.txt", now - 5000);
            Touch(logs / "old.LOG", now - 5000);
            Touch(logs / "log_240101_101010_pid12.log.bak", now - 5000);
            Start("MaxLogsFiles = 1\r\n");

            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());

            EXPECT_FALSE(fs::exists(logs / "log_240101_101010_pid12.log"));
            for (const char* kept : {"log_240102_101010_pid13(2).log", "notes.log.txt", "old.LOG",
                                     "log_240101_101010_pid12.log.bak"})
                EXPECT_TRUE(fs::exists(logs / kept)) << kept;
            EXPECT_TRUE(fs::exists(res.m_logFileName));
            EXPECT_THAT(LogText(res.m_logFileName), HasSubstr("CleanLogFiles 1 file(s) was(were) deleted."));
        });
    }

    TEST_F(SetupLogTest, DebugModeWritesPlainTextOpensNothingAndCleansNothing)
    {
        ExpectPassesInChild([&]() {
            // No free-space floor, no opening of the file, no clean-up pass.
            const fs::path logs = Data() / "Logs";
            const fs::path extra = Data() / "Extra";
            Touch(logs / "log_240101_101010_pid12.log", 1000);
            Touch(logs / "log_240102_101010_pid13.log", 2000);
            Touch(extra / "a.tmp", 1000);
            // Each value would show if debug mode did not override it: the floor of 2147483647 MB,
            // about two pebibytes, would rule out a log file, a limit of 1 would delete the older
            // log, and max_cnt 0 would leave no "a.tmp".
            Start("LogFileOpen = true\r\nMaxLogsFiles = 1\r\nMinDiskSpaceToLogMb = 2147483647\r\n"
                  "CleanFilesJson = {\"path\": \"" + extra.string() + "\", \"max_cnt\": 0, \"regexp_mask\": \"tmp\"}\r\n",
                  true);

            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());

            const fs::path file(res.m_logFileName);
            ASSERT_EQ(file.parent_path(), logs);
            EXPECT_FALSE(IsScrambled(file));
            const std::string text = ReadBytes(file);
            // The column header can be read directly from the bytes, so the file is plain text.
            EXPECT_THAT(text, HasSubstr("time|thread|path|tag|data"));
            EXPECT_TRUE(InOrder(text, {"--- going to copy ", "[_R] ", c_early, "Direction setup for config.ini is completed"}))
                << text;
            EXPECT_THAT(text, Not(HasSubstr("CleanLogFiles")));
            EXPECT_TRUE(fs::exists(logs / "log_240101_101010_pid12.log"));
            EXPECT_TRUE(fs::exists(logs / "log_240102_101010_pid13.log"));
            EXPECT_TRUE(fs::exists(extra / "a.tmp"));
            EXPECT_THAT(DirectionIds(), ElementsAre("file"));
        });
    }

    // The free-space floor, in MB; the folder exists, so the query succeeds.
    struct FloorCase
    {
        // Compared with the free space of the disk; zero and negative values set no floor.
        std::int32_t floorMb;
        bool absolute; // LogToFile names a folder outside the data folder
        bool fileExpected;
    };

    class LogDiskFloorTest : public SetupLogTest, public testing::WithParamInterface<FloorCase>
    {
    };


    TEST_P(LogDiskFloorTest, DecidesWhetherThereIsALogFile)
    {
        ExpectPassesInChild([&]() {
            const FloorCase c = GetParam();
            fs::create_directories(Data() / "Logs");
            const fs::path outside = m_dir / "elsewhere";
            fs::create_directories(outside);
            Start("MinDiskSpaceToLogMb = " + std::to_string(c.floorMb) + "\r\n");
            // Changed after Start, so the configuration file of every case holds the floor alone.
            if (c.absolute)
                SetOption(Cfg().m_logToFile, outside.wstring());
            const fs::path where = c.absolute ? outside : Data() / "Logs";

            // An empty path is the answer for "no log file". The set-up below must come to the
            // same decision.
            EXPECT_EQ(AppUtils::GetLogPathFromConfig(Cfg(), Paths()), c.fileExpected ? where : fs::path());
            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());

            if (c.fileExpected)
            {
                EXPECT_EQ(fs::path(res.m_logFileName).parent_path(), where);
                EXPECT_THAT(DirectionIds(), ElementsAre("file"));
            }
            else
            {
                EXPECT_EQ(res.m_logFileName, L"");
                EXPECT_THAT(DirectionIds(), IsEmpty());
                // Without a log file the folder stays empty too: no file is made and then given
                // up.
                EXPECT_THAT(FilesBelow(where), IsEmpty());
            }
        });
    }

    // The largest floor stops a file in the data folder but not in an absolute folder outside it,
    // to which the floor does not apply. The value -1 must not be taken as a huge unsigned number,
    // which would rule out the file.
    INSTANTIATE_TEST_SUITE_P(Floors, LogDiskFloorTest,
                             testing::Values(FloorCase{2147483647, false, false}, FloorCase{2147483647, true, true},
                                             FloorCase{1, false, true}, FloorCase{-1, false, true},
                                             FloorCase{0, false, true}));

    TEST_F(SetupLogTest, LogToFileRelativeOrEmptyIsBelowTheDataFolder)
    {
        ExpectPassesInChild([&]() {
            Start("");
            // A relative value is appended to the data folder, and an empty one means the data
            // folder itself. The set-up at the end runs with the empty value, the last one set.
            SetOption(Cfg().m_logToFile, std::wstring(L"sub/dir"));
            EXPECT_EQ(AppUtils::GetLogPathFromConfig(Cfg(), Paths()), Data() / "sub" / "dir");
            SetOption(Cfg().m_logToFile, std::wstring());
            EXPECT_EQ(AppUtils::GetLogPathFromConfig(Cfg(), Paths()), Data());

            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());
            EXPECT_EQ(fs::path(res.m_logFileName).parent_path(), Data());
        });
    }

    TEST_F(SetupLogTest, LogFileThatCannotStartIsReportedAndTheSetUpGoesOn)
    {
        ExpectPassesInChild([&]() {
            // A folder below a regular file cannot be made, also for root.
            Start("LogToCout = true\r\nLogToFile = " + (m_exe / "Logs").string() + "\r\n");

            // The file is opened before the root's lock is taken: opening it
            // raises, and the exception hooks log.
            RaiseLockProbe<ESS::Exception, Platform::MutexRecursive> probe(QmLogV2::Instance().LogMutex());
            // The failure is reported through the "cout" direction, the only one left, so the
            // output is captured around the set-up alone.
            testing::internal::CaptureStdout();
            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());
            const std::string out = testing::internal::GetCapturedStdout();

            EXPECT_THAT(probe.Results(), ElementsAre(true));
            EXPECT_EQ(res.m_logFileName, L"");
            EXPECT_THAT(DirectionIds(), ElementsAre("cout"));
            EXPECT_TRUE(InOrder(out, {"Can't start logging to file; ", "Direction setup for config.ini is completed"}))
                << out;
            // No file, so no clean-up of old log files.
            EXPECT_THAT(out, Not(HasSubstr("CleanLogFiles")));
            EXPECT_THAT(out, HasSubstr(c_early));
        });
    }

    // A fatal assertion on another thread while the set-up runs. Its hook
    // (as the start-up's, which logs) waits for the set-up, whose log file
    // cannot be opened: that raise must not wait for the assertion in turn.
    TEST_F(SetupLogTest, AssertionWhileTheSetUpRaisesStillEndsTheProcess)
    {
        // The steps in order: the assertion runs its hook, the hook opens inHook, the other thread
        // starts the set-up and fails to open the file, setUpDone opens, the hook logs, and the
        // process ends by SIGTERM. If the two threads wait for each other, a gate's limit gives
        // exit code 3 or the alarm ends the child, and neither gives the expected result.
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                Start("LogToFile = " + (m_exe / "Logs").string() + "\r\n");
                Gate inHook;
                Gate setUpDone;
                OnceHook hook([&]() {
                    // Opened only here, so the set-up cannot start before the assertion is under
                    // way.
                    inHook.Open();
                    if (!setUpDone.WaitOpen())
                        std::_Exit(3);
                    QmLogV2::RootNode().Add(QmLogV2::g_error, "the assertion, logged");
                });
                SetUpOnAnotherThread(inHook, setUpDone);
                ESS_HALT("asserted during the set-up");
            },
            testing::KilledBySignal(SIGTERM), FatalText("asserted during the set-up"));
    }

    // A fatal assertion on another thread while the set-up runs, with the
    // crash reporter installed: the set-up attaches its log file to crash
    // reports while the report is being written (its section observer stands
    // for the report's calls out, which may wait for the set-up's locks).
    // The report completes.
    TEST_F(SetupLogTest, AssertionWhileTheSetUpAttachesItsFileIsReported)
    {
        // The same order as in the case above, with the crash report in place of the hook. The
        // observer is in place before the thread starts and before the assertion, and it refers to
        // gates that live until the process ends.
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                Start("");
                CrashReporter::HookParams params;
                params.reportsFolder = m_dir / "reports";
                CrashReporter::InstallHook(params);
                Gate inReport;
                Gate setUpDone;
                CrashReporter::CrashFileSaver::Writer::SetSectionObserver([&](const std::string& name) {
                    // Holds the report in the middle until the set-up has returned, so attaching
                    // the file falls inside the writing of the report.
                    if (name == "os-version")
                    {
                        inReport.Open();
                        if (!setUpDone.WaitOpen())
                            std::_Exit(3);
                    }
                    // The pattern wants this mark after the assertion's text. A report that stops
                    // after the pause would not print it.
                    if (name == "user")
                        std::fprintf(stderr, "[the report is complete]\n");
                });
                SetUpOnAnotherThread(inReport, setUpDone);
                ESS_HALT("asserted while attaching");
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("asserted while attaching") + "(.|\n)*\\[the report is complete\\]");
    }

    // The JSON clean-up pass; bad values never end the process.
    struct JsonCase
    {
        const char* name;
        std::string json; // "<extra>" and "<outside>" stand for the folders
        // Speaks of "a.tmp" in the data folder only. "b.tmp" and the file outside must survive in
        // every case.
        bool removed;
        const char* record; // expected in the log, or nullptr for no JSON record
    };

    // GoogleTest finds this overload by argument-dependent lookup and names the case in its
    // messages, instead of dumping the bytes of the struct.
    void PrintTo(const JsonCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    class CleanFilesJsonTest : public SetupLogTest, public testing::WithParamInterface<JsonCase>
    {
    };


    TEST_P(CleanFilesJsonTest, RunsOutsideDebugMode)
    {
        ExpectPassesInChild([&]() {
            const JsonCase& c = GetParam();
            const fs::path extra = Data() / "Extra";
            const fs::path outside = m_dir / "decoy";
            // The times 1000 and 2000 make "a.tmp" the older file, so with max_cnt 1 it is the one
            // to go.
            Touch(extra / "a.tmp", 1000);
            Touch(extra / "b.tmp", 2000);
            Touch(outside / "a.tmp", 1000);
            // A copy, because the parameter is const and the folders are known only at run time. A
            // case without a mark passes through unchanged.
            std::string json = c.json;
            for (const auto& [mark, path] : {std::make_pair(std::string("<extra>"), extra),
                                             std::make_pair(std::string("<outside>"), outside)})
            {
                const auto pos = json.find(mark);
                if (pos != std::string::npos)
                    json.replace(pos, mark.size(), path.string());
            }
            Start("CleanFilesJson = " + json + "\r\n");

            const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());

            EXPECT_EQ(fs::exists(extra / "a.tmp"), !c.removed);
            EXPECT_TRUE(fs::exists(extra / "b.tmp"));
            EXPECT_TRUE(fs::exists(outside / "a.tmp"));
            const std::string text = LogText(res.m_logFileName);
            // A rejected value must leave no clean-up record at all, so the absence is checked as
            // well. The completion message after it shows that the set-up still ran to its end.
            if (c.record != nullptr)
                EXPECT_THAT(text, HasSubstr(c.record));
            else
                EXPECT_THAT(text, Not(HasSubstr("by JSON cfg")));
            EXPECT_THAT(text, HasSubstr("Direction setup for config.ini is completed"));
        });
    }

    // The mask passes through two layers of escaping: the C++ literal puts two backslashes into
    // the file, and JSON makes one of them, which leaves the pattern \.tmp$. "Outside" is
    // well-formed, but its folder is not below the data folder, so nothing is deleted there.
    INSTANTIATE_TEST_SUITE_P(
        Values, CleanFilesJsonTest,
        testing::Values(
            JsonCase{"Valid", "{\"path\": \"<extra>\", \"max_cnt\": 1, \"regexp_mask\": \"\\\\.tmp$\"}", true,
                     "CleanLogFiles by JSON cfg 1 file(s) was(were) deleted."},
            JsonCase{"NoJson", "{\"path\": ", false, nullptr},
            JsonCase{"NoPath", "{\"max_cnt\": 1}", false, nullptr},
            JsonCase{"WrongKind", "{\"path\": 5}", false, nullptr},
            JsonCase{"Outside", "{\"path\": \"<outside>\", \"max_cnt\": 1}", false, nullptr}),
        [](const testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

    // LogToUdp: the address, and whether the device starts enabled.
    struct UdpCase
    {
        const char* name;
        const char* value;
        const char* target;
        bool enabled;
    };

    class LogToUdpTest : public SetupLogTest, public testing::WithParamInterface<UdpCase>
    {
    };


    TEST_P(LogToUdpTest, AddsUdpUntilTheInfoIsDestroyed)
    {
        ExpectPassesInChild([&]() {
            const UdpCase& c = GetParam();
            Start(std::string("LogToCout = true\r\nLogToUdp = ") + c.value + "\r\n");

            // Keeps the "cout" direction's records out of the test's own output; the captured text
            // is dropped at the end.
            testing::internal::CaptureStdout();
            {
                // The block ends the life of res, whose destruction takes the "udp" direction away
                // again. The checks on the device therefore have to stay inside it.
                const AppUtils::LogSetupInfo res = AppUtils::SetupLogFromConfig(Cfg(), Paths());
                ASSERT_TRUE(res.m_udpShutdown);
                EXPECT_THAT(DirectionIds(), ElementsAre("cout", "file", "udp"));
                // The pointer returned by Device is a temporary, so pUdp relies on the installed
                // direction to keep the device alive.
                auto* pUdp = dynamic_cast<QmLogV2::LogUdpOutput*>(Device("udp").get());
                ASSERT_NE(pUdp, nullptr);
                EXPECT_THAT(Utils::WstringToUtf8(pUdp->Info()), testing::StartsWith(std::string(c.target) + " "));
                // SetEnabled returns the state before the call, so one line reads the initial
                // state and switches the device off.
                EXPECT_EQ(pUdp->SetEnabled(false), c.enabled);
            }
            // Only "udp" goes.
            EXPECT_THAT(DirectionIds(), ElementsAre("cout", "file"));
            testing::internal::GetCapturedStdout();
        });
    }

    // Only the exact lower-case word "off" after the semicolon starts the device disabled.
    // Capitals, another word, an empty rest and a missing separator all leave it enabled.
    INSTANTIATE_TEST_SUITE_P(
        Values, LogToUdpTest,
        testing::Values(UdpCase{"Off", "127.0.0.1:9;off", "127.0.0.1:9", false},
                        UdpCase{"OffInCapitals", "127.0.0.1:9;OFF", "127.0.0.1:9", true},
                        UdpCase{"OtherWord", "127.0.0.1:9;debug", "127.0.0.1:9", true},
                        UdpCase{"NothingAfterSeparator", "127.0.0.1:9;", "127.0.0.1:9", true},
                        UdpCase{"NoSeparator", "127.0.0.1:9", "127.0.0.1:9", true},
                        // A bad target leaves a blocked device, not an ended process.
                        UdpCase{"BadTarget", "no port here;off", "no port here", false}),
        [](const testing::TestParamInfo<UdpCase>& p) { return std::string(p.param.name); });

    TEST_F(SetupLogTest, LevelsComeFromLogNodesOrTheBuiltInLists)
    {
        ExpectPassesInChild([&]() {
            Start("");
            // The nodes form the paths R.App.ResRouter and R.QmWebSock, and their masks are what
            // the cases compare.
            QmLogV2::Log app(QmLogV2::RootNode(), "App", false, QmLogV2::ChildrenDetach::Allowed);
            QmLogV2::Log router(app, "ResRouter", false, QmLogV2::ChildrenDetach::Allowed);
            QmLogV2::Log web(QmLogV2::RootNode(), "QmWebSock", false, QmLogV2::ChildrenDetach::Allowed);

            struct Case
            {
                std::string logNodes;
                bool shortList;
                QmLogV2::LogLevelMask app, router, web;
            };
            // Legacy levels: 1 Error, 2 Warning, 3 Info, 4 User, each with all below it.
            const QmLogV2::LogLevelMask error = 0x3, warning = 0x1F, user = 0xFFFF;
            // A LogNodes value of blanks counts as empty, and then shortList picks one of two
            // built-in lists, the short one being more generous by a step. A given value overrides
            // the lists: "R = 1" reaches App and QmWebSock from the root, while ResRouter gets its
            // own level 4, hence 0xFFFF. The cases run one after another on the same nodes, so
            // each call also has to replace the levels left by the one before.
            for (const Case& c : {Case{"", true, user, warning, user}, Case{" \t ", true, user, warning, user},
                                  Case{"", false, warning, error, warning},
                                  Case{"R = 1; R.App.ResRouter = 4", true, error, user, error}})
            {
                SetOption(Cfg().m_logNodes, c.logNodes);
                AppUtils::SetLogLevels(Cfg(), c.shortList);
                EXPECT_EQ(MaskOf(app), c.app) << c.logNodes << c.shortList;
                EXPECT_EQ(MaskOf(router), c.router) << c.logNodes << c.shortList;
                EXPECT_EQ(MaskOf(web), c.web) << c.logNodes << c.shortList;
            }
        });
    }

    TEST_F(SetupLogTest, SetupLogToFileCarriesTheEarlyRecordsToOnePlainFile)
    {
        ExpectPassesInChild([&]() {
            // No Start here: SetupLogToFile takes the folder directly and needs neither
            // configuration nor set-up.
            InitExe();
            QmLogV2::RootNode().Add(QmLogV2::g_warning, c_early);
            const fs::path dir = m_dir / "own";

            AppUtils::SetupLogToFile(dir);

            EXPECT_THAT(DirectionIds(), ElementsAre("file"));
            const std::vector<fs::path> files = FilesBelow(dir);
            // Has to stop the test on another count, since files[0] is used below.
            ASSERT_EQ(files.size(), 1u);
            EXPECT_FALSE(IsScrambled(files[0]));
            EXPECT_TRUE(InOrder(ReadBytes(files[0]), {"--- going to copy ", "[_R] ", c_early,
                                                      " records are copied from default log config ---"}));
            // The chosen folder lies outside the data home, so its file counts as a stray. Being
            // the only one, it shows that the default temporary file is gone.
            EXPECT_THAT(StrayLogFiles(), ElementsAre(files[0]));
        });
    }

    TEST_F(SetupLogTest, SetupLogToFileThatCannotOpenThrowsAndKeepsTheDefaults)
    {
        ExpectPassesInChild([&]() {
            InitExe();
            QmLogV2::RootNode().Add(QmLogV2::g_warning, c_early);
            // Remembered so that the state after the failure can be compared with it. Exactly one
            // file is required because before[0] is read at the end.
            const std::vector<fs::path> before = StrayLogFiles();
            ASSERT_EQ(before.size(), 1u);

            EXPECT_THROW(AppUtils::SetupLogToFile(m_exe / "own"), std::exception);

            // The default directions are still installed, so a failed call leaves logging as it
            // was, and the early record stays in its file.
            EXPECT_THAT(DirectionIds(), ElementsAre("tmp-file", "mem-store"));
            EXPECT_EQ(StrayLogFiles(), before);
            EXPECT_THAT(ReadBytes(before[0]), HasSubstr(c_early));
        });
    }

    TEST(MakeRegexpForFileExtTest, MatchesAnyNameWithTheExtensionInAnyCase)
    {
        // exactMatch needs the whole name to fit, so "alog" fails for want of the dot. indexIn
        // searches inside the text and returns -1 when it finds nothing, so zero or more means a
        // hit.
        const QRegExp rx = AppUtils::MakeRegexpForFileExt(QStringLiteral("log"));
        EXPECT_TRUE(rx.exactMatch(QStringLiteral("a.log")));
        EXPECT_TRUE(rx.exactMatch(QStringLiteral("dir/x.y.LOG")));
        EXPECT_FALSE(rx.exactMatch(QStringLiteral("alog")));
        // Searched, it is found inside names too: not a mask for deleting.
        EXPECT_GE(rx.indexIn(QStringLiteral("notes.log.txt")), 0);
    }
}
