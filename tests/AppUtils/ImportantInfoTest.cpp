/*
 * Checks the one record that LogImportantInfo adds to a log root, and how CreateRaiiWatchdog
 * treats the values of a configuration key. The calls under test run in the child of an
 * EXPECT_EXIT. The first suite hands its result back through a file in the test folder, the second
 * through the way the child ends and its error stream. In a child the executable record is set
 * first, then the configuration where a case needs it, then the call is made. The parent writes
 * the input files before the child starts and compares afterwards.
 */
#include "AppUtils/ImportantInfo.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <QtGlobal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppConfigTestDir.h"
#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfig.h"
#include "Platform/OsVersion.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedTimeZone.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

// The executable record, the debug-mode answer and the configuration are set
// once per process: every case does its work in a death-test child.

namespace ImportantInfoTests
{
    namespace
    {
        using testing::HasSubstr;
        using testing::MatchesRegex;

        struct Record
        {
            std::string tag;
            std::string text;
        };

        // The records that a child saw, as it wrote them for its parent.
        struct ChildRecords
        {
            // First line of the file. The parent needs it to build the "PID: " line, as its own
            // process id differs.
            std::string pid;
            std::vector<Record> records;
        };

        class ImportantInfoTest : public AppConfigTestDir, public testing::WithParamInterface<bool>
        {
        protected:
            // Child side: the records of one call, with the child's process id.
            void WriteRecordsOfOneCall() const
            {
                // Both logs and file live in this method, so the stream is flushed and closed on
                // return. That has to come before the child's std::_Exit, which runs no
                // destructors.
                LogTestRoot log;
                // Empties the root, so that the Take below returns only what came from the call
                // onward.
                log.Take();
                AppUtils::LogImportantInfo(log.R());
                std::ofstream out((m_dir / c_recordsFile).string(), std::ios::binary | std::ios::trunc);
                out << ::getpid() << '\n';
                // The texts hold line breaks themselves, so records are cut by control characters
                // rather than by lines.
                for (const QmLogV2::LogRecord& record : log.Take())
                    out << record.Tag() << c_fieldEnd << Utils::WstringToUtf8(record.Text()) << c_recordEnd;
            }

            // Reverses WriteRecordsOfOneCall. Content without a line break gives an empty pid and
            // no records, and the count check in the test then fails.
            ChildRecords ReadChildRecords() const
            {
                const std::string all = ReadFile(m_dir / c_recordsFile);
                ChildRecords res;
                const std::size_t pidEnd = all.find('\n');
                if (pidEnd == std::string::npos)
                    return res;
                res.pid = all.substr(0, pidEnd);
                std::size_t begin = pidEnd + 1;
                // Reads only records with their end mark; a cut-off last one is dropped. For
                // "7\nA\x1fx\x1e", pidEnd is 1, begin 2 and end 5, so item is "A\x1fx", split is
                // 1, and the record has tag "A" and text "x".
                for (std::size_t end = all.find(c_recordEnd, begin); end != std::string::npos;
                     begin = end + 1, end = all.find(c_recordEnd, begin))
                {
                    const std::string item = all.substr(begin, end - begin);
                    const std::size_t split = item.find(c_fieldEnd);
                    res.records.push_back(Record{item.substr(0, split), item.substr(split + 1)});
                }
                return res;
            }

            // The record's text, line by line, from the sources that it names.
            std::string ExpectedText(const std::string& pid, bool debugMode)
            {
                // argv points into arg0, so the string has to be modifiable and must outlive the
                // ExeName constructor. The record is built locally here because InitExe sets the
                // process-wide one, and the test calls that only in the child.
                std::string arg0 = m_exe.string();
                char* argv[] = {arg0.data(), nullptr};
                const Utils::ExeName exe(1, argv, "{", "}");
                const Platform::OsVersion os;
                const AppUtils::AppBuildInfo build;
                const std::string ciPage = build.JenkinsUrl();
                // Lines that depend on a source vanish whole, line end included: the CI page when
                // its URL is empty, the debug line when the mode is off. The offset is fixed by
                // m_zone: in a POSIX zone string the sign counts west of Greenwich, so "NPT-5:45"
                // is shown as +05:45.
                return "OS: " + Utils::WstringToUtf8(os.m_description) + " (ver " +
                       Utils::WstringToUtf8(os.VersionString()) + ")\n" +
                       "Build Original: " + build.GetFullBuildInfo(false) + "\n" +
                       Utils::WstringToUtf8(exe.Info()) + "\n" +
                       "VORoro@UNIX\n"
                       "UTC offset +05:45\n"
                       "PID: " + pid + "\n" +
                       (ciPage.empty() ? std::string() : ciPage + "\n") +
                       (debugMode ? "debug mode is enabled!\n" : "") +
                       "Qt version: " + qVersion() + "\n";
            }

        private:
            static constexpr const char* c_recordsFile = "records.bin";
            static constexpr char c_fieldEnd = '\x1f';
            // This byte must not occur in a tag or text, or one record would be read as two.
            static constexpr char c_recordEnd = '\x1e';
            // A zone without summer time, whose offset no other zone shares.
            ScopedTimeZone m_zone{"NPT-5:45"};
        };

