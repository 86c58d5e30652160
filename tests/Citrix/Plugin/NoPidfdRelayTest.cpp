// The relay where the system gives no pidfds (a kernel before 5.3, or a
// seccomp profile that answers ENOSYS): the client runs under such a filter,
// which its children inherit. The media bridge is started all the same,
// without a watch of its end, with one warning that says why, and every
// request is answered.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"

namespace NoPidfdRelay
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_childLsanOptions;
    using RelayEndToEnd::c_safetyLimit;
    using RelayEndToEnd::RelayInstall;
    using RelayEndToEnd::StandInStart;
    using testing::Contains;

    TEST(NoPidfdRelayTest, MediaBridgeStartsWithoutAWatchAndTheRequestsAreAnswered)
    {
        const int probe = ChildProgram(NO_PIDFD_EXEC, {"/bin/true"}).Wait();
        if (probe != 0)
            GTEST_SKIP() << "no seccomp filter can be installed here (exit status " << probe << ")";
        RelayInstall install;
        std::vector<std::string> args{SIM_ICA_HOST, "--driver", (install.PluginDir() / "libSonshim.so").string(),
                                      "--socket", install.SocketPath(), "--period", "10"};
        const std::vector<std::string> realClient = RelayEndToEnd::RealClientArgs();
        args.insert(args.end(), realClient.begin(), realClient.end());
        std::vector<std::string> env = install.Env();
        env.push_back(c_childLsanOptions);
        const std::vector<std::string> patient = RelayEndToEnd::PatientStandInEnv();
        env.insert(env.end(), patient.begin(), patient.end());
        ChildProgram host(NO_PIDFD_EXEC, args, env, c_safetyLimit);
        ASSERT_TRUE(host.WaitFor("ready")) << testing::PrintToString(host.Lines());

        {
            ChildProgram phone(SIM_SOFTPHONE,
                               {"--socket", install.SocketPath(), "--control", "--requests", "8", "--window", "4",
                                "--timeout", "60"},
                               {c_childLsanOptions}, c_safetyLimit);
            EXPECT_EQ(0, phone.Wait());
            EXPECT_THAT(phone.Lines(), Contains("requests 8 sent 8 resent 0 answered 8 unanswered 0 events 0"));
            EXPECT_THAT(phone.Lines(), Contains("sessions 1: open"));
        }
        RelayEndToEnd::CloseHost(host);

        const std::vector<StandInStart> starts = RelayEndToEnd::StandInStarts(install.PluginDir());
        ASSERT_EQ(1u, starts.size());
        EXPECT_TRUE(RelayEndToEnd::EndsInTime(starts[0].pid));
        const std::string log = RelayEndToEnd::PluginLogText(install, true);
        EXPECT_EQ(1u, Count(log, "LaunchMediaExe: success")) << log;
        EXPECT_EQ(1u, Count(log, "WatchMediaExe: MediaExe pid " + std::to_string(starts[0].pid) +
                                     " cannot be watched (pidfd_open: Function not implemented)"))
            << log;
        EXPECT_EQ(0u, Count(log, "cannot launch MediaExe")) << log;
    }
}
