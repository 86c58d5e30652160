// The fault soak: host runs of the whole chain (sim-ica-host -> Sonshim ->
// Sonvale -> stand-in MediaBridge <-> sim-softphone --soak), each with the
// client joining frames and answering writes late as a real client does, and
// a channel fault chosen at random (seeded, the seed printed), media bridges
// killed, softphones killed and started again. Every step waits for what the
// children print; the only waits the system itself sets (the peer and ping
// time-outs) are waited for by event too, with a generous bound. Checks what
// the system guarantees and no more: the host never dies and closes cleanly,
// no payload comes back damaged, none is lost, duplicated or reordered within
// a session, a killed media bridge is replaced while the restart budget
// lasts, a fault of the session transport costs a session, never the
// budget, and the soak did all it was asked to. See Usage().

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "QmLogV2/Output/DecryptLogFile.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"
#include "Soak/SoakTally.h"

namespace SoakDriver
{
    namespace fs = boost::filesystem;
    using Clock = std::chrono::steady_clock;

    const char c_usage[] =
        "Usage: SoakDriver [options]\n"
        "  --kills N             media bridge kills in all (default 4)\n"
        "  --channel-faults N    host runs with a channel fault (default 3)\n"
        "  --phone-restarts N    softphone kills and restarts (default 1)\n"
        "  --max-seconds S       start no step after S seconds; what is left undone\n"
        "                        then fails the soak (default 80)\n"
        "  --max-steps N         start no step (host run, softphone restart, media\n"
        "                        bridge kill) after N of them, as the time bound\n"
        "                        does; for testing the soak itself (default: none)\n"
        "  --seed N              the fault placement's seed (default: random, printed)\n"
        "  --window N            the softphone's requests in flight, 1 to 32 (default 8)\n"
        "Exit 0 when every check held; 1 on a failed check; 2 on bad use.\n";

    // Waits for a softphone line: the ping time-out (about 20 s) and the
    // media bridge's peer time-out on a loaded machine, with room to spare.
    constexpr auto c_phoneWaitLimit = std::chrono::seconds(120);
    // A media bridge drop is restarted this many times per 300 s.
    constexpr unsigned c_restartBudget = 3;
    // Echoes that must pass through a fault that repeats without ending the session.
    constexpr std::size_t c_echoesThroughFault = 20;

    volatile sig_atomic_t g_stop = 0;

    void OnSignal(int)
    {
        g_stop = 1;
    }

    class Failure : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    void Require(bool condition, const std::string& what)
    {
        if (!condition)
            throw Failure(what);
    }

    void Out(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    enum class FaultKind
    {
        None,
        Drop,       // a frame toward the plug-in lost once
        Corrupt,    // a frame toward the plug-in damaged once
        Split,      // frames toward the plug-in cut in two, repeatedly
        Refuse,     // the plug-in's channel writes refused for a while
        CorruptOut, // a frame toward the softphone damaged: its disconnect ends the run
    };

    // Every run also joins frames and answers writes late
    // (RelayEndToEnd::RealClientArgs): that is no fault, a real client does it.
    const FaultKind c_faultKinds[] = {FaultKind::Drop, FaultKind::Corrupt, FaultKind::Split, FaultKind::Refuse,
                                      FaultKind::CorruptOut};

    std::string KindName(FaultKind kind)
    {
        switch (kind)
        {
        case FaultKind::None: return "none";
        case FaultKind::Drop: return "drop";
        case FaultKind::Corrupt: return "corrupt";
        case FaultKind::Split: return "split";
        case FaultKind::Refuse: return "refuse";
        case FaultKind::CorruptOut: return "corrupt-out";
        }
        return "?";
    }

    struct Options
    {
        unsigned kills = 4;
        unsigned channelFaults = 3;
        unsigned phoneRestarts = 1;
        long maxSeconds = 80;
        unsigned long long maxSteps = ~0ull;
        std::uint64_t seed = 0;
        bool seedGiven = false;
        unsigned window = 8;
    };

    struct RunPlan
    {
        FaultKind kind = FaultKind::None;
        std::vector<std::string> hostArgs;
        unsigned refuseAfter = 0;
        unsigned kills = 0;
        bool phoneRestart = false;
    };

    struct Totals
    {
        unsigned hostRuns = 0;
        unsigned kills = 0;
        unsigned bridgeRestarts = 0;
        unsigned phoneRestarts = 0;
        unsigned discEnds = 0;
        unsigned budgetEnds = 0;
        // Runs whose fault took effect, by kind.
        std::map<std::string, unsigned> faultRuns;
        std::map<std::string, unsigned> faultHits; // the host's fault lines, by kind
        SoakTally::PhoneCounts data;
        std::vector<double> killRecoveryMs;
        std::vector<double> phoneRecoveryMs;
    };

    double Percentile(std::vector<double> values, double p)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const auto rank = std::size_t(std::ceil(p * double(values.size())));
        return values[std::max<std::size_t>(rank, 1) - 1];
    }

