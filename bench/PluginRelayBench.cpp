// The relay end to end as the client runs it: sim-ica-host loads Sonshim,
// which loads the Sonvale beside it; the plug-in starts the stand-in
// MediaBridge beside itself; the session side runs in this process (the
// session-transport adapter in server mode over the server-side channel
// transport, which reads sim-ica-host's socket every 50 ms) and speaks the
// control protocol as the requesting side.
//
// BM_RoundTrip: a DevVolume request of 64 B, 1 KiB or 16 KiB (the control
// packet's size) answered by the stand-in with the same DevVolume, at the
// client poll periods 1, 10 and 50 ms. Model bound 3 x 50 ms + n x P: the
// session side's read, the stand-in's and the plug-in's shared-memory polls,
// and one poll per channel write (n = the session packet's 1400-byte
// slices). frame_reads is the session side of sim-softphone (one frame a
// read, so an answer of n frames takes n reads); packet_reads joins the
// frames of one session packet into a read, as the model counts it.
//
// BM_OutboundBurst: the stand-in sends 480000 bytes of events at once; the
// bytes the channel takes per poll at P = 1 ms against the maximum write of
// 1400 B, beside the shared-memory bound (65535 B per 50 ms poll).
//
// BM_IdleResidentMemory: the resident memory of sim-ica-host with the
// plug-in and an idle session.
//
// BM_RequestsPeakMemory: what the plug-in holds for the softphone's largest
// requests (SpkMp3Binary at the control protocol's largest packet), against
// the bound of 32 such packets (B) that the relay holds them to on each leg
// of their way. A session side that keeps to no bound of its own
// (RawRequester) sends the requests whole as its window lets it, in frames of
// 1400 bytes that the client hands the plug-in as fast as it reads them; the
// stand-in media bridge attaches only once the plug-in has had what it keeps
// for the attach (up to B). At the bound (32 requests, window 32) they are
// all answered in one session; past it (64, window 64) each session ends
// once the requests in flight pass B and the requests go again in the next,
// for three sessions. The client's peak resident memory (its VmHWM) above
// idle (its resident memory once the session is up, before the requests, as
// BM_IdleResidentMemory reads it), in MiB, beside B in MiB; the largest over
// the runs.
//
// BM_TickStillness: the longest stretch without a change of the plug-in's
// tick word in the shared memory (the server's, which it writes at each
// 50 ms poll on the bridge thread, and whose silence the media bridge takes
// for the plug-in gone after 1000 ms) while the bridge thread works through
// a burst of the bound: 32 of the largest requests at window 32 sent by the
// RawRequester as the session opens, the stand-in attaching as soon as it
// has started. A watch in this process (ServerTickWatch.h) reads the tick
// every 5 ms, read-only, from the time the segment exists until every answer
// is in, counting from the stand-in's attach as the media bridge does; the
// largest over the runs, in ms, beside the poll period and the peer time-out,
// and whether every run had all its requests answered in one session over
// one link.
//
// Every wait has a safety limit that only turns a hang into an error; no
// process is left behind.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include "Citrix/Plugin/RawRequester.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "PluginRelayHarness.h"
#include "ServerTickWatch.h"
#include "Support/ScopedTempDir.h"

namespace
{
    using namespace RelayBench;

    // A poll moves at most one ring's size less one byte.
    constexpr double c_shmBytesPerPoll = 65535;
    constexpr std::size_t c_burstBytes = 480000;
    constexpr double c_memoryLimitMb = 20;

