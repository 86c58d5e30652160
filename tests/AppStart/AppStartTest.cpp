#include "AppStart/AppStart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QLoggingCategory>
#include <QtGlobal>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/QuickFormatter.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/InChild.h"
#include "Support/InstanceCollector.h"
#include "Support/OwnProcess.h"
#include "QmLogV2/Log.h"
#include "Utils/App/AppEntry.h"
#include "Utils/App/ArgStringList.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Text/StringConv.h"

// Each test starts the framework at most once, in a child process of its own
// (ExpectPassesInChild or a death test), so the binary also passes run whole.

namespace
{
    using testing::ElementsAre;
    using testing::Eq;
    using testing::StartsWith;
    using testing::IsEmpty;

    class NonTraceableError : public ESS::Exception, public ESS::INonTraceable
    {
    public:
        using ESS::Exception::Exception;
    };

    // A node made while the program loads, as a library's file-scope nodes
    // are: it must not depend on the log library's own file-scope objects
    // having been initialised first.
    QmLogV2::Log g_loadTimeNode(QmLogV2::RootNode(), "LoadTime", false, QmLogV2::ChildrenDetach::Forbidden);

    TEST(LogNodeAtLoadTest, HasItsPathUnderTheRoot)
    {
        EXPECT_EQ(g_loadTimeNode.FullName(), "R.LoadTime");
    }

    // The program entry that AppStart runs; set by the test that calls AppStart.
    std::function<int()> g_appBody;
    const Utils::AppEntryItem g_appEntry(
        "app", [](const Utils::ArgStringList&) { return g_appBody(); }, true);

    // Raises an ESS exception through the hooks and catches it; returns its full message.
    template <class T = ESS::Exception>
    std::string RaiseAndCatch(const std::wstring& text)
    {
        try
        {
            ESS::DoException<T>(text, ESS_LOCATION);
        }
        catch (const ESS::BaseException& e)
        {
            return Utils::WstringToUtf8(e.WhatMsg());
        }
        return std::string();
    }

    // A Qt message as Qt's own macros would hand it over, with a chosen context.
    void EmitQt(int type, const char* text, const char* file = nullptr, int line = 0, const char* function = nullptr,
                const char* category = "default")
    {
        const QMessageLogContext context(file, line, function, category);
        qt_message_output(static_cast<QtMsgType>(type), context, QString::fromUtf8(text));
    }

    class AppStartTest : public testing::Test
    {
    protected:
        AppStartTest()
        {
            if (m_scratch.Owner())
                std::ofstream(m_exe).put('x');
        }

        char** Argv()
        {
            m_arg0 = m_exe;
            m_argv[0] = m_arg0.data();
            return m_argv;
        }

        std::unique_ptr<Utils::IVirtualDestroy> Start() { return AppStartWithAsyncDest(1, Argv()); }

        // Death-test children run as the parent's executable.
        ChildScratchDir m_scratch{"APPSTART_TEST_DIR", "appstart"};
        const std::string m_dir = m_scratch.Path().string();
        const std::string m_exe = m_dir + "/plugin.so";
        std::string m_arg0;
        char* m_argv[2] = {nullptr, nullptr};
        // Made before the start-up, so it sees the start-up's own records.
        InstanceCollector m_records;
    };

    SONVALE_OWN_PROCESS_SUITE(AppStartTest);

    TEST_F(AppStartTest, StartUpRecordsLoadingFixesQtEnvironmentAndWritesBanner)
    {
        ExpectPassesInChild([&]() {
            ::setenv("QT_BEARER_POLL_TIMEOUT", "5000", 1);
            ::setenv("DYLD_LIBRARY_PATH", "/opt/lib", 1);
            const auto keep = Start();
            ASSERT_TRUE(keep);

            EXPECT_STREQ(std::getenv("QT_BEARER_POLL_TIMEOUT"), "-1");
            EXPECT_STREQ(std::getenv("DYLD_LIBRARY_PATH"), "/opt/lib");
            EXPECT_THAT(m_records.Take("R.Loading"), ElementsAre("Info: main()"));
        });
    }

