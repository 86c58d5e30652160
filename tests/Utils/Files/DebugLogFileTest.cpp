/*
 * Runs the debug log in child processes and judges it by what they leave behind: files in the
 * scratch directory and the way the child ended. In the fixture tests the child calls StartChild
 * before its first Write, and the parent looks at the files once EXPECT_EXIT has returned.
 * Redirected text stays in the child's own memory, so that result comes back through the exit code
 * instead. The death tests at the end do without the fixture and expect a failure inside the log
 * to end the process.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ESS/Assert.h"
#include "Platform/Exit.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/DebugLogFile.h"

namespace
{
    namespace fs = std::filesystem;

    // Expected once, at the very start of the file, even when a later run appends.
    const std::string c_bom = "\xEF\xBB\xBF";
    const char* const c_dirVar = "DEBUG_LOG_FILE_TEST_DIR";
    // "2024-03-05 14:22:01.123 03/05/2024: "
    const std::string c_stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d\\d/\\d\\d/\\d{4}: ";

    // A file that cannot be opened reads as an empty string, and binary mode keeps the bytes as
    // they are.
    std::string ReadAll(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void WriteAll(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The debug log is opened once per process, so every scenario runs in a
    // child process (a death-test child re-runs the test body). The child
    // finds the parent's scratch directory through the environment, uses it
    // as TMPDIR and runs as the executable <dir>/tool.so; the parent then
    // inspects <dir>/debug_log_tool.txt. Files are prepared by the parent
    // only (m_owner), as the child passes through the same lines again.
    class DebugLogFileTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (m_owner)
            {
                WriteAll(m_dir / "tool.so", "");
            }
            m_log = m_dir / "debug_log_tool.txt";
        }

        // In the child: the process-wide set-up the debug log relies on.
        void StartChild(const fs::path& tempDir) const
        {
            ::setenv("TMPDIR", tempDir.c_str(), 1);
            std::string exe = (m_dir / "tool.so").string();
            char* argv[] = {exe.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        void StartChild() const { StartChild(m_dir); }

        // m_dir and m_owner are read from this member, so it must be declared before them.
        ChildScratchDir m_scratch{c_dirVar, "DebugLogFileTest"};
        const fs::path m_dir = m_scratch.Path();
        fs::path m_log;
        const bool m_owner = m_scratch.Owner();
    };

    TEST_F(DebugLogFileTest, WritesStampedAndBareLinesToAPrivateFileNamedAfterTheExecutable)
    {
        // std::_Exit runs no destructors and flushes no streams, so a line counts only if Write
        // itself has brought it to the file.
        EXPECT_EXIT(
            {
                StartChild();
                Utils::DebugLogFile::Write(std::wstring(L"a"), true);
                Utils::DebugLogFile::Write(std::string("b {}"), false);
                Utils::DebugLogFile::Write(std::wstring(L"caf\u00e9"), false);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");

        const std::string text = ReadAll(m_log);
        // The braces pass through unchanged, so the text is not taken as a format string, and the
        // wide accented letter arrives as the two UTF-8 bytes C3 A9.
        EXPECT_TRUE(std::regex_match(text, std::regex(c_bom + c_stamp + "a\nb \\{\\}\ncaf\xC3\xA9\n"))) << text;

        struct stat st;
        ASSERT_EQ(0, ::stat(m_log.c_str(), &st));
        // The mask keeps the set-id and sticky bits too, so nothing but read and write for the
        // owner is accepted.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    TEST_F(DebugLogFileTest, AppendsToTheLogOfAnEarlierRun)
    {
        if (m_owner)
            WriteAll(m_log, c_bom + "earlier\n");
        EXPECT_EXIT(
            {
                StartChild();
                Utils::DebugLogFile::Write(std::string("later"), false);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        // No second byte order mark is put between the old text and the new line.
        EXPECT_EQ(ReadAll(m_log), c_bom + "earlier\nlater\n");
    }

    TEST_F(DebugLogFileTest, SymbolicLinkInPlaceOfTheLogIsNotFollowed)
    {
        const fs::path victim = m_dir / "victim";
        if (m_owner)
        {
            WriteAll(victim, "keep");
            fs::create_symlink(victim, m_log);
        }
        EXPECT_EXIT(
            {
                StartChild();
                Utils::DebugLogFile::Write(std::string("planted"), true);
                Utils::DebugLogFile::Write(std::string("planted"), false);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        // The stamped and the bare line are both dropped: the link is neither written through nor
        // replaced by a file.
        EXPECT_EQ(ReadAll(victim), "keep");
        EXPECT_TRUE(fs::is_symlink(m_log));
    }

    TEST_F(DebugLogFileTest, AnotherUsersLogIsNotUsed)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
        if (m_owner)
        {
            WriteAll(m_log, "theirs\n");
            ASSERT_EQ(0, ::chown(m_log.c_str(), 65534, 65534));
        }
        // The child runs as root, whom file permissions would not stop, so an unchanged file shows
        // that its owner was taken into account.
        EXPECT_EXIT(
            {
                StartChild();
                Utils::DebugLogFile::Write(std::string("mine"), false);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(ReadAll(m_log), "theirs\n");
    }

    TEST_F(DebugLogFileTest, FailedOpenIsNotRetriedWhenTheDirectoryAppears)
    {
        const fs::path later = m_dir / "later";
        // TMPDIR names a directory that does not exist yet, so the first Write cannot open the
        // log. The second comes after the directory was made and must still be dropped, as the
        // first outcome lasts for the process. The empty cwd would reveal a fallback to a relative
        // path.
        EXPECT_EXIT(
            {
                StartChild(later);
                fs::create_directory(m_dir / "cwd");
                fs::current_path(m_dir / "cwd");
                Utils::DebugLogFile::Write(std::string("dropped"), true);
                fs::create_directory(later);
                Utils::DebugLogFile::Write(std::string("dropped too"), false);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_TRUE(fs::is_directory(later));
        EXPECT_TRUE(fs::is_empty(later));
        EXPECT_TRUE(fs::is_empty(m_dir / "cwd")); // not written beside the host either
    }

    // Filled only inside the child; the parent's copies stay empty, which is why the comparison
    // happens before the child exits.
    std::vector<std::wstring> g_redirected;
    std::vector<std::wstring> g_redirectedLater;

    void Redirect(const std::wstring& text)
    {
        g_redirected.push_back(text);
    }

    void RedirectLater(const std::wstring& text)
    {
        g_redirectedLater.push_back(text);
    }

    TEST_F(DebugLogFileTest, RedirectTakesBareLinesAndTheFileStaysAsItWas)
    {
        // The first line goes to the file, the second to Redirect without a stamp although one was
        // asked for. Setting RedirectLater replaces Redirect rather than adding to it, so each
        // vector ends with exactly one line.
        EXPECT_EXIT(
            {
                StartChild();
                Utils::DebugLogFile::Write(std::string("to file"), false);
                Utils::DebugLogFile::SetRedirect(&Redirect);
                Utils::DebugLogFile::Write(std::wstring(L"first {}"), true);
                Utils::DebugLogFile::SetRedirect(&RedirectLater);
                Utils::DebugLogFile::Write(std::string("second"), false);
                const bool ok = g_redirected == std::vector<std::wstring>{L"first {}"} &&
                                g_redirectedLater == std::vector<std::wstring>{L"second"};
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(ReadAll(m_log), c_bom + "to file\n");
    }

    TEST_F(DebugLogFileTest, ConcurrentLinesNeverInterleave)
    {
        // Both must stay compile-time constants, as the lambda below reads linesEach without
        // capturing it. The pattern further down allows a single digit for the writer, which
        // limits threads to ten.
        const int threads = 4;
        const int linesEach = 300;
        EXPECT_EXIT(
            {
                StartChild();
                std::vector<std::thread> writers;
                for (int t = 0; t < threads; ++t)
                {
                    // t is captured by value because the loop changes it. Every other line is
                    // stamped, so both kinds of output compete for the file.
                    writers.emplace_back([t] {
                        for (int i = 0; i < linesEach; ++i)
                            Utils::DebugLogFile::Write("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                                           " " + std::string(64, 'x'),
                                                       i % 2 == 0);
                    });
                }
                for (std::thread& w : writers)
                    w.join();
                // A normal exit lets ThreadSanitizer turn a report into a failing exit code.
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");

        std::istringstream in(ReadAll(m_log).substr(c_bom.size()));
        const std::regex line("(" + c_stamp + ")?writer \\d line \\d+ x{64}");
        int count = 0;
        for (std::string l; std::getline(in, l); ++count)
            ASSERT_TRUE(std::regex_match(l, line)) << l;
        // 4 writers with 300 lines make 1200; a lost line fails here, a mixed one in the match
        // above.
        EXPECT_EQ(count, threads * linesEach);
    }

    // The fatal path writes here itself (the crash reporter's halt does), so
    // a write that fails must not still hold the log's non-recursive lock.
    TEST(DebugLogFileDeathTest, FailingWriteEndsTheProcessWhenTheFatalPathWritesToo)
    {
        // Neither case sets the executable's name. The first write stops on that, while the second
        // has a redirect and must reach it without needing the name.
        const struct
        {
            const char* name;
            std::function<void()> statement;
            std::string text;
        } cases[] = {
            {"first write before the executable's name is known",
             []() { Utils::DebugLogFile::Write(std::string("early"), false); }, "g_pExeName != 0"},
            {"redirect that fails",
             []()
             {
                 Utils::DebugLogFile::SetRedirect([](const std::wstring&) { ESS_HALT("redirect failed"); });
                 Utils::DebugLogFile::Write(std::string("line"), false);
             },
             "redirect failed"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The exit handler calls Write while the failing Write is still on the stack, so a
            // lock kept across the failure would block the child. The handle sits in a named local
            // to stay alive until the statement has run.
            EXPECT_EXIT(
                {
                    ArmHangAlarm(20);
                    const Utils::NotificationHandle handle = Platform::SetExitHandle(
                        [](const Platform::ExitInformation&) { Utils::DebugLogFile::Write(std::string("exit"), true); });
                    c.statement();
                },
                testing::KilledBySignal(SIGTERM), FatalText(c.text));
        }
    }

    TEST(DebugLogFileDeathTest, EmptyRedirectIsFatal)
    {
        // A default-constructed function is empty, and SetRedirect rejects it at once instead of
        // at the next Write.
        EXPECT_EXIT(Utils::DebugLogFile::SetRedirect(Utils::DebugLogFile::TLogFn()),
                    testing::KilledBySignal(SIGTERM), FatalMessage("fn"));
    }
}