    // deliverAtPoll: sim-ica-host holds each frame for its next poll, so
    // the model gains a P.
    void BM_RoundTrip(benchmark::State& state, Reads reads, bool deliverAtPoll)
    {
        const std::size_t bytes = std::size_t(state.range(0));
        const unsigned periodMs = unsigned(state.range(1));
        const VolumeRequest volume = MakeVolumeRequest(bytes);
        const std::vector<std::uint8_t>& request = volume.packet;
        const std::size_t writes = WritesPerPacket(request.size());
        const double boundMs = 3 * c_pollMs + double(writes * periodMs);

        Relay relay(periodMs, "",
                    deliverAtPoll ? std::vector<std::string>{"--deliver-at-poll"} : std::vector<std::string>{});
        if (!relay.Ready())
        {
            state.SkipWithError("sim-ica-host did not get ready");
            return;
        }
        Phone phone(relay.SocketPath(), reads);
        if (!phone.WaitUp())
        {
            state.SkipWithError("no session");
            return;
        }
        // The first answers wait for the stand-in's start.
        double ms = 0;
        for (int i = 0; i < 2; ++i)
        {
            if (!phone.RoundTrip(request, ms))
            {
                state.SkipWithError("no answer before the runs");
                return;
            }
        }
        // A pause of 0 to 50 ms before each request, off the clock, so that
        // the requests meet the three 50 ms polls at every phase.
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> pauseUs(0, 50000);
        std::vector<double> rtts;
        for (auto _ : state)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            if (!phone.RoundTrip(request, ms))
            {
                state.SkipWithError("an answer was lost or the session broke");
                break;
            }
            rtts.push_back(ms);
            state.SetIterationTime(ms / 1000);
        }
        const SideFigures figures = phone.Figures();
        if (figures.otherPackets != 0 || figures.lastAnswerChars != volume.nameChars)
            state.SkipWithError("the session side got packets other than the answers");
        const double p99 = PlatformSim::Percentile(rtts, 0.99);
        state.counters["bytes"] = double(request.size());
        state.counters["writes"] = double(writes);
        state.counters["p50_ms"] = PlatformSim::Percentile(rtts, 0.50);
        state.counters["p99_ms"] = p99;
        state.counters["bound_ms"] = boundMs;
        state.counters["p99_per_bound"] = p99 / boundMs;
    }
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads, Reads::Frame, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{64, 1024}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // An answer of 12 frames takes 12 reads of 50 ms here: fewer runs.
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads, Reads::Frame, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{16384}, {1, 10, 50}})
        ->Iterations(40)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    BENCHMARK_CAPTURE(BM_RoundTrip, packet_reads, Reads::Packet, false)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{16384}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // The cost of a client that delivers at its poll only.
    BENCHMARK_CAPTURE(BM_RoundTrip, frame_reads_deliver_at_poll, Reads::Frame, true)
        ->ArgNames({"bytes", "period_ms"})
        ->ArgsProduct({{64}, {1, 10, 50}})
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // The writes of a stretch of polls, from sim-ica-host's lines.
    struct WriteRun
    {
        unsigned firstPoll = 0;
        unsigned endPoll = 0; // one past the last
        std::size_t bytes = 0;
        std::size_t writes = 0;
        bool data = false; // a write longer than a bare session header
    };

    // The driver writes one packet a poll at most, and a line "poll S at N"
    // comes only when the status changes, after that poll's write line. So
    // the writes from the one before "poll 0 at N" up to the next poll line
    // (of another status, at M) are those of polls N to M - 1.
    std::vector<WriteRun> WriteRuns(const std::vector<std::string>& lines)
    {
        std::vector<WriteRun> runs;
        WriteRun current;
        bool inRun = false;
        for (const std::string& line : lines)
        {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "write")
            {
                std::size_t length = 0;
                std::string status;
                in >> length >> status;
                if (status != "status")
                    continue;
                current.bytes += length;
                ++current.writes;
                current.data = current.data || length > SessTranspLayer::StlPacket::c_headerSize;
                continue;
            }
            if (word != "poll")
                continue;
            int status = -1;
            std::string at;
            unsigned poll = 0;
            in >> status >> at >> poll;
            if (inRun)
            {
                current.endPoll = poll;
                runs.push_back(current);
            }
            inRun = status == 0;
            if (inRun)
            {
                // Keeps the write of poll N, counted already.
                current.firstPoll = poll;
                continue;
            }
            current = WriteRun();
        }
        return runs;
    }

    void BM_OutboundBurst(benchmark::State& state)
    {
        const unsigned periodMs = 1;
        double bytesSum = 0;
        double pollsSum = 0;
        double errors = 0;
        for (auto _ : state)
        {
            Relay relay(periodMs, "burst " + std::to_string(c_burstBytes));
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            SideFigures figures;
            {
                Phone phone(relay.SocketPath(), Reads::Packet);
                if (!phone.WaitUp() || !phone.WaitBurst(c_burstBytes))
                {
                    state.SkipWithError("the burst did not arrive whole");
                    break;
                }
                figures = phone.Figures();
            }
            const int exitCode = relay.End();
            const std::vector<std::string> lines = relay.HostLines();
            // One session from start to end, nothing the host calls an error.
            errors += double(figures.sessionsUp - 1 + figures.sessionsDown) + double(CountErrorLines(lines)) +
                      (exitCode == 0 ? 0 : 1);

            const std::vector<WriteRun> runs = WriteRuns(lines);
            const auto first = std::find_if(runs.begin(), runs.end(), [](const WriteRun& r) { return r.data; });
            const auto last = std::find_if(runs.rbegin(), runs.rend(), [](const WriteRun& r) { return r.data; });
            if (first == runs.end())
            {
                state.SkipWithError("no data written");
                break;
            }
            std::size_t bytes = 0;
            bool consistent = true;
            for (auto run = first; run != last.base(); ++run)
            {
                bytes += run->bytes;
                consistent = consistent && run->writes == run->endPoll - run->firstPoll;
            }
            if (!consistent)
            {
                state.SkipWithError("sim-ica-host's write and poll lines do not add up");
                break;
            }
            const unsigned polls = last->endPoll - first->firstPoll;
            bytesSum += double(bytes);
            pollsSum += double(polls);
            state.SetIterationTime(double(polls) * periodMs / 1000);
        }
        const double perPoll = pollsSum > 0 ? bytesSum / pollsSum : 0;
        state.counters["bytes_per_poll"] = perPoll;
        state.counters["per_max_write"] = perPoll / double(c_maxWrite);
        state.counters["shm_bound_per_poll"] = c_shmBytesPerPoll * periodMs / c_pollMs;
        state.counters["session_errors"] = errors;
    }
    BENCHMARK(BM_OutboundBurst)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

    struct ResidentKb
    {
        long total = 0;
        // What sim-ica-host maps by itself: its executable, the loader, the C
        // and C++ runtimes, the main thread's stack and the kernel's pages.
        long host = 0;
        // libSonvale.so's own mappings.
        long sonvale = 0;
    };

    ResidentKb ReadResident(pid_t pid)
    {
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string exe = fs::read_symlink(proc + "/exe").string();
        auto hostOwn = [&exe](const std::string& path) {
            static const char* const c_runtime[] = {"ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so"};
            if (path == exe || path == "[stack]" || path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]")
                return true;
            const std::string name = fs::path(path).filename().string();
            return std::any_of(std::begin(c_runtime), std::end(c_runtime),
                               [&name](const char* lib) { return name.rfind(lib, 0) == 0; });
        };
        ResidentKb kb;
        std::ifstream in(proc + "/smaps");
        std::string path;
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream fields(line);
            std::string first;
            fields >> first;
            if (first.find('-') != std::string::npos && first.back() != ':')
            {
                // "address perms offset dev inode [path]"
                std::string skip;
                fields >> skip >> skip >> skip >> skip;
                // Anonymous mappings have none.
                path.clear();
                std::getline(fields >> std::ws, path);
                continue;
            }
            if (first != "Rss:")
                continue;
            long size = 0;
            fields >> size;
            kb.total += size;
            if (hostOwn(path))
                kb.host += size;
            if (fs::path(path).filename() == "libSonvale.so")
                kb.sonvale += size;
        }
        return kb;
    }

    // The plug-in's share is an upper bound: every mapping a bare
    // sim-ica-host would not have counts, the heap and the anonymous memory
    // whole (sim-ica-host's own allocations are a few kilobytes), and so do
    // the pages of the libraries that sim-ica-host is linked with too (Qt,
    // Boost) but touches only when the plug-in uses them. Read from
    // /proc/<pid>/smaps after a session is up, the stand-in attached and a
    // second of idling.
    void BM_IdleResidentMemory(benchmark::State& state)
    {
        ResidentKb kb;
        for (auto _ : state)
        {
            Relay relay(10, "");
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            Phone phone(relay.SocketPath(), Reads::Packet);
            double ms = 0;
            const std::vector<std::uint8_t> request = MakeVolumeRequest(64).packet;
            if (!phone.WaitUp() || !phone.RoundTrip(request, ms) || !phone.RoundTrip(request, ms))
            {
                state.SkipWithError("no session");
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kb = ReadResident(relay.HostPid());
        }
        constexpr double c_kbPerMb = 1024;
        state.counters["vmrss_mb"] = double(kb.total) / c_kbPerMb;
        state.counters["plugin_mb"] = double(kb.total - kb.host) / c_kbPerMb;
        state.counters["sonvale_lib_mb"] = double(kb.sonvale) / c_kbPerMb;
        state.counters["limit_mb"] = c_memoryLimitMb;
    }
    BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

    // What the relay holds the softphone's requests to on each leg of their way.
    constexpr std::size_t c_requestBound = MediaBridgeControl::c_mbcMaxInFlightBytes;
    constexpr double c_bytesPerMib = 1024.0 * 1024.0;
    // The first ends past the bound, the others carry the requests sent
    // again; within the relay's budget of three media bridge restarts.
    constexpr std::size_t c_pastBoundSessions = 3;
    // The shared memory moves about 1.3 MB/s through the stand-ins: the
    // bound's worth of answers takes minutes.
    constexpr auto c_runLimit = std::chrono::minutes(6);
    // The relay's records of a payload its channel side got and of the end
    // of that side's session.
    constexpr const char* c_requestIn = "ReceiveData, size: ";
    constexpr const char* c_sessionEnd = "OnStateChanged, TcpClient: Disconnected";

    // Looks at the plug-in's log again (a file gives no notice of a change)
    // until done holds for it; false when the safety limit came first.
    template <class TDone>
    bool WaitForLog(const Relay& relay, const TDone& done)
    {
        const Clock::time_point deadline = Clock::now() + c_safetyLimit;
        while (!done(relay.PluginLog()))
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    void BM_RequestsPeakMemory(benchmark::State& state)
    {
        using PluginTestSupport::Count;
        const std::size_t requests = std::size_t(state.range(0));
        const std::size_t window = std::size_t(state.range(1));
        const bool pastBound = window * MbProtocol::c_maxPacketSize > c_requestBound;
        // What the plug-in keeps before the attach.
        const std::size_t early = std::min(window, c_requestBound / MbProtocol::c_maxPacketSize);
        const std::vector<RelayEndToEnd::RawRequest> largest(requests, RelayEndToEnd::RingtoneRequest(0));
        long mostAboveIdleKb = 0;
        long idleKb = 0;
        RelayEndToEnd::RawRun run;
        for (auto _ : state)
        {
            Relay relay(10, "late-attach");
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            RelayEndToEnd::RawRequester phone(relay.SocketPath(), largest, window, c_maxWrite, c_safetyLimit);
            if (!phone.Accept())
            {
                state.SkipWithError("no session");
                break;
            }
            // The session is up, its media bridge started and waiting to attach.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idleKb = ReadResident(relay.HostPid()).total;
            std::thread sender([&phone, &run]() { run = phone.Run(c_runLimit); });
            bool steered = WaitForLog(relay, [early](const std::string& log) {
                return Count(log, c_requestIn) >= early || Count(log, c_sessionEnd) != 0;
            });
            relay.LetAttach();
            if (steered && pastBound)
            {
                steered = WaitForLog(
                    relay, [](const std::string& log) { return Count(log, c_sessionEnd) >= c_pastBoundSessions; });
            }
            if (pastBound || !steered)
                phone.Stop();
            sender.join();
            // A host that failed, or a run without its measurement, measured nothing.
            const int exitCode = relay.End();
            const long peakKb = relay.HostPeakKb();
            if (!steered || exitCode != 0 || peakKb <= 0 || run.broken)
            {
                state.SkipWithError("the relay or the session side failed, or sim-ica-host reported no peak memory");
                break;
            }
            const bool asItShould = pastBound ? run.sessions >= c_pastBoundSessions && run.resent != 0
                                              : run.answers.size() == requests && run.sessions == 1 && run.resent == 0;
            if (!asItShould)
            {
                state.SkipWithError(pastBound ? "the sessions past the bound did not end, or nothing was sent again"
                                              : "the requests at the bound were not all answered in one session");
                break;
            }
            mostAboveIdleKb = std::max(mostAboveIdleKb, peakKb - idleKb);
        }
        constexpr double c_kbPerMib = 1024;
        state.counters["peak_above_idle_mib"] = double(mostAboveIdleKb) / c_kbPerMib;
        state.counters["bound_mib"] = double(c_requestBound) / c_bytesPerMib;
        state.counters["idle_mib"] = double(idleKb) / c_kbPerMib;
        state.counters["sessions"] = double(run.sessions);
        state.counters["resent"] = double(run.resent);
    }
    // One run: the answers cross the shared memory in about two minutes.
    BENCHMARK(BM_RequestsPeakMemory)
        ->ArgNames({"requests", "window"})
        ->Args({32, 32})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_RequestsPeakMemory)
        ->ArgNames({"requests", "window"})
        ->Args({64, 64})
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);

    constexpr auto c_tickReadPeriod = std::chrono::milliseconds(5);

    void BM_TickStillness(benchmark::State& state)
    {
        const std::size_t requests = std::size_t(state.range(0));
        const std::size_t window = std::size_t(state.range(1));
        const std::vector<RelayEndToEnd::RawRequest> largest(requests, RelayEndToEnd::RingtoneRequest(0));
        const std::vector<std::string> expected = RelayEndToEnd::RawRequester::ExpectedAnswers(largest);
        double longestStillMs = 0;
        double longestReadGapMs = 0;
        bool oneSession = true;
        for (auto _ : state)
        {
            Relay relay(10, "");
            if (!relay.Ready())
            {
                state.SkipWithError("sim-ica-host did not get ready");
                break;
            }
            // Before the session: the plug-in makes its segment as it opens.
            ServerTickWatch watch(relay.HostPid(), c_tickReadPeriod);
            RelayEndToEnd::RawRequester phone(relay.SocketPath(), largest, window, c_maxWrite, c_safetyLimit);
            if (!phone.Accept())
            {
                state.SkipWithError("no session");
                break;
            }
            const RelayEndToEnd::RawRun run = phone.Run(c_runLimit);
            const ServerTickWatch::Figures ticks = watch.Stop();
            if (relay.End() != 0 || run.broken || ticks.links == 0)
            {
                state.SkipWithError("the relay or the session side failed, or no link was seen attached");
                break;
            }
            longestStillMs = std::max(longestStillMs, ticks.longestStillMs);
            longestReadGapMs = std::max(longestReadGapMs, ticks.longestReadGapMs);
            oneSession =
                oneSession && run.answers == expected && run.sessions == 1 && run.resent == 0 && ticks.links == 1;
        }
        state.counters["longest_still_ms"] = longestStillMs;
        state.counters["poll_ms"] = c_pollMs;
        state.counters["peer_timeout_ms"] = MediaBridgeControl::c_shMemPeerTimeoutMs;
        state.counters["one_session"] = oneSession ? 1 : 0;
        state.counters["read_gap_ms"] = longestReadGapMs;
    }
    // The answers cross the shared memory in about two minutes a run.
    BENCHMARK(BM_TickStillness)
        ->ArgNames({"requests", "window"})
        ->Args({32, 32})
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}


int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A peer that went away must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    const ScopedTempDir configDir;
    SetUpProcess(argc, argv, configDir.Path().string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