    TEST_F(AppStartTest, BannerGoesToTheDebugLog)
    {
        ExpectPassesInChild([&]() {
            const auto keep = Start();
            // The log tree redirects the debug log, so its lines arrive as records without time stamps.
            const auto lines = m_records.Take("R.UtilsDebugLog");
            ASSERT_EQ(lines.size(), 6u);
            EXPECT_EQ(lines[0], "Info: ");
            EXPECT_EQ(lines[1], "Info: " + std::string(36, '-'));
            EXPECT_EQ(lines[2], "Info: ");
            EXPECT_EQ(lines[3], "Info:  Started...");
            EXPECT_THAT(lines[4], testing::StartsWith("Info: ARGS:\n"));
            EXPECT_THAT(lines[4], testing::HasSubstr("Binary: " + m_exe));
            EXPECT_EQ(lines[5], "Info: ");
        });
    }

    TEST_F(AppStartTest, QtMessagesBecomeTaggedRecords)
    {
        ExpectPassesInChild([&]() {
            const auto keep = Start();
            m_records.Take("R.QtMsg");

            EmitQt(QtDebugMsg, "d");
            EmitQt(QtWarningMsg, "w", "net.cpp", 42, "void Connect()");
            EmitQt(QtCriticalMsg, "c", "net.cpp", 7, nullptr, "qt.network");
            EmitQt(QtInfoMsg, "i", nullptr, 0, "void Run()", "Default");
            // Qt drops types it does not know in its default category itself.
            EmitQt(5, "odd type", nullptr, 0, nullptr, "net");
            EmitQt(7, "last type value", nullptr, 0, nullptr, "net");
            qWarning("from qWarning");
            qCWarning(g_qtLogCatergoryAppStart) << "from category";
            // Qt's own macros give the call's place only in a build without
            // QT_NO_DEBUG (or with QT_MESSAGELOGCONTEXT).
#if defined(QT_MESSAGELOGCONTEXT) || !defined(QT_NO_DEBUG)
            const auto fromMacro = [](const std::string& text) { return StartsWith(text + " @ " __FILE__ ":"); };
#else
            const auto fromMacro = [](const std::string& text) { return Eq(text); };
#endif

            EXPECT_THAT(m_records.Take("R.QtMsg"),
                        ElementsAre("QtDebug: d", "QtWarning: w @ net.cpp:42 void Connect()",
                                    "QtCritical: [qt.network] c @ net.cpp:7", "QtInfo: [Default] i @ void Run()",
                                    "Info: [net] odd type", "Info: [net] last type value",
                                    fromMacro("QtWarning: from qWarning"),
                                    fromMacro("QtWarning: [vantor.appstart] from category")));
        });
    }

    TEST_F(AppStartTest, QtMessagesBelowTheNodesLevelAreNotLogged)
    {
        ExpectPassesInChild([&]() {
            const auto keep = Start();
            ASSERT_TRUE(QmLogV2::Instance().SetLogLevels("R.QtMsg = 5]"));
            m_records.Take("R.QtMsg");

            EmitQt(QtDebugMsg, "debug");
            EmitQt(QtInfoMsg, "info");
            EmitQt(QtWarningMsg, "warning");
            EmitQt(QtCriticalMsg, "critical");

            EXPECT_THAT(m_records.Take("R.QtMsg"), ElementsAre("QtWarning: warning", "QtCritical: critical"));
        });
    }