        SONVALE_OWN_PROCESS_SUITE(ImportantInfoTest);

        TEST_P(ImportantInfoTest, OneImportantRecordBetweenTheScopeTraces)
        {
            const bool debugMode = GetParam();
            // An empty file is enough to switch the mode on. It has to exist before the child
            // asks, because the answer is fixed at the first question.
            if (debugMode)
                WriteFile("debug.mode", "");
            // Exit code 0 shows only that the child got to its end. The records are judged in the
            // parent, where a failed expectation counts for the test.
            EXPECT_EXIT(
                {
                    InitExe();
                    WriteRecordsOfOneCall();
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0), "");

            const ChildRecords seen = ReadChildRecords();
            // Stops the test here on another count, since the checks below index records 0 to 2.
            ASSERT_EQ(3u, seen.records.size());
            EXPECT_EQ("LogTrace", seen.records[0].tag);
            EXPECT_THAT(seen.records[0].text,
                        MatchesRegex("scope> @\".*ImportantInfo\\.cpp:[0-9]+ in .*LogImportantInfo\\(.*\""));
            EXPECT_EQ("Important", seen.records[1].tag);
            EXPECT_EQ(ExpectedText(seen.pid, debugMode), seen.records[1].text);
            EXPECT_EQ("LogTrace", seen.records[2].tag);
            // "scope> " is seven characters long, so substr(7) leaves the quoted place. The
            // closing trace has to repeat it exactly.
            EXPECT_EQ("scope< " + seen.records[0].text.substr(7), seen.records[2].text);
        }

        INSTANTIATE_TEST_SUITE_P(DebugMode, ImportantInfoTest, testing::Values(false, true),
                                 [](const testing::TestParamInfo<bool>& param) { return param.param ? "On" : "Off"; });

        class WatchdogFromConfigTest : public AppConfigTestDir
        {
        protected:
            WatchdogFromConfigTest()
            {
                // One value for each way a key can go: ten minutes, too long to fire during the
                // test; 5 ms, which fires; a number with a unit behind it; and 2^31, one more than
                // a signed 32-bit integer holds. "WatchAbsent" is left out on purpose, as the case
                // without a value.
                WriteFile("config.ini", "WatchLong = 600000\r\n"
                                        "WatchSoon = 5\r\n"
                                        "WatchWord = 5s\r\n"
                                        "WatchHuge = 2147483648\r\n");
            }

            // Child side.
            void SetUpProcess()
            {
                InitExe();
                AppUtils::AppConfigInstanceSet(DefaultParams());
            }

            // Child side: what a guard made from the key does when released at once.
            static std::string Outcome(const std::string& key)
            {
                // Turns the three expected results into text. An exception of another type is not
                // caught here and fails the case.
                try
                {
                    std::unique_ptr<Utils::RaiiWatchdog> guard = AppUtils::CreateRaiiWatchdog(key);
                    if (!guard)
                        return key + ": none\n";
                    // Released before the text is built, so "released" is reported only once the
                    // guard's destructor has returned.
                    guard.reset();
                    return key + ": armed, released\n";
                }
                catch (const BadLexicalCast&)
                {
                    return key + ": BadLexicalCast\n";
                }
            }
        };

        SONVALE_OWN_PROCESS_SUITE(WatchdogFromConfigTest);

        TEST_F(WatchdogFromConfigTest, KeyDecidesWhetherThereIsAWatchdog)
        {
            // The marks "<<" and ">>" frame the four answers. Other output may stand around them,
            // but none in between, as HasSubstr compares the whole stretch.
            EXPECT_EXIT(
                {
                    SetUpProcess();
                    std::cerr << "<<" << Outcome("WatchAbsent") << Outcome("WatchLong") << Outcome("WatchWord")
                              << Outcome("WatchHuge") << ">>" << std::flush;
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0),
                HasSubstr("<<WatchAbsent: none\n"
                          "WatchLong: armed, released\n"
                          "WatchWord: BadLexicalCast\n"
                          "WatchHuge: BadLexicalCast\n>>"));
        }

        TEST_F(WatchdogFromConfigTest, GuardAliveAfterItsDelayEndsTheProcessNamingTheKey)
        {
            // The guard needs a name here: a temporary would be released at the end of its
            // statement, before the 5 ms are over. Running on to std::_Exit(0) fails the case,
            // because only an end by SIGTERM is accepted.
            EXPECT_EXIT(
                {
                    SetUpProcess();
                    const std::unique_ptr<Utils::RaiiWatchdog> guard = AppUtils::CreateRaiiWatchdog("WatchSoon");
                    // The guarded stretch never ends; the gate's limit only turns a
                    // watchdog that never fires into a failure.
                    Gate never;
                    never.WaitOpen();
                    std::cerr << "the watchdog did not fire" << std::endl;
                    std::_Exit(0);
                },
                testing::KilledBySignal(SIGTERM),
                HasSubstr(FatalMessage("RaiiWatchdog, delay 5 ms for parameter WatchSoon")));
        }
    }
}
