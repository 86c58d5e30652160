#include "CrashReporter/CrashHook.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CrashReportFile.h"
#include "CrashReporter/CrashFileSaver.h"
#include "ESS/Assert.h"
#include "Platform/Exit.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/HookLog.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/TextFileWriter.h"

namespace
{
    namespace fs = std::filesystem;

    const char* const c_hookDirVar = "CRASH_HOOK_TEST_DIR";
    const std::regex c_reportName(R"(crash-\d{6}-\d{6}(-\d+)?\.crash)");

    // The hook is installed once per process, so every crash happens in a
    // death-test child, which re-runs the test body: it finds the parent's
    // scratch directory through the environment, runs as <dir>/tool.so with
    // <dir> as TMPDIR and writes its reports to <dir>/reports. Only the
    // parent (m_owner) prepares and inspects files.
    class CrashHookTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (m_owner)
            {
                std::ofstream(m_dir / "tool.so") << "";
            }
            m_reports = m_dir / "reports";
        }

        // Child side: the process state a crash needs, then the hook.
        void InstallInChild(const fs::path& reports) const
        {
            ::setenv("TMPDIR", m_dir.c_str(), 1);
            static std::string exe;
            exe = (m_dir / "tool.so").string();
            static char* argv[] = {exe.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");

            CrashReporter::HookParams params;
            params.reportsFolder = boost::filesystem::path(reports.string());
            CrashReporter::InstallHook(params);
        }

        // The one report in the reports folder, parsed; false (a failure
        // added) unless there is exactly one.
        bool OnlyReport(CrashReportFile::Parsed& report) const
        {
            const std::vector<std::string> names = ReportNames();
            EXPECT_EQ(1u, names.size());
            if (names.size() != 1)
                return false;
            report = CrashReportFile::Parse(CrashReportFile::ReadAll(m_reports / names[0]));
            return true;
        }

        std::vector<std::string> ReportNames() const
        {
            std::vector<std::string> names;
            if (fs::is_directory(m_reports))
                for (const auto& entry : fs::directory_iterator(m_reports))
                    names.push_back(entry.path().filename().string());
            return names;
        }

        ChildScratchDir m_scratch{c_hookDirVar, "CrashHookTest"};
        const fs::path m_dir = m_scratch.Path();
        fs::path m_reports;
        const bool m_owner = m_scratch.Owner();
    };

    TEST_F(CrashHookTest, FailedAssertionWritesOneReportAndEndsTheProcess)
    {
        const std::time_t before = std::time(nullptr);
        EXPECT_EXIT(
            {
                InstallInChild(m_reports);
                ESS_HALT("report me");
            },
            testing::KilledBySignal(SIGTERM), FatalText("report me"));
        if (!m_owner)
            return;
        const std::time_t after = std::time(nullptr);

        const std::vector<std::string> names = ReportNames();
        ASSERT_EQ(1u, names.size());
        EXPECT_TRUE(std::regex_match(names[0], c_reportName)) << names[0];
        bool stampInRange = false;
        for (std::time_t t = before; t <= after; ++t)
        {
            std::tm local{};
            ::localtime_r(&t, &local);
            char buff[32];
            std::strftime(buff, sizeof(buff), "crash-%y%m%d-%H%M%S.crash", &local);
            stampInRange = stampInRange || names[0] == buff;
        }
        EXPECT_TRUE(stampInRange) << names[0];

        const CrashReportFile::Parsed report = CrashReportFile::Parse(CrashReportFile::ReadAll(m_reports / names[0]));
        EXPECT_TRUE(report.bom);
        EXPECT_TRUE(report.wellFormed);
        EXPECT_THAT(report.Names(), testing::IsSupersetOf({"date-time", "text-brief", "text", "user"}));
        EXPECT_EQ("report me", report.Find("text-brief")->text);
        EXPECT_THAT(report.Find("text")->text, testing::HasSubstr(FatalMessage("report me")));
        EXPECT_EQ(nullptr, report.Find("extra-info"));

        struct stat st;
        ASSERT_EQ(0, ::stat((m_reports / names[0]).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777u);
    }

    TEST_F(CrashHookTest, ReportCarriesExtraInfoAndAttachmentsSetBeforeTheCrash)
    {
        EXPECT_EXIT(
            {
                InstallInChild(m_reports);
                const bool accepted = CrashReporter::IsHookSet() &&
                                      CrashReporter::AttachFile(boost::filesystem::path("/tmp/x.log"), "log") &&
                                      CrashReporter::SetExtraInfo(L"first") && CrashReporter::SetExtraInfo(L"second") &&
                                      CrashReporter::AttachFile(boost::filesystem::path("/tmp/y.cfg"), "cfg") &&
                                      CrashReporter::ResetCrashCount(5);
                if (!accepted)
                    std::_Exit(3);
                ESS_HALT("with extras");
            },
            testing::KilledBySignal(SIGTERM), FatalText("with extras"));
        if (!m_owner)
            return;

        CrashReportFile::Parsed report;
        ASSERT_TRUE(OnlyReport(report));
        const std::vector<std::string> all = report.Names();
        ASSERT_LE(6u, all.size());
        const std::vector<std::string> tail(all.end() - 6, all.end());
        EXPECT_EQ((std::vector<std::string>{"text-brief", "text", "extra-info", "user", "attach-log", "attach-cfg"}),
                  tail);
        EXPECT_EQ("second", report.Find("extra-info")->text);
        EXPECT_EQ("/tmp/x.log", report.Find("attach-log")->text);
        EXPECT_EQ("/tmp/y.cfg", report.Find("attach-cfg")->text);
    }

    TEST_F(CrashHookTest, FirstExitNoticeWritesNothing)
    {
        EXPECT_EXIT(
            {
                InstallInChild(m_reports);
                Platform::ExitInformation info;
                info.phase = 0;
                info.message = L"only the first notice";
                Platform::NotifyExitHandles(info);
                std::_Exit(7);
            },
            testing::ExitedWithCode(7), "");
        if (!m_owner)
            return;
        EXPECT_FALSE(fs::exists(m_reports));
    }

    // Two crashes in one second: the second report gets "-1". The parent takes
    // the plain name of every second the child may crash in beforehand. A
    // name seen taken is passed over without raising: the exception hooks
    // log, and the exit path must not wait for a thread that holds the log.
    TEST_F(CrashHookTest, TakenNameMovesTheReportToTheNextCounter)
    {
        if (m_owner)
        {
            fs::create_directory(m_reports);
            for (const std::string& stamp : CrashReportFile::StampsAhead())
                std::ofstream(m_reports / (stamp + ".crash")) << "earlier report";
        }
        EXPECT_EXIT(
            {
                InstallInChild(m_reports);
                static HookLog<Utils::TextFileWriter::NameTaken> raised;
                CrashReporter::CrashFileSaver::Writer::SetSectionObserver(
                    [](const std::string&)
                    {
                        if (!raised.messages.empty())
                            std::_Exit(5);
                    });
                ESS_HALT("second in this second");
            },
            testing::KilledBySignal(SIGTERM), FatalText("second in this second"));
        if (!m_owner)
            return;

        std::vector<std::string> written;
        for (const std::string& name : ReportNames())
        {
            const std::string bytes = CrashReportFile::ReadAll(m_reports / name);
            if (bytes != "earlier report")
                written.push_back(name);
        }
        ASSERT_EQ(1u, written.size());
        ASSERT_TRUE(std::regex_match(written[0], std::regex(R"(crash-\d{6}-\d{6}-1\.crash)"))) << written[0];
        EXPECT_TRUE(fs::exists(m_reports / (written[0].substr(0, 19) + ".crash")));
        const CrashReportFile::Parsed report = CrashReportFile::Parse(CrashReportFile::ReadAll(m_reports / written[0]));
        EXPECT_TRUE(report.bom);
        EXPECT_EQ("second in this second", report.Find("text-brief")->text);
    }

    // A link planted under the report's name is neither followed nor replaced:
    // one pointing at a file to spoil, and a dangling one, which an open with
    // O_CREAT alone would follow to create its target.
    TEST_F(CrashHookTest, PlantedLinkIsNeverWrittenThrough)
    {
        for (const bool dangling : {false, true})
        {
            const fs::path folder = m_dir / (dangling ? "dangling" : "victim");
            const fs::path target = m_dir / (dangling ? "absent" : "precious");
            if (m_owner)
            {
                fs::create_directory(folder);
                if (!dangling)
                    std::ofstream(target) << "precious";
                for (const std::string& stamp : CrashReportFile::StampsAhead())
                    fs::create_symlink(target, folder / (stamp + ".crash"));
            }
            EXPECT_EXIT(
                {
                    InstallInChild(folder);
                    ESS_HALT("not through the link");
                },
                testing::KilledBySignal(SIGTERM), FatalText("not through the link"));
            if (!m_owner)
                continue;

            if (dangling)
                EXPECT_FALSE(fs::exists(target));
            else
                EXPECT_EQ("precious", CrashReportFile::ReadAll(target));
            std::vector<std::string> regular;
            for (const auto& entry : fs::directory_iterator(folder))
                if (!fs::is_symlink(entry.symlink_status()))
                    regular.push_back(entry.path().filename().string());
            ASSERT_EQ(1u, regular.size()) << folder;
            EXPECT_TRUE(std::regex_match(regular[0], std::regex(R"(crash-\d{6}-\d{6}-1\.crash)"))) << regular[0];
        }
    }

    // Another thread keeps attaching files while this one crashes: the report
    // lists some first part of them, in order, none half-added.
    TEST_F(CrashHookTest, AttachmentsAddedDuringTheCrashStayConsistent)
    {
        EXPECT_EXIT(
            {
                InstallInChild(m_reports);
                Gate started;
                std::thread attacher(
                    [&started]
                    {
                        for (int i = 0; i < 5000; ++i)
                        {
                            const std::string name = "a" + std::to_string(i);
                            CrashReporter::AttachFile(boost::filesystem::path("/tmp/" + name), name);
                            if (i == 0)
                                started.Open();
                        }
                    });
                attacher.detach(); // the crash ends it
                if (!started.WaitOpen())
                    std::_Exit(3);
                ESS_HALT("while attaching");
            },
            testing::KilledBySignal(SIGTERM), FatalText("while attaching"));
        if (!m_owner)
            return;

        CrashReportFile::Parsed report;
        ASSERT_TRUE(OnlyReport(report));
        EXPECT_TRUE(report.wellFormed);
        int next = 0;
        for (const CrashReportFile::Section& section : report.sections)
        {
            if (section.name.compare(0, 7, "attach-") != 0)
                continue;
            const std::string name = "a" + std::to_string(next++);
            EXPECT_EQ("attach-" + name, section.name);
            EXPECT_EQ("/tmp/" + name, section.text);
        }
        EXPECT_LE(1, next);
    }

    // An assertion inside the report writer: the exit path is already under
    // way, so it is a nested exit, never a second report or a hang.
    TEST_F(CrashHookTest, AssertionWhileWritingTheReportEndsAsNestedExit)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(90);
                InstallInChild(m_reports);
                CrashReporter::CrashFileSaver::Writer::SetSectionObserver(
                    [](const std::string& name)
                    {
                        if (name == "os-version")
                            ESS_HALT("broken inside the writer");
                    });
                ESS_HALT("first failure");
            },
            testing::KilledBySignal(SIGTERM),
            FatalText("first failure") + "(.|\n)*" + FatalText("broken inside the writer") +
                "(.|\n)*\nRecursive exit!\n");
        if (!m_owner)
            return;
        EXPECT_EQ(1u, ReportNames().size());
    }

    // The report calls out while it is written (exception hooks, the debug
    // log, the log root), and a thread that holds such a lock may be attaching
    // a file right then (the logging set-up does): the attachment must not
    // wait for the report. The writer's section observer stands for the call
    // out and waits until the other thread's attachment has returned.
    TEST_F(CrashHookTest, FileAttachedWhileTheReportIsWrittenDoesNotWaitForIt)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                InstallInChild(m_reports);
                CrashReporter::AttachFile(boost::filesystem::path("/tmp/early.log"), "early");
                Gate inReport;
                Gate attached;
                CrashReporter::CrashFileSaver::Writer::SetSectionObserver(
                    [&](const std::string& name)
                    {
                        if (name != "os-version")
                            return;
                        inReport.Open();
                        if (!attached.WaitOpen())
                            std::_Exit(3);
                    });
                std::thread attacher(
                    [&]
                    {
                        if (!inReport.WaitOpen())
                            std::_Exit(4);
                        CrashReporter::AttachFile(boost::filesystem::path("/tmp/late.log"), "late");
                        attached.Open();
                    });
                attacher.detach(); // the crash ends it
                ESS_HALT("attach meanwhile");
            },
            testing::KilledBySignal(SIGTERM), FatalText("attach meanwhile"));
        if (!m_owner)
            return;

        CrashReportFile::Parsed report;
        ASSERT_TRUE(OnlyReport(report));
        EXPECT_TRUE(report.wellFormed);
        ASSERT_NE(nullptr, report.Find("attach-early"));
        EXPECT_EQ(nullptr, report.Find("attach-late")); // attached after the report took its copy
    }

    // The failure of a second installation is reported like any other crash,
    // without the installation's lock standing in the report's way.
    TEST_F(CrashHookTest, SecondInstallationIsFatalAndStillReported)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(90);
                InstallInChild(m_reports);
                CrashReporter::HookParams again;
                again.reportsFolder = boost::filesystem::path((m_dir / "elsewhere").string());
                CrashReporter::InstallHook(again);
            },
            testing::KilledBySignal(SIGTERM), FatalText("g_pHook == 0"));
        if (!m_owner)
            return;
        CrashReportFile::Parsed report;
        ASSERT_TRUE(OnlyReport(report));
        EXPECT_EQ("g_pHook == 0", report.Find("text-brief")->text);
        EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    }

    TEST_F(CrashHookTest, UnusableReportsFolderHaltsTheReporter)
    {
        if (m_owner)
            std::ofstream(m_dir / "plain") << "x";
        struct Case
        {
            fs::path folder;
            std::string reason;
        };
        const Case cases[] = {
            // CheckAndCreatePath cannot make a folder below a file.
            {m_dir / "plain" / "reports", "CrashReporter halt\nAssertion\n"},
            // The folder "exists" but is a file, so the report cannot be opened.
            {m_dir / "plain",
             "CrashReporter halt\nUnexpected exception in Callback\\(\\); Exception \n>>>\nCan't open file "},
        };
        for (const Case& c : cases)
        {
            EXPECT_EXIT(
                {
                    InstallInChild(c.folder);
                    ESS_HALT("no place for a report");
                },
                testing::KilledBySignal(SIGTERM), c.reason)
                << c.folder;
        }
    }

    TEST(CrashHookNotInstalledTest, ChangesAreRefusedWithoutAHook)
    {
        // No test of this binary installs the hook outside a death-test child.
        EXPECT_FALSE(CrashReporter::IsHookSet());
        EXPECT_FALSE(CrashReporter::AttachFile(boost::filesystem::path("/tmp/x.log"), "log"));
        EXPECT_FALSE(CrashReporter::SetExtraInfo(L"extra"));
        EXPECT_FALSE(CrashReporter::ResetCrashCount(3));
    }
}