    // Writes each formatted record to stderr, where a death test can see it.
    class StderrOutput : public QmLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            std::fputs(Utils::WstringToUtf8(text).c_str(), stderr);
            std::fflush(stderr);
        }
    };

    TEST_F(AppStartTest, QtFatalIsLoggedBeforeQtAborts)
    {
        EXPECT_DEATH(
            {
                const auto keep = Start();
                QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) {
                    dirs.Add(QmLogV2::LogDirections::Direction("stderr", QmLogV2::CreateQuickFormatter(),
                                                               boost::make_shared<StderrOutput>()));
                });
                qFatal("fatal from Qt");
            },
            "QtFatal.*fatal from Qt");
    }

    TEST_F(AppStartTest, TraceableExceptionsAreLoggedOnceWhenRaised)
    {
        ExpectPassesInChild([&]() {
            const auto keep = Start();
            m_records.Take("R.ESS");

            const std::string what = RaiseAndCatch(L"disk full");
            RaiseAndCatch<NonTraceableError>(L"expected miss");

            EXPECT_THAT(m_records.Take("R.ESS"), ElementsAre("Error: " + what));
            EXPECT_THAT(what, testing::HasSubstr("disk full"));
        });
    }

    TEST_F(AppStartTest, NothingIsLoggedAfterTheObjectIsDestroyed)
    {
        ExpectPassesInChild([&]() {
            auto keep = Start();
            keep.reset();
            m_records.Take("R.ESS");
            m_records.Take("R.QtMsg");

            RaiseAndCatch(L"after tear-down");
            EmitQt(QtWarningMsg, "after tear-down");

            EXPECT_THAT(m_records.Take("R.ESS"), IsEmpty());
            EXPECT_THAT(m_records.Take("R.QtMsg"), IsEmpty());
        });
    }

    TEST_F(AppStartTest, AppStartRunsTheAppEntryBetweenStartUpAndTearDown)
    {
        ExpectPassesInChild([&]() {
            g_appBody = []() {
                RaiseAndCatch(L"inside the entry");
                return 17;
            };
            EXPECT_EQ(AppStart(1, Argv()), 17);
            const auto inside = m_records.Take("R.ESS");
            ASSERT_EQ(inside.size(), 1u);
            EXPECT_THAT(inside[0], testing::HasSubstr("inside the entry"));
            EXPECT_THAT(m_records.Take("R.UtilsDebugLog"), testing::Contains("Info: main() completed"));

            RaiseAndCatch(L"after the program");
            EXPECT_THAT(m_records.Take("R.ESS"), IsEmpty());
        });
    }

    // The start-up's hook logs every assertion and exception. One thread
    // raises while it holds the log root's lock (as an output opened inside a
    // change of directions did); another asserts then, and the hook that logs
    // the assertion waits for that lock: the raise must not wait for the
    // assertion in turn.
    TEST_F(AppStartTest, AssertionLoggedWhileAnotherThreadRaisesUnderTheRootsLockEnds)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                Gate inChange;
                Gate asserting;
                // Registered before the start-up's hook, so it runs first.
                OnceHook first([&asserting]() { asserting.Open(); });
                const auto keep = Start();
                std::thread changer([&]() {
                    QmLogV2::Instance().ChangeDirections([&](QmLogV2::LogDirections&) {
                        inChange.Open();
                        if (!asserting.WaitOpen())
                            std::_Exit(3);
                        RaiseAndCatch(L"raised under the root's lock");
                    });
                });
                changer.detach(); // the assertion ends it
                if (!inChange.WaitOpen())
                    std::_Exit(4);
                ESS_HALT("asserted meanwhile");
            },
            testing::KilledBySignal(SIGTERM), FatalText("asserted meanwhile"));
    }

    TEST(AppExceptionHookDeathTest, NullExceptionIsFatal)
    {
        AppExceptionHook hook;
        EXPECT_DEATH(hook.Hook(nullptr), FatalText("pE != 0"));
    }

    TEST(AppStartDyld, FrameworksFolderIsAddedOnce)
    {
        const std::string exe = "/Apps/Tool.app/Contents/MacOS/tool";
        const std::string frameworks = "/Apps/Tool.app/Contents/Frameworks";
        const struct
        {
            const char* before; // nullptr: unset
            std::string after;
            bool noted;
        } cases[] = {
            {nullptr, frameworks, true},
            {"", frameworks, true},
            {"/usr/lib", "/usr/lib:" + frameworks, true},
            {"/usr/lib:/Apps/Tool.app/Contents/Frameworks:/x", "/usr/lib:/Apps/Tool.app/Contents/Frameworks:/x", false},
        };
        InstanceCollector records;
        for (const auto& c : cases)
        {
            if (c.before == nullptr)
                ::unsetenv("DYLD_LIBRARY_PATH");
            else
                ::setenv("DYLD_LIBRARY_PATH", c.before, 1);
            records.Take("R.UtilsDebugLog");

            AppStartDetails::AddFrameworksToDyldPath(exe);

            EXPECT_STREQ(std::getenv("DYLD_LIBRARY_PATH"), c.after.c_str());
            const auto lines = records.Take("R.UtilsDebugLog");
            if (c.noted)
                EXPECT_THAT(lines, ElementsAre("Info: DYLD_LIBRARY_PATH=" + c.after));
            else
                EXPECT_THAT(lines, IsEmpty());
        }
    }
}
