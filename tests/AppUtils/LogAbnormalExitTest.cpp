/*
 * Checks the note file that AppUtils::LogAbnormalExit writes when a process ends abnormally. The
 * parent prepares the scratch folder, a child creates the note object and ends, and the parent
 * then reads what lies in the folder. Each child calls InitExe before it creates a note object.
 * Ends by ExitWithMessage and by a failed assertion are covered, and Handle is also called
 * directly to tell the exit phases apart.
 */
#include "AppUtils/LogAbnormalExit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "Platform/Exit.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Utils/App/ExeName.h"

namespace
{
    namespace stdfs = std::filesystem;

    // The UTF-8 byte-order mark, three bytes long.
    const std::string c_bom = "\xEF\xBB\xBF";
    // "d.MM hh:mm:ss: " in front of the message.
    const std::string c_stamp = "[1-9][0-9]?\\.[01][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]: ";

    // The debug-mode answer is fixed per process: every note lives in a
    // death-test child whose executable is a plug-in file in a shared folder.
    class LogAbnormalExitTest : public ::testing::Test
    {
    protected:
        LogAbnormalExitTest()
        {
            // Tied to Owner(), as are the other preparations, so a process that shares the folder
            // without owning it changes no file while setting up.
            if (m_scratch.Owner())
                std::ofstream(m_plugin).put('x');
        }

        // Has to run before the child starts. With false it writes nothing, and the missing
        // "debug.mode" is what leaves the mode off.
        void Prepare(bool debugMode) const
        {
            if (m_scratch.Owner() && debugMode)
                std::ofstream(m_dir / "debug.mode");
        }

        // Child side.
        void InitExe() const
        {
            std::string arg0 = m_plugin.string();
            char* argv[] = {arg0.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        std::string Read(const std::string& name) const
        {
            // Binary, so the mark and the line ends arrive unchanged. A missing file gives an
            // empty string.
            std::ifstream in(m_dir / name, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // The order of these three members matters: each is initialised from the one before it,
        // and the constructor body uses them all.
        ChildScratchDir m_scratch{"LOGABNORMALEXIT_TEST_DIR", "logabnormalexit"};
        const stdfs::path m_dir = m_scratch.Path();
        const stdfs::path m_plugin = m_dir / "plugin.so";
    };

    TEST_F(LogAbnormalExitTest, EachAbnormalExitReplacesTheNote)
    {
        Prepare(true);
        // "gone.txt" belongs to an object destroyed before the exit, so no note may appear. The
        // second object is created with new and not deleted, so it still exists when the process
        // ends.
        EXPECT_DEATH(
            {
                InitExe();
                {
                    AppUtils::LogAbnormalExit gone("gone.txt");
                }
                new AppUtils::LogAbnormalExit("last_exit.txt");
                Platform::ExitWithMessage(L"first line\nsecond line", L"first", nullptr);
            },
            "first line");
        EXPECT_FALSE(stdfs::exists(m_dir / "gone.txt"));
        // A new file starts with a byte-order mark; the message is kept as it
        // is, with one line end added.
        const std::string first = Read("last_exit.txt");
        // rfind with position 0 tests the prefix only. The check must stop the test, since substr
        // below throws for a text shorter than the mark.
        ASSERT_EQ(0u, first.rfind(c_bom, 0)) << first;
        EXPECT_THAT(first.substr(c_bom.size()), testing::MatchesRegex(c_stamp + "first line\nsecond line\n"));

        // Relies on the file that the first child left behind, so the two children cannot change
        // places.
        EXPECT_DEATH(
            {
                InitExe();
                new AppUtils::LogAbnormalExit("last_exit.txt");
                ESS_HALT("halted again");
            },
            FatalText("halted again"));
        // The file existed: replaced, without a mark.
        const std::string second = Read("last_exit.txt");
        EXPECT_THAT(second, testing::MatchesRegex(c_stamp + ".*" + FatalText("halted again") + ".*\n"));
        EXPECT_THAT(second, testing::Not(testing::HasSubstr("first line")));
    }

    TEST_F(LogAbnormalExitTest, WithoutDebugModeNothingIsWritten)
    {
        Prepare(false);
        // Two notes cover both ways to write: an existing file must keep its content, and a
        // missing one must not be made.
        if (m_scratch.Owner())
            std::ofstream(m_dir / "existing.txt") << "old note";
        EXPECT_DEATH(
            {
                InitExe();
                new AppUtils::LogAbnormalExit("existing.txt");
                new AppUtils::LogAbnormalExit("fresh.txt");
                ESS_HALT("no note");
            },
            FatalText("no note"));
        EXPECT_EQ("old note", Read("existing.txt"));
        EXPECT_FALSE(stdfs::exists(m_dir / "fresh.txt"));
    }

    TEST_F(LogAbnormalExitTest, OnlyTheFirstPhaseWrites)
    {
        Prepare(true);
        // Phase 1 comes first, while there is no file: had it written, afterPhase1 would be true
        // and the exit code 1. std::_Exit then ends the child without running the destructor of
        // note.
        EXPECT_EXIT(
            {
                InitExe();
                AppUtils::LogAbnormalExit note("phases.txt");
                Platform::ExitInformation info;
                info.phase = 1;
                info.message = L"final notice";
                note.Handle(info);
                const bool afterPhase1 = stdfs::exists(m_dir / "phases.txt");
                info.phase = 0;
                info.message = L"first notice";
                note.Handle(info);
                const bool afterPhase0 = stdfs::exists(m_dir / "phases.txt");
                std::_Exit((!afterPhase1 && afterPhase0) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_THAT(Read("phases.txt"), testing::MatchesRegex(c_bom + c_stamp + "first notice\n"));
    }

    // A path below a regular file cannot be opened, whoever runs the test.
    TEST_F(LogAbnormalExitTest, UnwritableNoteIsReportedAndTheExitGoesOn)
    {
        Prepare(true);
        if (m_scratch.Owner())
            std::ofstream(m_dir / "blocker").put('x');
        // The pattern wants the report of the failed open first and the assertion's own text after
        // it, which shows that the failure did not cut the exit short.
        EXPECT_DEATH(
            {
                InitExe();
                new AppUtils::LogAbnormalExit("blocker/note.txt");
                ESS_HALT("still ends");
            },
            "\nLogAbnormalExit: exception Exception \n>>>\nCan't open file [^\n]*/blocker/note\\.txt\n<<<.*Aborted!.*" +
                FatalText("still ends"));
        EXPECT_EQ("x", Read("blocker"));
    }
}
