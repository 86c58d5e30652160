#include "Platform/DetachedProcess.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Support/DetachedRecord.h"
#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

// The program started detached is /bin/sh with a script that writes what it
// sees into a record file in its working directory and ends. The checks of
// "no child left" look at every child of the test process: ctest runs each
// case in a process of its own.

namespace DetachedProcessTests
{
    namespace
    {
        namespace fs = boost::filesystem;

        using Platform::StartDetachedProcess;

        const char* const c_recordName = "record";

        // Descriptors are looked at first, before the shell opens any of its
        // own; the record is written aside and renamed, so it appears whole.
        const std::string c_recordScript = "open=''; for fd in 0 1 2 $FDS; do"
                                           " test -e /proc/self/fd/$fd && open=\"$open $fd\"; done;"
                                           " { echo \"fds=$open\"; echo \"cwd=$(pwd)\"; echo \"ppid=$PPID\";"
                                           " echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";"
                                           " echo \"mark=${SONVALE_DETACHED_MARK-unset}\";"
                                           " echo \"longer=${SONVALE_DETACHED_MARK_LONGER-unset}\";"
                                           " for a in \"$@\"; do echo \"arg=$a\"; done;"
                                           " } > record.part && mv record.part record";

        using TestSupport::RecordField;
        using TestSupport::RecordFields;
        using TestSupport::RecordLines;

        bool WaitForRecord(const fs::path& dir, RecordLines& record)
        {
            return TestSupport::WaitForRecord(dir / c_recordName, record);
        }

        std::wstring StartRecorder(const fs::path& dir, const std::vector<std::string>& args = {},
                                   const std::string& fds = "", const std::vector<std::string>& envSet = {})
        {
            std::vector<std::string> all = {"-c", "FDS='" + fds + "'; " + c_recordScript, "sh"};
            all.insert(all.end(), args.begin(), args.end());
            return StartDetachedProcess("/bin/sh", all, dir.string(), envSet);
        }

        class DetachedProcessTest : public testing::Test
        {
        private:
            ScopedTempDir m_tmp;

        protected:
            const fs::path m_dir = fs::canonical(m_tmp.Path());
        };

        TEST_F(DetachedProcessTest, ProgramRunsWithItsArgumentsInTheGivenDirectory)
        {
            ASSERT_EQ(StartRecorder(m_dir, {"a b", "", "\xc3\xa4"}), L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "cwd"), m_dir.string());
            EXPECT_EQ(RecordFields(record, "arg"), (std::vector<std::string>{"a b", "", "\xc3\xa4"}));
        }

        TEST_F(DetachedProcessTest, ProgramIsNoChildOfOursAndHasASessionOfItsOwn)
        {
            ASSERT_EQ(StartRecorder(m_dir), L"");
            // Its parent has ended and was reaped before the call returned.
            EXPECT_TRUE(TestSupport::HasNoChildProcess());

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_NE(RecordField(record, "ppid"), std::to_string(getpid()));
            EXPECT_NE(RecordField(record, "sid"), "missing");
            EXPECT_NE(RecordField(record, "sid"), std::to_string(getsid(0)));
        }

        TEST_F(DetachedProcessTest, ProgramGetsOnlyTheStandardDescriptors)
        {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0); // without O_CLOEXEC, as a careless host would
            const int c_fd = 57;
            ASSERT_EQ(dup2(fds[1], c_fd), c_fd);

