#pragma once

// What the relay's end-to-end tests share: the plug-in installed with the
// loader Sonshim and the stand-in MediaBridge beside it, and the stand-in's
// traces in that folder. The stand-in is not the test's child: it ends by
// itself once the segment says the plug-in is gone, and is watched through a
// pid file descriptor until then.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Support/ChildProgram.h"
#include "Support/Sanitized.h"
#include "Support/ScopedTempDir.h"
#include "Support/StartedPids.h"

namespace RelayEndToEnd
{
    namespace fs = boost::filesystem;

    constexpr auto c_safetyLimit = std::chrono::seconds(90);
    const char c_childLsanOptions[] = "LSAN_OPTIONS=suppressions=" SOFTPHONE_CHILD_LSAN_SUPP;

    // The plug-in's records of a media bridge that stopped ticking past the
    // peer time-out (a sanitized stand-in on a loaded machine may), and of
    // any drop of the media bridge side, whatever its cause.
    const char c_discTimeout[] = "STATE state 'Disconnected': Disc timeout >> Disconnected Disc timeout";
    const char c_dropRecord[] = "On Disc from client (MediaBrige) side. Restart: ";
    // The relay's records of a media bridge process that ended before it
    // attached: when it waits for the attach, and when it gave up waiting.
    const char c_graceBegins[] = "MediaBridge process ended before it attached, an attach is waited for 5000 ms";
    const char c_graceOver[] = "MediaBridge process ended before it attached, RestartLimit: ";

    inline std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The stand-in's starts, one "pid=<pid> segment=<name>" line each.
    struct StandInStart
    {
        pid_t pid;
        std::string segment;
    };

    // The pids of a starts file's "pid=<pid>" lines.
    inline std::vector<pid_t> StartedPids(const fs::path& file)
    {
        return TestSupport::StartedPids(file.string());
    }

    // Media bridges are not the test's children: the ones a starts file
    // lists that still run are killed, so none outlives its test.
    inline void KillStarted(const fs::path& file)
    {
        for (const pid_t pid : StartedPids(file))
        {
            if (::kill(pid, 0) == 0)
                ::kill(pid, SIGKILL);
        }
    }

    // sim-ica-host's switches for what a real client does on a healthy
    // channel: it hands frames that arrive together to the plug-in joined, and
    // answers a write now and then only from a later poll.
    inline std::vector<std::string> RealClientArgs()
    {
        return {"--merge", "2", "--late-writes", "3"};
    }

    // A sanitized stand-in's own peer time-out. The plug-in's bridge thread
    // makes the segment, then starts the stand-in and ticks again only once
    // the start has returned; a sanitized fork on a loaded machine takes
    // seconds, and the stand-in, attached meanwhile, would give up the silent
    // plug-in. (A plug-in that stops ticking is not what these tests are about.)
    inline std::vector<std::string> PatientStandInEnv()
    {
        if (c_sanitized)
            return {"SONVALE_MEDIA_BRIDGE_PEER_TIMEOUT_MS=60000"};
        return {};
    }

