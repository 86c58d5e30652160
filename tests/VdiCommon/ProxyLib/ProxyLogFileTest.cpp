/*
 * Drives DriverOpen and DriverPoll of freshly copied proxy libraries and compares the log text
 * they leave, with the time stamps cut off. The log path is fixed and shared between processes, so
 * SetUp deletes the file first and a test's expected list is the whole log since then. Each test
 * makes its own ProxyInstall, so the proxy's first-call work, such as extending LD_LIBRARY_PATH,
 * happens anew. The last test adds a second process that writes to the same file.
 */
#include <cerrno>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedEnvVar.h"
#include "VdiCommon/ProxyLib/ProxyTestSupport.h"

// The proxy's log at its fixed path "/tmp/proxy_lib.log", written by copies
// of the built libSonshim.so with or without the marker "debug.mode" beside
// them. Every test of this program holds the lock proxy_lib_log.
namespace ProxyLogFile
{
    using ProxyTest::ProxyInstall;
    using testing::Contains;
    using testing::ElementsAre;
    using testing::Not;

    constexpr char c_logPath[] = "/tmp/proxy_lib.log";

    bool LogExists()
    {
        struct stat status;
        return ::stat(c_logPath, &status) == 0;
    }

    class ProxyLogFileTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // GTEST_SKIP returns from SetUp at once, so the log is not deleted and the test body
            // does not run.
            if (::access("/compat/linux", F_OK) == 0)
                GTEST_SKIP() << "the log goes to the ThinOS folder here";
            // ENOENT is fine, since an earlier test may have left no log. Any other failure stops
            // the test, because old records would mix with the new ones.
            ASSERT_TRUE(::unlink(c_logPath) == 0 || errno == ENOENT);
        }

        // The log's records without their stamps; a line without the stamp
        // shows as itself behind "no stamp: ".
        static std::vector<std::string> Texts()
        {
            // Group 1 is the text behind the stamp: "00:00:01.250 11/22/33 Failed: x" gives
            // "Failed: x". The static keeps the pattern from being compiled again on later calls.
            static const std::regex c_line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{2}/[0-9]{2}/[0-9]{2} (.*)");
            std::vector<std::string> texts;
            // A missing log reads as no lines, so the result is then empty.
            for (const auto& line : ProxyTest::ReadLines(c_logPath))
            {
                std::smatch match;
                texts.push_back(std::regex_match(line, match, c_line) ? match[1].str() : "no stamp: " + line);
            }
            return texts;
        }

        static int Open(void* library)
        {
            VD vd{};
            VDOPEN open{};
            unsigned short size = 0;
            return ProxyInstall::Entry<int(VD*, VDOPEN*, unsigned short*)>(library, "DriverOpen")(&vd, &open, &size);
        }

        static int Poll(void* library)
        {
            VD vd{};
            DLLPOLL poll{};
            unsigned short size = 0;
            return ProxyInstall::Entry<int(VD*, DLLPOLL*, unsigned short*)>(library, "DriverPoll")(&vd, &poll, &size);
        }
    };

    TEST_F(ProxyLogFileTest, PluginExceptionIsLoggedAfterTheSearchPathSteps)
    {
        // Set before the proxy's first call, which reads and extends it; the old value comes back
        // when the test ends.
        const ScopedEnvVar path("LD_LIBRARY_PATH", "/x");
        ProxyInstall install(ProxyInstall::WithPlugin | ProxyInstall::WithMarker, "DOpen=throw:cannot start");
        // The client sees success although the plug-in threw; only the last log line tells of the
        // exception.
        EXPECT_EQ(Open(install.Load()), 0);
        EXPECT_THAT(Texts(),
                    ElementsAre("GetEnvVar 'LD_LIBRARY_PATH' : '/x'",
                                "AppendPathsSeparatedByColons '/x:" + install.Dir() + "'",
                                "SetEnvVar 'LD_LIBRARY_PATH' : '/x:" + install.Dir() + "'", "Failed: cannot start"));
    }

    TEST_F(ProxyLogFileTest, FailedLoadIsLoggedOnceWithTheLoadersText)
    {
        // With the variable unset no GetEnvVar line is expected, and the new value is the folder
        // alone, without a leading colon.
        const ScopedEnvVar path("LD_LIBRARY_PATH", nullptr);
        // The marker without the plug-in: logging is on and the load must fail.
        ProxyInstall install(ProxyInstall::WithMarker);
        void* library = install.Load();
        EXPECT_EQ(Open(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(Poll(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(Poll(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        const std::string dir = install.Dir();
        // The words after the file name are the dynamic loader's own, as glibc writes them in its
        // default language.
        const std::string failed =
            "Failed: " + dir + "/libSonvale.so: cannot open shared object file: No such file or directory";
        // ElementsAre matches the whole list, so a second "Failed" line from either poll would
        // break the test.
        EXPECT_THAT(Texts(), ElementsAre("AppendPathsSeparatedByColons '" + dir + "'",
                                         "SetEnvVar 'LD_LIBRARY_PATH' : '" + dir + "'", failed));
    }

    TEST_F(ProxyLogFileTest, PluginWithoutAnEntryPointIsLoggedOnceAsAFailedLoad)
    {
        const ScopedEnvVar path("LD_LIBRARY_PATH", nullptr);
        ProxyInstall install(ProxyInstall::WithMarker);
        // This library has DOpen, yet even the open must fail: one missing name fails the whole
        // load.
        install.AddPlugin(ProxyInstall::FakeWithout("DPoll"));
        void* library = install.Load();
        EXPECT_EQ(Open(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(Poll(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(Poll(library), CLIENT_ERROR_NO_DRIVER_OBJECT);
        const std::string dir = install.Dir();
        EXPECT_THAT(Texts(), ElementsAre("AppendPathsSeparatedByColons '" + dir + "'",
                                         "SetEnvVar 'LD_LIBRARY_PATH' : '" + dir + "'",
                                         "Failed: " + dir + "/libSonvale.so: undefined symbol: DPoll"));
    }

    TEST_F(ProxyLogFileTest, WithoutTheMarkerNoFileIsMade)
    {
        ProxyInstall install(ProxyInstall::WithPlugin, "DOpen=throw:cannot start");
        void* library = install.Load();
        EXPECT_EQ(Open(library), 0);
        EXPECT_EQ(Poll(library), 0);
        EXPECT_FALSE(LogExists());
    }

    TEST_F(ProxyLogFileTest, MarkerMadeAfterTheFirstRecordChangesNothing)
    {
        ProxyInstall install(ProxyInstall::WithPlugin, "DOpen=throw:cannot start");
        void* library = install.Load();
        EXPECT_EQ(Open(library), 0);
        // The first open already had an exception to record, so the proxy has looked for the
        // marker by now. The second open throws again through the same loaded copy and must still
        // leave no file.
        std::ofstream(install.Dir() + "/debug.mode") << "";
        EXPECT_EQ(Open(library), 0);
        EXPECT_FALSE(LogExists());
    }

    TEST_F(ProxyLogFileTest, SecondProcessEmptiesTheFileOfTheFirst)
    {
        ProxyInstall install(ProxyInstall::WithPlugin | ProxyInstall::WithMarker, "DOpen=throw:first process");
        EXPECT_EQ(Open(install.Load()), 0);
        // Without this check, the later test for the record's absence could pass simply because it
        // was never written.
        ASSERT_THAT(Texts(), Contains("Failed: first process"));

        // The child loads the same copy, so it finds the same marker, but its own behaviour text
        // tells the two processes' records apart.
        ChildProgram second(SONSHIM_CALLER, {install.LibraryPath()},
                            {"SONVALE_FAKE_PLUGIN=DOpen=throw:second process"});
        EXPECT_TRUE(second.WaitFor("open 0"));
        EXPECT_EQ(second.Wait(), 0);
        // Read only after the child has exited, when its records are complete.
        const std::vector<std::string> texts = Texts();
        EXPECT_THAT(texts, Not(Contains("Failed: first process")));
        EXPECT_THAT(texts, Contains("Failed: second process"));
    }
}