    double MsSince(Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // When the soak starts no more steps: the time bound, or the step bound
    // that lets a test cut a run short at a known point.
    class Bound
    {
    public:
        explicit Bound(const Options& options)
            : m_deadline(Clock::now() + std::chrono::seconds(options.maxSeconds)), m_stepsLeft(options.maxSteps)
        {
        }

        // True when one more step may start; that step is counted.
        bool TakeStep()
        {
            if (Clock::now() >= m_deadline || m_stepsLeft == 0)
                return false;
            --m_stepsLeft;
            return true;
        }

    private:
        const Clock::time_point m_deadline;
        unsigned long long m_stepsLeft;
    };

    // One host run: an install of its own, the host with the run's channel
    // fault, a softphone (or two, when it is restarted), the kills, the close.
    class HostRun
    {
    public:
        HostRun(unsigned number, const RunPlan& plan, const Options& options, Totals& totals, Bound& bound)
            : m_number(number), m_plan(plan), m_options(options), m_totals(totals), m_bound(bound)
        {
        }

        // The stand-ins write to the host's output: they go first, or its
        // reader would wait for them.
        ~HostRun()
        {
            m_phone.reset();
            KillStandIns();
            m_host.reset();
            KillStandIns();
        }

        HostRun(const HostRun&) = delete;
        HostRun& operator=(const HostRun&) = delete;

        void Execute()
        {
            try
            {
                Steps();
            }
            catch (const Failure&)
            {
                Dump();
                throw;
            }
        }

    private:
        void Steps()
        {
            m_host = RelayEndToEnd::StartRelayHost(m_install, m_install.SocketPath(), m_plan.hostArgs);
            Require(m_host->WaitFor("ready"), "sim-ica-host did not open the plug-in");
            StartPhone();
            bool ended = false;
            if (m_plan.kind == FaultKind::CorruptOut)
            {
                AwaitDisconnectFromPhone();
                ended = true;
            }
            else
            {
                AwaitFlowing(1);
                AwaitFaultEffect();
            }
            if (m_plan.kind != FaultKind::None)
                ++m_totals.faultRuns[KindName(m_plan.kind)];
            if (!ended && m_plan.phoneRestart && StartsStep())
                RestartPhone();
            for (unsigned kill = 1; !ended && kill <= m_plan.kills && StartsStep(); ++kill)
                ended = KillBridge(kill);
            Close();
        }

        bool StartsStep()
        {
            Require(g_stop == 0, "stopped by a signal");
            return m_bound.TakeStep();
        }

        void StartPhone()
        {
            const std::vector<std::string> args{"--socket", m_install.SocketPath(), "--soak", "--window",
                                                std::to_string(m_options.window), "--timeout", "86400"};
            m_phone = std::make_unique<ChildProgram>(SIM_SOFTPHONE, args,
                                                     std::vector<std::string>{RelayEndToEnd::c_childLsanOptions},
                                                     c_phoneWaitLimit);
            Require(m_phone->WaitFor("soak window " + std::to_string(m_options.window) + " filler 2000"),
                    "sim-softphone did not start its soak");
        }

        // Session n is up and an echo came after it: the relay and the media
        // bridge of that session work. The number of the session the phone
        // has now (a later one when n went down meanwhile).
        int AwaitFlowing(int n)
        {
            Require(m_phone->WaitFor("session " + std::to_string(n) + " up"),
                    "sim-softphone's session " + std::to_string(n) + " did not come up");
            const std::vector<std::string> lines = m_phone->Lines();
            const auto up = std::find(lines.begin(), lines.end(), "session " + std::to_string(n) + " up");
            const std::size_t echoes = SoakTally::CountPrefix(lines.begin(), up, "echo ");
            std::string line;
            Require(m_phone->WaitForPrefix("echo " + std::to_string(echoes + 1) + " ", line),
                    "no echo in sim-softphone's session " + std::to_string(n));
            return SoakTally::SessionsUp(m_phone->Lines());
        }

        void AwaitFaultEffect()
        {
            std::string line;
            switch (m_plan.kind)
            {
            case FaultKind::None:
            case FaultKind::CorruptOut:
                return;
            case FaultKind::Drop:
            case FaultKind::Corrupt:
                // The plug-in's session transport saw it: a new session at
                // once, with a media bridge side of its own.
                Require(m_host->WaitForPrefix("fault " + KindName(m_plan.kind) + " ", line),
                        "the host applied no " + KindName(m_plan.kind));
                AwaitFlowing(2);
                return;
            case FaultKind::Split:
                Require(m_host->WaitForPrefix("fault " + KindName(m_plan.kind) + " ", line),
                        "the host applied no " + KindName(m_plan.kind));
                AwaitMoreEchoes(c_echoesThroughFault);
                return;
            case FaultKind::Refuse:
                // The host takes no write while it refuses, and each echo
                // took one: once this many have come, the refusals are over.
                AwaitEchoes(m_plan.refuseAfter + c_echoesThroughFault);
                return;
            }
        }

        // The phone's echoes up to the countth (of this phone).
        void AwaitEchoes(std::size_t count)
        {
            std::string line;
            Require(m_phone->WaitForPrefix("echo " + std::to_string(count) + " ", line),
                    "echoes stopped under the " + KindName(m_plan.kind) + " fault");
        }

        // count more echoes than the phone has printed so far.
        void AwaitMoreEchoes(std::size_t count)
        {
            const std::vector<std::string> lines = m_phone->Lines();
            AwaitEchoes(SoakTally::CountPrefix(lines.begin(), lines.end(), "echo ") + count);
        }

        // A damaged frame seen by the softphone: it disconnects, and the
        // plug-in does not reconnect after that.
        void AwaitDisconnectFromPhone()
        {
            std::string line;
            Require(m_host->WaitForPrefix("fault corrupt-out ", line), "the host damaged no frame to the softphone");
            for (int session = 1;; ++session)
            {
                Require(m_phone->WaitForPrefix("session " + std::to_string(session) + " down ", line),
                        "sim-softphone did not disconnect after a damaged frame");
                if (line.find(" dcBadPacket") != std::string::npos || line.find(" dcWrongHeader") != std::string::npos)
                    break;
            }
            ++m_totals.discEnds;
        }

        // Kills the softphone and starts another: the plug-in finds it through
        // its ping time-out.
        void RestartPhone()
        {
            AwaitFlowing(SoakTally::SessionsUp(m_phone->Lines()));
            EndPhone();
            const Clock::time_point killedAt = Clock::now();
            StartPhone();
            AwaitFlowing(1);
            m_totals.phoneRecoveryMs.push_back(MsSince(killedAt));
            ++m_totals.phoneRestarts;
        }

        // True when this kill spent the budget: the channel side stays down.
        bool KillBridge(unsigned kill)
        {
            // The current session's bridge answered, so it wrote its start
            // before: the last one recorded.
            int session = SoakTally::SessionsUp(m_phone->Lines());
            for (int now = AwaitFlowing(session); now != session; now = AwaitFlowing(session))
                session = now;
            const std::vector<RelayEndToEnd::StandInStart> starts = RelayEndToEnd::StandInStarts(m_install.PluginDir());
            Require(!starts.empty(), "no media bridge start recorded");
            const Clock::time_point killedAt = Clock::now();
            Require(::kill(starts.back().pid, SIGKILL) == 0, "the media bridge was gone before its kill");
            ++m_totals.kills;
            std::string line;
            Require(m_phone->WaitForPrefix("session " + std::to_string(session) + " down ", line),
                    "the session outlived its media bridge (kill " + std::to_string(kill) + ")");
            if (kill > c_restartBudget)
            {
                ++m_totals.budgetEnds;
                return true;
            }
            AwaitFlowing(session + 1);
            m_totals.killRecoveryMs.push_back(MsSince(killedAt));
            ++m_totals.bridgeRestarts;
            return false;
        }

        // The softphone killed, its lines counted.
        void EndPhone()
        {
            if (!m_phone)
                return;
            m_phone->CloseInput();
            ::kill(m_phone->Pid(), SIGKILL);
            m_phone->Wait();
            const std::vector<std::string> lines = m_phone->Lines();
            const SoakTally::PhoneCounts counts = SoakTally::Count(lines);
            m_phone.reset();
            if (counts.corrupt != 0 || counts.lost != 0 || counts.unexpected != 0)
                OutAroundFaults(lines);
            Require(counts.Consistent(m_options.window),
                    "sim-softphone's counts do not add up: " + counts.ToString());
            m_totals.data.Add(counts);
        }

        void Close()
        {
            // Its lines cannot tell: the stand-ins print "exit" and "error" there too.
            siginfo_t info{};
            Require(::waitid(P_PID, id_t(m_host->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == 0,
                    "sim-ica-host ended before its close");
            EndPhone();
            m_host->CloseInput();
            const int code = m_host->Wait();
            const std::vector<std::string> lines = m_host->Lines();
            // 2 after the driver broke the interface ("error" lines).
            Require(code == 0, "sim-ica-host exited with " + std::to_string(code));
            Require(std::find(lines.begin(), lines.end(), "close 0") != lines.end(), "sim-ica-host's close failed");
            for (const std::string& line : lines)
            {
                if (line.rfind("fault ", 0) == 0)
                    ++m_totals.faultHits[line.substr(6, line.find(' ', 6) - 6)];
                else if (line.find(" refused ") != std::string::npos)
                    ++m_totals.faultHits["refuse"];
                else if (line.find(" later ") != std::string::npos)
                    ++m_totals.faultHits["late-write"];
            }
        }

        // The softphone's lines around each damaged, lost or unexpected
        // echo, and its session changes, so that a failed soak shows what
        // came when.
        static void OutAroundFaults(const std::vector<std::string>& lines)
        {
            const auto starts = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
            std::vector<bool> shown(lines.size(), false);
            for (std::size_t i = 0; i < lines.size(); ++i)
            {
                if (starts(lines[i], "session ") || starts(lines[i], "dropped "))
                    shown[i] = true;
                if (starts(lines[i], "lost ") || starts(lines[i], "unexpected ") || starts(lines[i], "corrupt "))
                {
                    for (std::size_t j = i > 12 ? i - 12 : 0; j < lines.size() && j <= i + 12; ++j)
                        shown[j] = true;
                }
            }
            Out("---- sim-softphone's lines around its faults");
            for (std::size_t i = 0; i < lines.size(); ++i)
            {
                if (shown[i])
                    Out("  " + std::to_string(i) + ": " + lines[i]);
            }
        }

        void KillStandIns() { RelayEndToEnd::KillStarted(m_install.PluginDir() / "media-bridge.starts"); }

        void Dump() const
        {
            const auto tail = [](const char* who, const std::vector<std::string>& lines) {
                Out(std::string("---- last lines of ") + who);
                const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
                for (std::size_t i = from; i < lines.size(); ++i)
                    Out("  " + lines[i]);
            };
            if (m_phone)
                tail("sim-softphone", m_phone->Lines());
            if (m_host)
            {
                // Without the line of every frame and write.
                std::vector<std::string> events;
                for (const std::string& line : m_host->Lines())
                {
                    if (line.rfind("deliver ", 0) != 0 && line.rfind("write ", 0) != 0)
                        events.push_back(line);
                }
                tail("sim-ica-host", events);
            }
            SavePluginLog();
        }

        // The plug-in's log of the failed run, decoded, into the working
        // folder: the run's own folder goes with it.
        void SavePluginLog() const
        {
            const fs::path scrambled = fs::current_path() / ("soak-run" + std::to_string(m_number) + "-plugin.bin");
            const fs::path decoded = fs::current_path() / ("soak-run" + std::to_string(m_number) + "-plugin.log");
            ScopedTempDir::WriteFile(scrambled, m_install.LogText());
            const std::string error = QmLogV2::DecryptLogFile(scrambled, decoded);
            boost::system::error_code ec;
            fs::remove(scrambled, ec);
            Out("plug-in log: " + decoded.string() + (error.empty() ? "" : " (" + error + ")"));
        }

        const unsigned m_number;
        const RunPlan m_plan;
        const Options& m_options;
        Totals& m_totals;
        Bound& m_bound;
        RelayEndToEnd::RelayInstall m_install;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    unsigned Pick(std::mt19937_64& rng, unsigned low, unsigned high)
    {
        return std::uniform_int_distribution<unsigned>(low, high)(rng);
    }

    RunPlan PlanRun(std::mt19937_64& rng, unsigned& kills, unsigned& faults, unsigned& restarts)
    {
        RunPlan plan;
        if (faults > 0)
        {
            --faults;
            plan.kind = c_faultKinds[Pick(rng, 0, unsigned(std::size(c_faultKinds)) - 1)];
        }
        const auto arg = [&plan](const char* name, unsigned value) {
            plan.hostArgs.push_back(name);
            plan.hostArgs.push_back(std::to_string(value));
        };
        switch (plan.kind)
        {
        case FaultKind::None:
            break;
        // From frame 20 on: the session is open and its first window is through.
        case FaultKind::Drop:
            arg("--drop", Pick(rng, 20, 80));
            plan.hostArgs.push_back("--once");
            break;
        case FaultKind::Corrupt:
            arg("--corrupt", Pick(rng, 20, 80));
            plan.hostArgs.push_back("--once");
            break;
        case FaultKind::Split:
            arg("--split", Pick(rng, 2, 9));
            break;
        // Fewer refusals than the send queue's 128 packets.
        case FaultKind::Refuse:
            plan.refuseAfter = Pick(rng, 10, 60);
            arg("--refuse-after", plan.refuseAfter);
            arg("--refuse-writes", Pick(rng, 1, 60));
            break;
        // Every Nth write: the first that hits an open session ends it.
        case FaultKind::CorruptOut:
            arg("--corrupt-out", Pick(rng, 20, 60));
            break;
        }
        if (plan.kind == FaultKind::CorruptOut)
            return plan;
        // Restarts spread over the runs still to come.
        const unsigned runsLeft = std::max(1u, std::max(faults, (kills + c_restartBudget) / (c_restartBudget + 1)));
        if (restarts > 0 && Pick(rng, 0, runsLeft - 1) < restarts)
        {
            plan.phoneRestart = true;
            --restarts;
        }
        plan.kills = std::min(kills, c_restartBudget + 1);
        kills -= plan.kills;
        return plan;
    }

    std::string Describe(const RunPlan& plan)
    {
        std::string text = "fault " + KindName(plan.kind);
        for (const std::string& arg : plan.hostArgs)
            text += " " + arg;
        return text + ", kills " + std::to_string(plan.kills) + ", softphone restart " +
               (plan.phoneRestart ? "yes" : "no");
    }

    std::string ByKind(const std::map<std::string, unsigned>& counts)
    {
        std::string text;
        for (const auto& [kind, count] : counts)
            text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
        return text.empty() ? "none" : text;
    }

    std::string Ms(double ms)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%.0f ms", ms);
        return text;
    }

    // What the soak was asked to do and did not: empty when it did it all.
    std::string Undone(const Totals& totals, const Options& options)
    {
        unsigned faultRuns = 0;
        for (const auto& kindRuns : totals.faultRuns)
            faultRuns += kindRuns.second;
        std::string text;
        const auto add = [&text](const char* what, unsigned asked, unsigned done) {
            if (done < asked)
                text += (text.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(done) + " of " +
                        std::to_string(asked);
        };
        add("media bridge kills", options.kills, totals.kills);
        add("channel-fault runs", options.channelFaults, faultRuns);
        add("softphone restarts", options.phoneRestarts, totals.phoneRestarts);
        return text;
    }

    void Report(const Totals& totals, const Options& options, double seconds)
    {
        const SoakTally::PhoneCounts& d = totals.data;
        Out("== soak summary (seed " + std::to_string(options.seed) + ", " + std::to_string(long(seconds)) + " s)");
        Out("host runs " + std::to_string(totals.hostRuns) + ", ended by design: softphone disconnect " +
            std::to_string(totals.discEnds) + ", restart budget spent " + std::to_string(totals.budgetEnds));
        Out("media bridge kills " + std::to_string(totals.kills) + ", restarted " +
            std::to_string(totals.bridgeRestarts));
        Out("channel fault runs: " + ByKind(totals.faultRuns));
        Out("channel faults applied by the host: " + ByKind(totals.faultHits));
        Out("softphone restarts " + std::to_string(totals.phoneRestarts) + ", sessions " + std::to_string(d.sessions));
        Out("payloads sent " + std::to_string(d.sent) + ", delivered " + std::to_string(d.delivered) +
            ", dropped between sessions " + std::to_string(d.dropped) + " (of them delivered late " +
            std::to_string(d.late) + ")");
        Out("corrupted " + std::to_string(d.corrupt) + " (must be 0), lost within a session " +
            std::to_string(d.lost) + " (must be 0), duplicated or reordered within a session " +
            std::to_string(d.unexpected) + " (must be 0)");
        Out("recovery after a media bridge kill: p50 " + Ms(Percentile(totals.killRecoveryMs, 0.5)) + " max " +
            Ms(Percentile(totals.killRecoveryMs, 1.0)) + "; after a softphone restart: p50 " +
            Ms(Percentile(totals.phoneRecoveryMs, 0.5)) + " max " + Ms(Percentile(totals.phoneRecoveryMs, 1.0)));
    }

    Options Parse(int argc, char** argv)
    {
        Options options;
        for (int i = 1; i < argc; ++i)
        {
            const std::string name = argv[i];
            if (i + 1 >= argc)
                throw std::invalid_argument(name + " needs a value");
            const std::string value = argv[++i];
            std::size_t used = 0;
            const unsigned long long number = std::stoull(value, &used);
            if (used != value.size())
                throw std::invalid_argument("not a number: " + value);
            if (name == "--kills")
                options.kills = unsigned(number);
            else if (name == "--channel-faults")
                options.channelFaults = unsigned(number);
            else if (name == "--phone-restarts")
                options.phoneRestarts = unsigned(number);
            else if (name == "--max-seconds")
                options.maxSeconds = long(number);
            else if (name == "--max-steps")
                options.maxSteps = number;
            else if (name == "--seed")
            {
                options.seed = number;
                options.seedGiven = true;
            }
            else if (name == "--window" && number >= 1 && number <= 32)
                options.window = unsigned(number);
            else
                throw std::invalid_argument("bad option " + name + " " + value);
        }
        if (!options.seedGiven)
            options.seed = (std::uint64_t(std::random_device()()) << 32) | std::random_device()();
        return options;
    }

    // A temporary folder of the soak's own, TMPDIR for everything below it.
    class SoakDir : public ScopedTempDir
    {
    public:
        SoakDir() : ScopedTempDir(TempBase(), "sonvale-soak") { ::setenv("TMPDIR", Path().c_str(), 1); }
    };

    int Run(const Options& options)
    {
        Out("soak seed " + std::to_string(options.seed) + ": kills " + std::to_string(options.kills) +
            ", channel-fault runs " + std::to_string(options.channelFaults) + ", softphone restarts " +
            std::to_string(options.phoneRestarts) + ", bound " + std::to_string(options.maxSeconds) + " s");
        const SoakDir dir;
        std::mt19937_64 rng(options.seed);
        const Clock::time_point start = Clock::now();
        Bound bound(options);
        unsigned kills = options.kills;
        unsigned faults = options.channelFaults;
        unsigned restarts = options.phoneRestarts;
        Totals totals;
        bool failed = false;
        try
        {
            while ((kills > 0 || faults > 0 || restarts > 0) && bound.TakeStep())
            {
                const RunPlan plan = PlanRun(rng, kills, faults, restarts);
                ++totals.hostRuns;
                Out("run " + std::to_string(totals.hostRuns) + ": " + Describe(plan));
                HostRun(totals.hostRuns, plan, options, totals, bound).Execute();
            }
        }
        catch (const Failure& e)
        {
            Out("FAIL run " + std::to_string(totals.hostRuns) + ": " + e.what());
            failed = true;
        }
        Report(totals, options, MsSince(start) / 1000);
        const SoakTally::PhoneCounts& d = totals.data;
        if (d.corrupt != 0 || d.lost != 0 || d.unexpected != 0)
        {
            Out("FAIL payloads damaged, lost or out of order");
            failed = true;
        }
        // Counted as done, never as planned: a run the time bound cut short
        // did less than its plan.
        const std::string undone = Undone(totals, options);
        if (!undone.empty())
        {
            Out("FAIL less done than asked: " + undone);
            failed = true;
        }
        Out(failed ? "result fail" : "result pass");
        return failed ? 1 : 0;
    }
}

int main(int argc, char** argv)
{
    SoakDriver::Options options;
    try
    {
        options = SoakDriver::Parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "SoakDriver: %s\n\n%s", e.what(), SoakDriver::c_usage);
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = &SoakDriver::OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try
    {
        return SoakDriver::Run(options);
    }
    catch (const std::exception& e)
    {
        std::printf("FAIL %s\nresult fail\n", e.what());
        return 1;
    }
}
