#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/AppDebugMode.h"
#include "Utils/ExeName.h"

namespace
{
    // The answer is fixed per process, so each case runs in a child of its own
    // with a private executable path.
    class AppDebugModeTest : public ::testing::Test
    {
    protected:
        AppDebugModeTest()
        {
            char pattern[] = "/tmp/appdebugmode-XXXXXX";
            m_dir = ::mkdtemp(pattern);
            m_exe = m_dir + "/prog";
            std::ofstream(m_exe).put('x');
        }
        ~AppDebugModeTest() override { std::filesystem::remove_all(m_dir); }

        // In the child: the process's executable is m_exe.
        void InitExe()
        {
            std::string arg0 = m_exe;
            char* argv[] = {arg0.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");
        }

        std::string m_dir;
        std::string m_exe;
    };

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