    // sim-ica-host loading the install's libSonshim.so on socketPath, polling
    // every 10 ms, with the install's environment, PatientStandInEnv() and
    // extraEnv (whose entries replace the others of the same name), as a real
    // client (a switch of extraArgs given there too wins); the caller waits
    // for its "ready".
    // through: a program and its first arguments that run the host, which
    // follows them with its own (e.g. "/usr/bin/env -u TMPDIR").
    inline std::unique_ptr<ChildProgram> StartRelayHost(const PluginTestSupport::PluginInstall& install,
                                                        const std::string& socketPath,
                                                        const std::vector<std::string>& extraArgs,
                                                        const std::vector<std::string>& extraEnv = {},
                                                        const std::vector<std::string>& through = {})
    {
        std::vector<std::string> args{"--driver", (install.PluginDir() / "libSonshim.so").string(), "--socket",
                                      socketPath, "--period", "10"};
        const std::vector<std::string> realClient = RealClientArgs();
        args.insert(args.end(), realClient.begin(), realClient.end());
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<std::string> env;
        std::vector<std::string> defaults = install.Env();
        const std::vector<std::string> patient = PatientStandInEnv();
        defaults.insert(defaults.end(), patient.begin(), patient.end());
        for (const std::string& entry : defaults)
        {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(extraEnv.begin(), extraEnv.end(),
                             [&name](const std::string& extra) { return extra.compare(0, name.size(), name) == 0; }))
                env.push_back(entry);
        }
        env.push_back(c_childLsanOptions);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        if (through.empty())
            return std::make_unique<ChildProgram>(SIM_ICA_HOST, args, env, c_safetyLimit);
        args.insert(args.begin(), SIM_ICA_HOST);
        args.insert(args.begin(), through.begin() + 1, through.end());
        return std::make_unique<ChildProgram>(through.front(), args, env, c_safetyLimit);
    }

    inline std::vector<StandInStart> StandInStarts(const fs::path& dir)
    {
        std::vector<StandInStart> starts;
        std::ifstream in((dir / "media-bridge.starts").string());
        std::string line;
        while (std::getline(in, line))
        {
            const std::size_t blank = line.find(" segment=");
            if (line.rfind("pid=", 0) == 0 && blank != std::string::npos)
                starts.push_back({pid_t(std::stol(line.substr(4, blank - 4))), line.substr(blank + 9)});
        }
        return starts;
    }

    // Waits, within the safety limit, until the process has ended; kills it
    // and answers false when it still runs then.
    inline bool EndsInTime(pid_t pid)
    {
        return TestSupport::EndsInTime(pid, c_safetyLimit);
    }

    // For what another process writes to a file: files give no notice of a
    // change, so they are looked at again until the condition holds.
    inline bool WaitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds safetyLimit = c_safetyLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + safetyLimit;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The plug-in's log as text. Without the debug marker it is scrambled;
    // while the plug-in writes, the last block may be cut, and what decodes
    // before it is taken. whole: the plug-in is closed, and the log must
    // decode to its end.
    inline std::string PluginLogText(const PluginTestSupport::PluginInstall& install, bool whole = false)
    {
        std::string error;
        const std::string text = install.DecodedLogText(error);
        if (whole)
        {
            EXPECT_EQ("", error);
        }
        return text;
    }

    // The plug-in as the client finds it behind the loader: libSonshim.so
    // beside libSonvale.so, and the stand-in "MediaBridge" there for the
    // launcher. Without the debug marker: beside Sonshim it would turn on
    // the loader's own log, a fixed path in /tmp that other tests lock.
    // The media bridge restarts a run's whole log shows: besides the drops
    // the test caused (causedDrops), only drops recorded as the peer
    // time-out, which only a sanitized stand-in may cause, one stand-in start
    // more for each drop but those of sides that started none (unstarted, of
    // the caused ones), and every stand-in ended. The count of the held-up
    // ones.
    inline std::size_t ExpectOnlyHeldUpRestarts(const fs::path& pluginDir, const std::string& log,
                                                std::size_t causedDrops = 0, std::size_t unstarted = 0)
    {
        const std::size_t heldUp = PluginTestSupport::Count(log, c_discTimeout);
        if (!c_sanitized)
        {
            EXPECT_EQ(0u, heldUp) << log;
        }
        EXPECT_EQ(causedDrops + heldUp, PluginTestSupport::Count(log, c_dropRecord)) << log;
        const std::vector<StandInStart> starts = StandInStarts(pluginDir);
        EXPECT_EQ(1 + causedDrops - unstarted + heldUp, starts.size());
        for (const StandInStart& start : starts)
            EXPECT_TRUE(EndsInTime(start.pid)) << start.pid;
        return heldUp;
    }

    // The plug-in's record of each payload the channel side hands the relay,
    // written as the relay gets it.
    const char c_received[] = "ReceiveData, size: ";

    // The softphone's default list, in its order.
    const char* const c_requestTypes[] = {"GlobalState",    "SetAudioDeviceRequest", "DevVolume",
                                          "DevVolume",      "SpkMp3Binary",          "StreamStartData",
                                          "DtmfData",       "SetSpkDigitalLevel",    "SetMicDigitalLevel",
                                          "AgcCtrl",        "DevVolume",             "StreamStopData"};

    // The softphone's answer lines are requests answers, one each, in
    // order. An answer pairs with the oldest request in flight: each must be
    // the one its request's type gets, or a request was lost or overtaken.
    inline void ExpectAnsweredInOrder(const std::vector<std::string>& lines, std::size_t requests)
    {
        std::vector<std::string> answers;
        for (const std::string& line : lines)
        {
            if (line.compare(0, 7, "answer ") == 0)
                answers.push_back(line);
        }
        ASSERT_EQ(requests, answers.size()) << testing::PrintToString(lines);
        for (std::size_t i = 0; i < requests; ++i)
        {
            const std::string type = c_requestTypes[i % std::size(c_requestTypes)];
            const std::string head = "answer " + std::to_string(i + 1) + " " + type + " -> ";
            const std::string answer = type == "DevVolume" ? "DevVolume type " : "Error 'Unsupported request " + type;
            EXPECT_EQ(head + answer, answers[i].substr(0, head.size() + answer.size()));
        }
    }

    class RelayInstall : public PluginTestSupport::PluginInstall
    {
    public:
        RelayInstall() : PluginInstall("")
        {
            fs::remove(PluginDir() / "debug.mode");
            fs::copy_file(SONSHIM, PluginDir() / "libSonshim.so");
            fs::copy_file(MEDIA_BRIDGE, PluginDir() / "MediaBridge");
        }

        std::string SocketPath() const { return (PluginDir() / "ica.sock").string(); }
    };

    // sim-softphone --control on the client's socket, with args (its
    // requests, window, time-out...).
    inline std::unique_ptr<ChildProgram> StartPhone(const std::string& socket, const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--socket", socket, "--control"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<ChildProgram>(SIM_SOFTPHONE, all, std::vector<std::string>{c_childLsanOptions},
                                              c_safetyLimit);
    }

    // The client closes the plug-in and ends; its output ends with the last
    // stand-in's.
    inline void CloseHost(ChildProgram& host)
    {
        host.CloseInput();
        EXPECT_EQ(0, host.Wait());
        EXPECT_THAT(host.Lines(), testing::Contains("close 0"));
    }

    // Ends a run of the client and the softphone's stand-in at a test's end,
    // finished or not. The stand-ins write to the client's output: they go
    // first, or its reader would wait for them.
    inline void EndRun(const RelayInstall& install, std::unique_ptr<ChildProgram>& phone,
                       std::unique_ptr<ChildProgram>& host)
    {
        phone.reset();
        KillStarted(install.PluginDir() / "media-bridge.starts");
        host.reset();
        KillStarted(install.PluginDir() / "media-bridge.starts");
    }
}
