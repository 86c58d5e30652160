/*
 * Checks how the debug-mode answer follows from a "debug.mode" entry beside the executable, and
 * that it stays fixed once given. Each case sets up the executable path in a child process, then
 * reports its verdict through the exit code, which the parent expects to be 0.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/AppDebugMode.h"
#include "Support/ChildScratchDir.h"
#include "Utils/App/ExeName.h"

namespace
{
    // The answer is fixed per process, so each case runs in a child of its own
    // with a private executable path.
    class AppDebugModeTest : public ::testing::Test
    {
    protected:
        AppDebugModeTest()
        {
            // A child that took over its parent's directory finds the file already there, so just
            // the owner writes it.
            if (m_scratch.Owner())
                std::ofstream(m_exe).put('x');
        }

        // In the child: the process's executable is m_exe.
        void InitExe()
        {
            std::string arg0 = m_exe;
            char* argv[] = {arg0.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        // Declaration order matters: m_dir is read from m_scratch, and m_exe is built from m_dir.
        ChildScratchDir m_scratch{"APPDEBUGMODE_TEST_DIR", "appdebugmode"};
        const std::string m_dir = m_scratch.Path().string();
        const std::string m_exe = m_dir + "/prog";
    };

    // The second question comes after the marker is removed, so it is true only if the first
    // answer was kept.
    TEST_F(AppDebugModeTest, MarkerBesideTheExecutableTurnsItOnForGood)
    {
        EXPECT_EXIT(
            {
                InitExe();
                std::ofstream(m_dir + "/debug.mode");
                const bool first = AppUtils::AppDebugMode();
                std::filesystem::remove(m_dir + "/debug.mode");
                std::exit((first && AppUtils::AppDebugMode()) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    TEST_F(AppDebugModeTest, FolderCountsAsMarker)
    {
        EXPECT_EXIT(
            {
                InitExe();
                std::filesystem::create_directory(m_dir + "/debug.mode");
                std::exit(AppUtils::AppDebugMode() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // The reverse order: a kept "no" must outlive the marker's later appearance.
    TEST_F(AppDebugModeTest, MarkerMadeAfterTheFirstQuestionIsIgnored)
    {
        EXPECT_EXIT(
            {
                InitExe();
                g_debugModeNoConsole = true;
                const bool first = AppUtils::AppDebugMode();
                std::ofstream(m_dir + "/debug.mode");
                std::exit((!first && !AppUtils::AppDebugMode()) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
