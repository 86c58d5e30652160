// The relay end to end, as the main job runs it: sim-ica-host loads Sonshim,
// which loads the Sonvale beside it; the plug-in starts the stand-in
// MediaBridge beside itself; sim-softphone sends control requests through
// the session transport, the relay and the shared memory, and the stand-in
// answers them; and the stand-in's start as the loader and the launcher make
// it (command line, folder, library path). Each program is a process of its
// own; every wait has a safety limit that only turns a hang into a failure.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"

namespace RelayEndToEnd
{
    using testing::Contains;
    using testing::HasSubstr;
    using testing::MatchesRegex;
    using testing::Not;

    std::string LoadModeName(const testing::TestParamInfo<bool>& param)
    {
        return param.param ? "Global" : "Local";
    }

    class RelayEndToEndTest : public testing::TestWithParam<bool>
    {
    protected:
        RelayInstall m_install;
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, RelayEndToEndTest, testing::Values(false, true), &LoadModeName);

    TEST_P(RelayEndToEndTest, EveryRequestIsAnsweredThroughLoaderPluginAndMediaBridge)
    {
        std::vector<std::string> hostArgs{"--driver", (m_install.PluginDir() / "libSonshim.so").string(),
                                          "--socket", m_install.SocketPath(), "--period", "10"};
        if (GetParam())
            hostArgs.push_back("--global");
        const std::vector<std::string> realClient = RealClientArgs();
        hostArgs.insert(hostArgs.end(), realClient.begin(), realClient.end());
        std::vector<std::string> hostEnv = m_install.Env();
        hostEnv.push_back("LD_LIBRARY_PATH=/opt/nowhere");
        hostEnv.push_back(c_childLsanOptions);
        // A sanitized stand-in waits out a start that holds the bridge
        // thread for seconds.
        const std::vector<std::string> patient = PatientStandInEnv();
        hostEnv.insert(hostEnv.end(), patient.begin(), patient.end());
        ChildProgram host(SIM_ICA_HOST, hostArgs, hostEnv, c_safetyLimit);
        ASSERT_TRUE(host.WaitFor("ready"));

        ChildProgram phone(SIM_SOFTPHONE,
                           {"--socket", m_install.SocketPath(), "--control", "--requests", "24", "--window", "4",
                            "--timeout", "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(0, phone.Wait());
        EXPECT_THAT(phone.Lines(), Contains("requests 24 sent 24 resent 0 answered 24 unanswered 0 events 0"));
        EXPECT_THAT(phone.Lines(), Contains("answer 2 SetAudioDeviceRequest -> Error 'Unsupported request "
                                            "SetAudioDeviceRequest'"));
        EXPECT_THAT(phone.Lines(), Contains("result pass"));

        RelayEndToEnd::CloseHost(host);

        // One session, one media bridge process, started as the plug-in's
        // launcher starts it: from the plug-in's folder, with the loader's
        // extension of the library path.
        const std::vector<StandInStart> starts = StandInStarts(m_install.PluginDir());
        ASSERT_EQ(1u, starts.size());
        EXPECT_TRUE(EndsInTime(starts[0].pid));
        const fs::path dir = fs::canonical(m_install.PluginDir());
        const std::string record = ReadFile(m_install.PluginDir() / "media-bridge.record");
        EXPECT_THAT(record, HasSubstr("argv[0]=" + (dir / "MediaBridge").string() + "\n"));
        EXPECT_THAT(record, HasSubstr("argv[1]=Citrix\n"));
        EXPECT_THAT(record, HasSubstr("argv[3]=SpAppShMem"));
        EXPECT_THAT(record, HasSubstr("cwd=" + dir.string() + "\n"));
        EXPECT_THAT(record, HasSubstr("LD_LIBRARY_PATH=/opt/nowhere:" + dir.string() + "\n"));
    }

    // A newer softphone's request, sound but with a command number the media
    // bridge does not know, costs only itself: the requests behind it are
    // answered in the same session by the same media bridge. A sanitized
    // stand-in on a loaded machine may stop ticking past the plug-in's peer
    // time-out; such a drop, said by its own record, costs a restart and the
    // phone's requests in flight are sent again, but no other drop may come.
    TEST(RelayUnknownCommandTest, IsDroppedByTheMediaBridgeAndTheRequestsBehindItAreAnswered)
    {
        RelayInstall install;
        const std::unique_ptr<ChildProgram> host = StartRelayHost(install, install.SocketPath(), {});
        ASSERT_TRUE(host->WaitFor("ready"));

        ChildProgram phone(SIM_SOFTPHONE,
                           {"--socket", install.SocketPath(), "--control", "--requests", "4", "--window", "4",
                            "--unknown-command", "14", "--timeout", "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(0, phone.Wait());
        const std::vector<std::string> lines = phone.Lines();
        const auto unknown = std::find(lines.begin(), lines.end(), "unknown command 14 sent");
        ASSERT_NE(lines.end(), unknown);
        EXPECT_TRUE(std::find(lines.begin(), unknown, "session 1 up") != unknown);
        EXPECT_THAT(lines, Contains(HasSubstr(" answered 4 unanswered 0 events 0")));

        host->CloseInput();
        EXPECT_EQ(0, host->Wait());
        // The stand-in's lines are in the host's output: it never met bad bytes.
        EXPECT_THAT(host->Lines(), Not(Contains("protocol error")));
        const std::string log = PluginLogText(install, true);
        if (ExpectOnlyHeldUpRestarts(install.PluginDir(), log) == 0)
        {
            EXPECT_THAT(lines, Contains("requests 4 sent 4 resent 0 answered 4 unanswered 0 events 0"));
            EXPECT_THAT(lines, Contains("sessions 1: open"));
        }
        const std::vector<StandInStart> starts = StandInStarts(install.PluginDir());
        ASSERT_FALSE(starts.empty());
        EXPECT_THAT(ReadFile(install.PluginDir() / ("media-bridge.log_pid" + std::to_string(starts[0].pid))),
                    HasSubstr("Unhandled packet: PACKET req cmd = 14 contextToDispatch = 0 contextToReply = 0 "));
    }

    // The library path the host starts with, and the stand-in's: the loader
    // appends the plug-in's canonical folder, followed by ":" when the path
    // ended with one.
    struct LibraryPathCase
    {
        const char* name;
        const char* given; // nullptr: unset
        // The stand-in's value is before, the folder, after.
        const char* before;
        const char* after;
    };

    const LibraryPathCase c_libraryPathCases[] = {
        {"Unset", nullptr, "", ""},
        {"Empty", "", "", ""},
        {"Folder", "/opt/ica", "/opt/ica:", ""},
        {"FolderAndColon", "/opt/ica:", "/opt/ica:", ":"},
    };

    // The host is given the loader through a symbolic link to the install's
    // folder; the loader, the plug-in and the launcher work from the
    // canonical folder.
    class RelayMediaBridgeStartTest : public testing::TestWithParam<LibraryPathCase>
    {
    protected:
        RelayMediaBridgeStartTest() { fs::create_directory_symlink(m_install.PluginDir(), LinkDir()); }

        fs::path LinkDir() const { return m_links.Path() / "plugin-link"; }

        RelayInstall m_install;
        ScopedTempDir m_links;
    };

    INSTANTIATE_TEST_SUITE_P(LibraryPaths, RelayMediaBridgeStartTest, testing::ValuesIn(c_libraryPathCases),
                             [](const testing::TestParamInfo<LibraryPathCase>& param) {
                                 return std::string(param.param.name);
                             });

    TEST_P(RelayMediaBridgeStartTest, StartsFromTheCanonicalFolderWithTheLoadersLibraryPath)
    {
        const LibraryPathCase& c = GetParam();
        // The shell writes its pid, which exec keeps for the host: the
        // plug-in's pid.
        const std::string script =
            std::string(c.given == nullptr ? "unset LD_LIBRARY_PATH; " : "") + "echo host-pid $$; exec \"$@\"";
        std::vector<std::string> env = m_install.Env();
        env.push_back(c_childLsanOptions);
        if (c.given != nullptr)
            env.push_back(std::string("LD_LIBRARY_PATH=") + c.given);
        ChildProgram host("/bin/sh",
                          {"-c", script, "sh", SIM_ICA_HOST, "--driver", (LinkDir() / "libSonshim.so").string(),
                           "--socket", m_install.SocketPath(), "--period", "10"},
                          env, c_safetyLimit);
        std::string pidLine;
        ASSERT_TRUE(host.WaitForPrefix("host-pid ", pidLine));
        ASSERT_TRUE(host.WaitFor("ready"));

        ChildProgram phone(SIM_SOFTPHONE,
                           {"--socket", m_install.SocketPath(), "--control", "--requests", "1", "--timeout", "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(0, phone.Wait());
        host.CloseInput();
        EXPECT_EQ(0, host.Wait());

        // A slow machine may see the relay restart the media bridge side;
        // each start writes the record anew, the last one stays.
        const std::vector<StandInStart> starts = StandInStarts(m_install.PluginDir());
        ASSERT_FALSE(starts.empty());
        for (const StandInStart& start : starts)
            EXPECT_TRUE(EndsInTime(start.pid));
        const std::string segment = starts.back().segment;
        EXPECT_THAT(segment, MatchesRegex("SpAppShMem[0-9]+"));
        const std::string dir = fs::canonical(m_install.PluginDir()).string();
        EXPECT_EQ("argv[0]=" + dir + "/MediaBridge\nargv[1]=Citrix\nargv[2]=" + pidLine.substr(9) + "\nargv[3]=" +
                      segment + "\ncwd=" + dir + "\nLD_LIBRARY_PATH=" + c.before + dir + c.after + "\n",
                  ReadFile(m_install.PluginDir() / "media-bridge.record"));
    }
}