            const std::wstring error =
                StartRecorder(m_dir, {}, std::to_string(fds[0]) + " " + std::to_string(fds[1]) + " " + std::to_string(c_fd));
            close(c_fd);
            close(fds[0]);
            close(fds[1]);
            ASSERT_EQ(error, L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "fds"), " 0 1 2");
        }

        // The environment as it is now, not as the process was started with.
        TEST_F(DetachedProcessTest, ProgramGetsTheEnvironmentAsChangedSinceTheStart)
        {
            ASSERT_EQ(setenv("SONVALE_DETACHED_MARK", "now", 1), 0);
            const std::wstring error = StartRecorder(m_dir);
            unsetenv("SONVALE_DETACHED_MARK");
            ASSERT_EQ(error, L"");

            RecordLines record;
            ASSERT_TRUE(WaitForRecord(m_dir, record));
            EXPECT_EQ(RecordField(record, "mark"), "now");
        }

        // A variable given for the program replaces ours of that name, or is
        // added; a name that only begins like it stays as it is.
        TEST_F(DetachedProcessTest, ProgramGetsTheVariablesSetForIt)
        {
            // Ours set, and not set.
            for (const char* ours : {"ours", static_cast<const char*>(nullptr)})
            {
                if (ours != nullptr)
                {
                    ASSERT_EQ(setenv("SONVALE_DETACHED_MARK", ours, 1), 0);
                }
                ASSERT_EQ(setenv("SONVALE_DETACHED_MARK_LONGER", "kept", 1), 0);
                const std::wstring error = StartRecorder(m_dir, {}, "", {"SONVALE_DETACHED_MARK=given=x"});
                unsetenv("SONVALE_DETACHED_MARK");
                unsetenv("SONVALE_DETACHED_MARK_LONGER");
                ASSERT_EQ(error, L"");

                RecordLines record;
                ASSERT_TRUE(WaitForRecord(m_dir, record));
                EXPECT_EQ(RecordField(record, "mark"), "given=x");
                EXPECT_EQ(RecordField(record, "longer"), "kept");
                fs::remove(m_dir / c_recordName);
            }
        }

        struct StartFailureCase
        {
            const char* name;
            // Makes the program (and the working directory) in dir; the error is
            // "Cannot execute '<program>': " and the system's text for err.
            void (*prepare)(const fs::path& dir, std::string& program, std::string& workDir);
            int err;
        };

        void PrintTo(const StartFailureCase& c, std::ostream* os)
        {
            *os << c.name;
        }

        void WriteProgram(const fs::path& file, const std::string& text, fs::perms perms)
        {
            std::ofstream(file.string()) << text;
            fs::permissions(file, perms);
        }

        const StartFailureCase c_startFailures[] = {
            {"missing program",
             [](const fs::path& dir, std::string& program, std::string&) { program = (dir / "none").string(); },
             ENOENT},
            {"file without the x bit",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 WriteProgram(program, "#!/bin/sh\n", fs::owner_read | fs::owner_write);
             },
             EACCES},
            {"executable that is no program",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 WriteProgram(program, "no program here\n", fs::owner_all);
             },
             ENOEXEC},
            {"directory",
             [](const fs::path& dir, std::string& program, std::string&) {
                 program = (dir / "prog").string();
                 fs::create_directory(program);
             },
             EACCES},
            {"working directory missing",
             [](const fs::path& dir, std::string& program, std::string& workDir) {
                 program = "/bin/true";
                 workDir = (dir / "none").string();
             },
             ENOENT},
        };

        class DetachedStartFailureTest : public DetachedProcessTest,
                                         public testing::WithParamInterface<StartFailureCase>
        {
        };

        TEST_P(DetachedStartFailureTest, IsReportedAndLeavesNoChild)
        {
            std::string program;
            std::string workDir = m_dir.string();
            GetParam().prepare(m_dir, program, workDir);

            const std::wstring expected = L"Cannot execute '" + Utils::LocaleStringToUnicode(program) +
                                          L"': " + Utils::LocaleStringToUnicode(std::strerror(GetParam().err));
            EXPECT_EQ(StartDetachedProcess(program, {}, workDir), expected);
            EXPECT_TRUE(TestSupport::HasNoChildProcess());
        }

        INSTANTIATE_TEST_SUITE_P(Cases, DetachedStartFailureTest, testing::ValuesIn(c_startFailures));

        // Such a host never sees its children end: the system reaps them.
        TEST_F(DetachedProcessTest, HostThatIgnoresChildrenStillLearnsTheOutcome)
        {
            struct sigaction ignore {};
            struct sigaction old {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);

            const std::wstring missing = StartDetachedProcess((m_dir / "none").string(), {}, "");
            const std::wstring started = StartRecorder(m_dir);
            sigaction(SIGCHLD, &old, nullptr);

            EXPECT_EQ(missing, L"Cannot execute '" + Utils::LocaleStringToUnicode((m_dir / "none").string()) +
                                   L"': " + Utils::LocaleStringToUnicode(std::strerror(ENOENT)));
            ASSERT_EQ(started, L"");
            RecordLines record;
            EXPECT_TRUE(WaitForRecord(m_dir, record));
        }

        TEST_F(DetachedProcessTest, ExecutableFileIsARegularFileWeMayRun)
        {
            WriteProgram(m_dir / "run", "#!/bin/sh\n", fs::owner_all);
            WriteProgram(m_dir / "read", "#!/bin/sh\n", fs::owner_read | fs::owner_write);
            fs::create_directory(m_dir / "dir");
            ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0700), 0);
            fs::create_symlink(m_dir / "run", m_dir / "link");

            const std::map<std::string, bool> expected = {{"run", true},   {"link", true}, {"read", false},
                                                          {"dir", false},  {"fifo", false}, {"none", false}};
            for (const auto& entry : expected)
                EXPECT_EQ(Platform::IsExecutableFile((m_dir / entry.first).string()), entry.second) << entry.first;
        }

        TEST(DetachedProcessDeathTest, EmptyPathIsFatal)
        {
            EXPECT_EXIT(StartDetachedProcess("", {}, ""), testing::KilledBySignal(SIGTERM),
                        FatalText("!path.empty()"));
        }
    }
}
