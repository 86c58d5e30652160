// A packager's launcher script installed as "MediaBridge", end to end
// (sim-ica-host -> Sonshim -> Sonvale -> script -> stand-in MediaBridge <->
// sim-softphone --control): the script starts the real media bridge (the
// stand-in, beside it under another name) in the background with its own
// arguments and exits at once, so the process the plug-in started ends
// before anything attached. The plug-in waits for an attach for a grace
// period then. The stand-in attaches late (its late-attach behaviour): the
// test lets it attach only once the plug-in's log shows that the period has
// begun, so the script's end always comes first. Every wait has a safety
// limit that only turns a hang into a failure.

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"

namespace LauncherScript
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_graceBegins;
    using RelayEndToEnd::c_graceOver;
    using RelayEndToEnd::RelayInstall;
    using testing::Contains;
    using testing::HasSubstr;

    namespace fs = boost::filesystem;

    struct ScriptCase
    {
        const char* name;
        // The script's text after its first lines, which name its folder
        // "$here" and the stand-in there "$real".
        const char* body;
        // Its starts that started nothing: each is a drop once the grace
        // period is over, and the next start replaces it.
        std::size_t idleStarts;
    };

    void PrintTo(const ScriptCase& param, std::ostream* out)
    {
        *out << param.name;
    }

    const ScriptCase c_scripts[] = {
        {"StartsTheMediaBridgeInTheBackground", "\"$real\" \"$@\" &\n", 0},
        // Its first start starts nothing.
        {"StartsNothingAtFirst",
         "if [ -e \"$here/started-once\" ]; then \"$real\" \"$@\" & else : >\"$here/started-once\"; fi\n", 1},
    };

    class LauncherScriptTest : public testing::TestWithParam<ScriptCase>
    {
    protected:
        LauncherScriptTest()
        {
            const fs::path dir = m_install.PluginDir();
            fs::rename(dir / "MediaBridge", dir / "media-bridge-real");
            ScopedTempDir::WriteFile(dir / "MediaBridge", std::string("#!/bin/sh\n"
                                                                      "here=$(dirname \"$0\")\n"
                                                                      "real=\"$here/media-bridge-real\"\n") +
                                                              GetParam().body);
            fs::permissions(dir / "MediaBridge", fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                                                     fs::others_exe);
            ScopedTempDir::WriteFile(dir / "media-bridge.behaviour", "late-attach\n");
        }

        ~LauncherScriptTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    INSTANTIATE_TEST_SUITE_P(Scripts, LauncherScriptTest, testing::ValuesIn(c_scripts),
                             [](const testing::TestParamInfo<ScriptCase>& param) {
                                 return std::string(param.param.name);
                             });

    // The media bridge the script started attaches within the grace period
    // after the script's end and answers every request; only a start that
    // started nothing is dropped, once its period is over, and replaced.
    TEST_P(LauncherScriptTest, MediaBridgeStartedInTheBackgroundIsWaitedFor)
    {
        constexpr int c_requests = 20;
        const std::size_t idle = GetParam().idleStarts;
        m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), {});
        ASSERT_TRUE(m_host->WaitFor("ready"));
        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(),
                                            {"--requests", std::to_string(c_requests), "--window",
                                             std::to_string(c_requests), "--timeout", "60"});

        // The script that started the stand-in has ended (a drop more than
        // the idle starts' would come only after it), and the stand-in waits.
        std::string log;
        ASSERT_TRUE(RelayEndToEnd::WaitUntil([&]() {
            log = Log();
            return Count(log, c_graceBegins) > idle || Count(log, c_graceOver) > idle;
        }));
        ASSERT_EQ(idle + 1, Count(log, c_graceBegins)) << log;
        ASSERT_TRUE(m_host->WaitFor("waiting to attach"));
        ScopedTempDir::WriteFile(m_install.PluginDir() / "media-bridge.attach", "");

        EXPECT_EQ(0, m_phone->Wait());
        const std::vector<std::string> lines = m_phone->Lines();
        EXPECT_THAT(lines, Contains(HasSubstr(" answered " + std::to_string(c_requests) + " unanswered 0 events 0")));
        m_phone.reset();
        RelayEndToEnd::CloseHost(*m_host);

        log = Log(true);
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(m_install.PluginDir(), log, idle, idle) != 0)
            return;
        EXPECT_EQ(idle + 1, Count(log, c_graceBegins)) << log;
        EXPECT_EQ(idle, Count(log, c_graceOver)) << log;
        EXPECT_THAT(lines, Contains(testing::StartsWith("sessions " + std::to_string(idle + 1) + ": ")));
    }
}
